// The connection and listener abstractions every channel consumes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "framework/util/errors/errors.h"

namespace morra::entry {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A byte stream to one peer. Read and Write may run on different threads at
// once; Close may be called from any thread, also while another thread is
// blocked in Read or Write, which then return a failure promptly. The
// descriptor itself is released when the object is destroyed or closed,
// whichever is later safe. Close is idempotent.
class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to n bytes into buf (at least one unless it fails). End of
  // stream is a failure of kind kEof; a read past the read deadline fails
  // with kind kTimeout.
  virtual errors::Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes all n bytes or fails (kTimeout past the write deadline).
  virtual errors::Result<size_t> Write(const void* buf, size_t n) = 0;
  virtual errors::Error Close() = 0;
  // "host:port" texts ("[::1]:18080" for IPv6).
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  // Deadlines: a time point, or none for no deadline (blocking again).
  virtual errors::Error SetDeadline(Deadline t) = 0;
  virtual errors::Error SetReadDeadline(Deadline t) = 0;
  virtual errors::Error SetWriteDeadline(Deadline t) = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

// A source of connections. Accept blocks until a connection arrives or the
// listener is closed (then it fails with kind kClosed). Close is idempotent
// and may be called from any thread.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual errors::Result<ConnPtr> Accept() = 0;
  virtual errors::Error Close() = 0;
  virtual std::string Addr() const = 0;
};

using ListenerPtr = std::shared_ptr<Listener>;

}  // namespace morra::entry
