#include "framework/util/sys/signal.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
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
// The mutex guards the subscription list and the descriptor's mask; the
// dispatcher thread takes it only to hand a signal out.
class Dispatcher {
 public:
  void Subscribe(std::shared_ptr<sync::Queue<int>> queue, const std::vector<int>& signals) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int s : signals) {
      if (s != SIGKILL && s != SIGSTOP) sigaddset(&mask_, s);
    }
    subscribers_.push_back({std::move(queue), toSet(signals)});
    if (fd_ < 0) {
      fd_ = signalfd(-1, &mask_, SFD_CLOEXEC);
      if (fd_ < 0) return;
      std::thread([this] { loop(); }).detach();
    } else {
      signalfd(fd_, &mask_, 0);
    }
  }

 private:
  struct Subscriber {
    std::shared_ptr<sync::Queue<int>> queue;
    sigset_t set;
  };

  void loop() {
    // Whatever is subscribed later must not reach this thread's default
    // actions either: block every asynchronous signal here.
    sigset_t all;
    sigfillset(&all);
    for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT}) sigdelset(&all, s);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      signalfd_siginfo info{};
      ssize_t n = read(fd_, &info, sizeof(info));
      if (n != static_cast<ssize_t>(sizeof(info))) {
        if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        continue;
      }
      int signo = static_cast<int>(info.ssi_signo);
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& s : subscribers_) {
        if (sigismember(&s.set, signo) == 1) s.queue->TryPut(signo);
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
