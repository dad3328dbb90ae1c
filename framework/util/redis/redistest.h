// Test support: a private redis-server on a free loopback port, started and
// stopped by the test, plus small process helpers other tests share.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace morra::redistest {

// A free TCP port on 127.0.0.1 at the moment of asking.
int FreePort();

// Spawns argv (argv[0] a path or a name looked up in PATH) with standard
// input from /dev/null; when stdout_fd >= 0 the child's standard output goes
// there. Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, int stdout_fd = -1);
// Sends sig and waits for the child to end.
void KillAndWait(pid_t pid, int sig);

class RedisServer {
 public:
  // Picks a free port; call Start() to run it.
  RedisServer();
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Starts redis-server (no persistence) and waits until it answers.
  // Returns false when it did not come up within a few seconds.
  bool Start(const std::string& password = "");
  // Kills the server and waits for it to end. The port stays reserved for
  // a later Start().
  void Stop();

  int port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int port_;
  pid_t pid_ = -1;
};

}  // namespace morra::redistest
