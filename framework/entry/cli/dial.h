// The shell client's connection: a stream socket behind entry::Conn, and
// dialing by "network://address" (or a TCP address alone).
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::cli {

// A connected stream socket. Close shuts the socket down first, so a Read
// blocked in another thread returns at once; the descriptor is released on
// destruction.
class SocketConn : public entry::Conn {
 public:
  // Takes ownership of fd.
  explicit SocketConn(int fd);
  ~SocketConn() override;

  errors::Result<size_t> Read(void* buf, size_t n) override;
  errors::Result<size_t> Write(const void* buf, size_t n) override;
  errors::Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  errors::Error SetDeadline(entry::Deadline t) override;
  errors::Error SetReadDeadline(entry::Deadline t) override;
  errors::Error SetWriteDeadline(entry::Deadline t) override;

 private:
  // Waits until fd is ready for events or the deadline passes.
  errors::Error waitReady(short events, const entry::Deadline& deadline);

  const int fd_;
  std::atomic<bool> closed_{false};
  // Deadlines are set and read from the tasks using the connection.
  std::atomic<int64_t> read_deadline_ns_{0};
  std::atomic<int64_t> write_deadline_ns_{0};
};

// "host:port" or "[v6]:port" of a socket address (peer or local).
std::string socketAddress(int fd, bool peer);

// Connects to "network://address" ("tcp", "tcp4", "tcp6", "unix") or to a
// TCP "host:port"; an empty host is the local host. Gives up when ctx ends.
errors::Result<entry::ConnPtr> dialContext(const sync::Context& ctx, std::string_view address);

}  // namespace morra::cli
