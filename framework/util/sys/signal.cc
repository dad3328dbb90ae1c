#include "framework/util/sys/signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace morra::sys {

namespace {

sigset_t toSet(const std::vector<int>& signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) {
    if (s != SIGKILL && s != SIGSTOP) sigaddset(&set, s);
  }
  return set;
}

// One signal descriptor for the process and the subscriptions reading it.
// Only the dispatcher thread touches the descriptor after creating it: a
// subscription that widens the mask records it and wakes the dispatcher
// through an event descriptor, and the dispatcher applies it. Meanwhile the
// new signals stay blocked and pending, so none is lost. The mutex guards
// the subscription list and the mask; the dispatcher takes it only to apply
// a mask or to hand a signal out.
class Dispatcher {
 public:
  void Subscribe(std::shared_ptr<sync::Queue<int>> queue, const std::vector<int>& signals) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int s : signals) {
      if (s != SIGKILL && s != SIGSTOP) sigaddset(&mask_, s);
    }
    subscribers_.push_back({std::move(queue), toSet(signals)});
    if (fd_ < 0) {
      fd_ = signalfd(-1, &mask_, SFD_CLOEXEC | SFD_NONBLOCK);
      wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd_ < 0 || wake_ < 0) return;
      std::thread([this, fd = fd_, wake = wake_] { loop(fd, wake); }).detach();
    } else if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!write(wake_, &one, sizeof(one));
    }
  }

 private:
  struct Subscriber {
    std::shared_ptr<sync::Queue<int>> queue;
    sigset_t set;
  };

  void loop(int fd, int wake) {
    // Whatever is subscribed later must not reach this thread's default
    // actions either: block every asynchronous signal here.
    sigset_t all;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!read(wake, &count, sizeof(count));
        std::lock_guard<std::mutex> lock(mu_);
        signalfd(fd, &mask_, 0);
      }
      signalfd_siginfo info{};
      while (read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        int signo = static_cast<int>(info.ssi_signo);
        std::lock_guard<std::mutex> lock(mu_);
        for (auto& s : subscribers_) {
          if (sigismember(&s.set, signo) == 1) s.queue->TryPut(signo);
        }
      }
    }
  }

  std::mutex mu_;
  sigset_t mask_ = [] {
    sigset_t set;
    sigemptyset(&set);
    return set;
  }();
  int fd_ = -1;
  int wake_ = -1;
  std::vector<Subscriber> subscribers_;
};

}  // namespace

void BlockSignals(const std::vector<int>& signals) {
  sigset_t set = toSet(signals);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void UnblockSignals(const std::vector<int>& signals) {
  sigset_t set = toSet(signals);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void Notify(std::shared_ptr<sync::Queue<int>> queue, const std::vector<int>& signals) {
  static Dispatcher* dispatcher = new Dispatcher();  // lives until the process ends
  BlockSignals(signals);
  dispatcher->Subscribe(std::move(queue), signals);
}

}  // namespace morra::sys
