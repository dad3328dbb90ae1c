// posix_spawn rather than a process library: none on this platform offers a
// process group of its own, a shared pipe for both output streams and an
// empty signal mask together (see the platform notes).
#include "framework/util/proc/proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

extern char** environ;

namespace morra::proc {
namespace {

// Closes a descriptor when the scope ends.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

std::string ErrnoText(int errnum) {
  std::string text = strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

errors::Error FromWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return errors::Error::None();
    return errors::Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return errors::Error(text);
  }
  return errors::Error("exit status unknown");
}

// Reads the pipe to its end (throwing the bytes away) unless the wake-up
// descriptor fires first; returns true when it fired.
bool DrainUntilEndOrWake(int pipe_fd, int wake_fd) {
  char buffer[16 * 1024];
  pollfd fds[2] = {{pipe_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  while (true) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents & POLLIN) return true;
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t got = read(pipe_fd, buffer, sizeof buffer);
      if (got == 0) return false;
      if (got < 0 && errno != EINTR && errno != EAGAIN) return false;
    }
  }
}

}  // namespace

std::string SignalName(int signal_number) {
  const char* description = sigdescr_np(signal_number);
  if (description == nullptr) return "signal " + std::to_string(signal_number);
  std::string name = description;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

errors::Error Run(const sync::Context& ctx, const std::string& path,
                  const std::vector<std::string>& args) {
  if (ctx.Done()) return ctx.Err();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return errors::FromErrno("pipe", errno);
  Fd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return errors::FromErrno("eventfd", errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return errors::Error("fork/exec " + path + ": " + ErrnoText(rc));
  write_end.Reset();

  bool woken = false;
  {
    int wake_fd = wake.get();
    sync::Registration on_end = ctx.AfterFunc([wake_fd] {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake_fd, &one, sizeof one);
    });
    woken = DrainUntilEndOrWake(read_end.get(), wake_fd);
    on_end.Stop();
  }
  if (woken) {
    // The whole group: the shell and whatever it started. Nothing more is
    // read, so a descendant that left the group cannot hold us up.
    kill(-pid, SIGKILL);
  }
  read_end.Reset();
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errors::FromErrno("wait", errno);
  }
  return FromWaitStatus(status);
}

errors::Error RunShell(const sync::Context& ctx, std::string_view command) {
  return Run(ctx, "/bin/bash", {"bash", "-c", std::string(command)});
}

}  // namespace morra::proc
