// TCP sockets behind the Conn and Listener interfaces: a connection whose
// read and write deadlines work and whose Close wakes a thread blocked in it,
// a listening socket for IPv4 and IPv6, and a dialer bound to a context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "framework/entry/conn.h"
#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::entry {

// A descriptor shared by the threads that use it and the one that closes it.
// Close() shuts the socket down at once (which wakes blocked accept, recv,
// send and poll calls) but releases the descriptor only when the last
// operation in flight has left, so a descriptor number is never reused under
// a running call.
class SharedFd {
 public:
  explicit SharedFd(int fd) : fd_(fd) {}
  SharedFd(const SharedFd&) = delete;
  SharedFd& operator=(const SharedFd&) = delete;
  ~SharedFd();

  int fd() const { return fd_; }
  bool closed() const { return (state_.load(std::memory_order_acquire) & 1) != 0; }

  // Registers one operation in flight; false once closed.
  bool Acquire();
  // Ends an operation registered with Acquire.
  void Release();
  // The first call shuts the socket down and releases the descriptor (now,
  // or when the last operation leaves); it returns the failure of close()
  // when it released it itself. Later calls return none.
  errors::Error Close();

 private:
  const int fd_;
  // Bit 0: closed. The rest: twice the number of operations in flight.
  std::atomic<uint64_t> state_{0};
};

// A connected TCP socket. Read and Write may run on different threads at
// once; Close may be called from any thread.
class TcpConn final : public Conn {
 public:
  // Takes ownership of a connected stream socket descriptor, best in
  // blocking mode (a non-blocking one costs a poll per wait).
  explicit TcpConn(int fd);
  ~TcpConn() override = default;

  errors::Result<size_t> Read(void* buf, size_t n) override;
  errors::Result<size_t> Write(const void* buf, size_t n) override;
  // As Write, and stores in *written how many bytes the socket took, also
  // when it fails part way.
  errors::Error WriteCounted(const void* buf, size_t n, size_t* written);
  errors::Error Close() override;
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  // A deadline applies to the operations that start after it was set.
  errors::Error SetDeadline(Deadline t) override;
  errors::Error SetReadDeadline(Deadline t) override;
  errors::Error SetWriteDeadline(Deadline t) override;

 private:
  errors::Error Failure(std::string_view op, int errnum) const;

  SharedFd fd_;
  // Nanoseconds on the steady clock; 0 for no deadline.
  std::atomic<int64_t> read_deadline_{0};
  std::atomic<int64_t> write_deadline_{0};
  std::string local_;
  std::string remote_;
};

// A listening TCP socket.
class TcpListener final : public Listener {
 public:
  // Takes ownership of a listening socket descriptor.
  explicit TcpListener(int fd);

  errors::Result<ConnPtr> Accept() override;
  // Accept with the concrete type.
  errors::Result<std::shared_ptr<TcpConn>> AcceptTcp();
  // Wakes a pending Accept, which then fails with kind kClosed.
  errors::Error Close() override;
  // The bound address, with the real port when 0 was asked for.
  std::string Addr() const override { return addr_; }

 private:
  SharedFd fd_;
  std::string addr_;
};

// Listens on "host:port", "[v6 address]:port" or ":port". The host may be
// an IPv4 or IPv6 address or a name (its first address is used); an empty
// host listens on every local address, IPv6 and IPv4 alike. Port 0 picks a
// free port.
errors::Result<std::shared_ptr<TcpListener>> Listen(std::string_view address);

// Connects to "host:port"; gives up when ctx is done.
errors::Result<std::shared_ptr<TcpConn>> Dial(const sync::Context& ctx, std::string_view address);

// Splits "host:port", "[host]:port" or ":port" into host and port.
errors::Error SplitHostPort(std::string_view address, std::string* host, std::string* port);
// "[host]:port" when the host contains ':', else "host:port".
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace morra::entry
