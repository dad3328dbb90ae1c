#include "framework/entry/http/testing/tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace morra::http::testing {
namespace {

std::string addrText(const sockaddr_in& a) {
  char host[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a.sin_port));
}

class LoopbackConn final : public entry::Conn {
 public:
  LoopbackConn(int fd, std::string local, std::string remote)
      : fd_(fd), local_(std::move(local)), remote_(std::move(remote)) {}
  ~LoopbackConn() override { ::close(fd_); }

  errors::Result<size_t> Read(void* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::recv(fd_, buf, n, 0);
      if (got > 0) return static_cast<size_t>(got);
      // A zero-byte recv means the peer finished sending or Close shut the socket down; both
      // report kind kEof.
      if (got == 0) return errors::Error("EOF", errors::Kind::kEof);
      if (errno == EINTR) continue;
      return errors::FromErrno("read", errno);
    }
  }
  errors::Result<size_t> Write(const void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE;
      // short sends advance done and loop until all n bytes are taken.
      ssize_t put = ::send(fd_, static_cast<const char*>(buf) + done, n - done, MSG_NOSIGNAL);
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errors::FromErrno("write", errno);
      done += static_cast<size_t>(put);
    }
    return n;
  }
  errors::Error Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return errors::Error();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  errors::Error SetDeadline(entry::Deadline) override { return errors::Error(); }
  errors::Error SetReadDeadline(entry::Deadline) override { return errors::Error(); }
  errors::Error SetWriteDeadline(entry::Deadline) override { return errors::Error(); }

 private:
  int fd_;
  std::string local_, remote_;
  std::atomic<bool> closed_{false};
};

class LoopbackListener final : public entry::Listener {
 public:
  LoopbackListener(int fd, sockaddr_in addr) : fd_(fd), addr_(addr) {}
  ~LoopbackListener() override { ::close(fd_); }

  errors::Result<entry::ConnPtr> Accept() override {
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        // After Close has shut the socket down, accept4 fails; the flag turns that failure into
        // kind kClosed instead of an errno error.
        if (closed_.load()) return errors::Error("use of closed listener", errors::Kind::kClosed);
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return errors::FromErrno("accept", errno);
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return entry::ConnPtr(std::make_shared<LoopbackConn>(fd, addrText(addr_), addrText(peer)));
    }
  }
  errors::Error Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
    return errors::Error();
  }
  std::string Addr() const override { return addrText(addr_); }
  int port() const { return ntohs(addr_.sin_port); }

 private:
  int fd_;
  sockaddr_in addr_;
  std::atomic<bool> closed_{false};
};

}  // namespace

errors::Result<entry::ListenerPtr> ListenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FromErrno("socket", errno);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Port 0 lets the kernel choose a free port; errno is saved before close can overwrite it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0) {
    int err = errno;
    ::close(fd);
    return errors::FromErrno("listen", err);
  }
  // Reads the bound address back so that addr_, Addr and PortOf hold the real port when 0 was
  // asked for.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return entry::ListenerPtr(std::make_shared<LoopbackListener>(fd, addr));
}

int PortOf(const entry::Listener& listener) {
  // A reference dynamic_cast throws std::bad_cast when the listener is not a LoopbackListener.
  return dynamic_cast<const LoopbackListener&>(listener).port();
}

}  // namespace morra::http::testing
