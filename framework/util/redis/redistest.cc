/*
 * Helpers for running a disposable redis-server as a child process in tests. RedisServer picks a
 * free port once when it is constructed and reuses it on each Start, so a restarted server keeps
 * the same address. Start launches the server with Spawn and polls it with Answers until it
 * replies, and Stop or the destructor kills it and reaps it with KillAndWait.
 */
#include "framework/util/redis/redistest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

extern char** environ;

namespace morra::redistest {

// Binding to port 0 lets the kernel choose a port, and getsockname reads the choice. The socket is
// closed so the server can bind that port later. The result is -1 on failure.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// Starts argv[0], found through PATH, with standard input from /dev/null, standard output on
// stdout_fd when it is given, an inherited standard error and an empty signal mask. Returns the
// pid, or -1 if spawning fails.
pid_t Spawn(const std::vector<std::string>& argv, int stdout_fd) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

void KillAndWait(pid_t pid, int sig) {
  if (pid <= 0) return;
  kill(pid, sig);
  int status = 0;
  // Retries when interrupted, so the child is always reaped and never left as a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

namespace {
// Sends an inline PING over a raw socket and counts any bytes read back as an answer.
bool Answers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const char ping[] = "PING\r\n";
    char buf[64];
    // Any reply (+PONG or -NOAUTH) means the server is up.
    ok = write(fd, ping, sizeof ping - 1) == sizeof ping - 1 && read(fd, buf, sizeof buf) > 0;
  }
  close(fd);
  return ok;
}
}  // namespace

RedisServer::RedisServer() : port_(FreePort()) {}

RedisServer::~RedisServer() { Stop(); }

// Saving and the append-only file are off, so every Start begins with an empty data set.
bool RedisServer::Start(const std::string& password) {
  std::vector<std::string> argv{
      "redis-server", "--port", std::to_string(port_), "--bind",  "127.0.0.1",   "--save", "",
      "--appendonly", "no",     "--loglevel",          "warning", "--daemonize", "no"};
  if (!password.empty()) {
    argv.push_back("--requirepass");
    argv.push_back(password);
  }
  // The server's output goes to /dev/null. The parent closes its copy once the child holds the
  // duplicate on standard output.
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_ = Spawn(argv, devnull);
  close(devnull);
  if (pid_ < 0) return false;
  // Polls up to 500 × 10 ms, about 5 s.
  for (int i = 0; i < 500; ++i) {
    if (Answers(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void RedisServer::Stop() {
  // Setting pid_ to -1 makes a second Stop, such as the destructor's after an explicit Stop, do
  // nothing.
  KillAndWait(pid_, SIGKILL);
  pid_ = -1;
}

}  // namespace morra::redistest
