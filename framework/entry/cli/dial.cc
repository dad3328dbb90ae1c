#include "framework/entry/cli/dial.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

namespace morra::cli {

namespace {

using Clock = std::chrono::steady_clock;

int64_t toNanos(const entry::Deadline& t) {
  return t ? std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count()
           : 0;
}

entry::Deadline fromNanos(int64_t ns) {
  if (ns == 0) return std::nullopt;
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

errors::Error closedError() {
  return errors::Error("use of closed network connection", errors::Kind::kClosed);
}

}  // namespace

SocketConn::SocketConn(int fd) : fd_(fd) {}

SocketConn::~SocketConn() { ::close(fd_); }

errors::Error SocketConn::waitReady(short events, const entry::Deadline& deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return errors::Error("i/o timeout", errors::Kind::kTimeout);
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errors::FromErrno("poll", errno);
    if (r > 0) return errors::Error();
  }
}

errors::Result<size_t> SocketConn::Read(void* buf, size_t n) {
  for (;;) {
    if (closed_.load()) return closedError();
    entry::Deadline deadline = fromNanos(read_deadline_ns_.load());
    if (deadline) {
      if (auto err = waitReady(POLLIN, deadline)) return err;
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) {
      if (closed_.load()) return closedError();
      return errors::Error("EOF", errors::Kind::kEof);
    }
    if (errno == EINTR) continue;
    if (closed_.load()) return closedError();
    return errors::FromErrno("read", errno);
  }
}

errors::Result<size_t> SocketConn::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < n) {
    if (closed_.load()) return closedError();
    entry::Deadline deadline = fromNanos(write_deadline_ns_.load());
    if (deadline) {
      if (auto err = waitReady(POLLOUT, deadline)) return err;
    }
    ssize_t put = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR) continue;
      if (closed_.load()) return closedError();
      return errors::FromErrno("write", errno);
    }
    done += static_cast<size_t>(put);
  }
  return done;
}

errors::Error SocketConn::Close() {
  bool expected = false;
  if (!closed_.compare_exchange_strong(expected, true)) return errors::Error();
  // shutdown wakes a task blocked in recv; the descriptor is closed on
  // destruction, when no task can still be using it.
  ::shutdown(fd_, SHUT_RDWR);
  return errors::Error();
}

std::string socketAddress(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  int r = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
               : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  if (ss.ss_family == AF_UNIX) {
    auto* a = reinterpret_cast<sockaddr_un*>(&ss);
    return a->sun_path;
  }
  return "";
}

std::string SocketConn::LocalAddr() const { return socketAddress(fd_, false); }
std::string SocketConn::RemoteAddr() const { return socketAddress(fd_, true); }

errors::Error SocketConn::SetDeadline(entry::Deadline t) {
  read_deadline_ns_.store(toNanos(t));
  write_deadline_ns_.store(toNanos(t));
  return errors::Error();
}
errors::Error SocketConn::SetReadDeadline(entry::Deadline t) {
  read_deadline_ns_.store(toNanos(t));
  return errors::Error();
}
errors::Error SocketConn::SetWriteDeadline(entry::Deadline t) {
  write_deadline_ns_.store(toNanos(t));
  return errors::Error();
}

namespace {

// Connects a non-blocking socket, checking ctx while the attempt is pending.
errors::Error connectSocket(const sync::Context& ctx, int fd, const sockaddr* addr, socklen_t len) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  if (::connect(fd, addr, len) != 0) {
    if (errno != EINPROGRESS) return errors::FromErrno("connect", errno);
    for (;;) {
      if (ctx.Done()) return ctx.Err();
      pollfd p{fd, POLLOUT, 0};
      int r = ::poll(&p, 1, 50);  // short slices so a cancelled ctx is seen soon
      if (r < 0 && errno != EINTR) return errors::FromErrno("connect", errno);
      if (r > 0) break;
    }
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len);
    if (so_error != 0) return errors::FromErrno("connect", so_error);
  }
  ::fcntl(fd, F_SETFL, flags);
  return errors::Error();
}

errors::Result<entry::ConnPtr> dialUnix(const sync::Context& ctx, std::string_view path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return errors::Error("dial unix: path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FromErrno("dial unix", errno);
  if (auto err = connectSocket(ctx, fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
    ::close(fd);
    return err;
  }
  return entry::ConnPtr(std::make_shared<SocketConn>(fd));
}

}  // namespace

errors::Result<entry::ConnPtr> dialContext(const sync::Context& ctx, std::string_view address) {
  std::string network = "tcp";
  size_t sep = address.find("://");
  if (sep != std::string_view::npos) {
    network = std::string(address.substr(0, sep));
    address = address.substr(sep + 3);
  }
  if (network == "unix") return dialUnix(ctx, address);
  int family = AF_UNSPEC;
  if (network == "tcp4")
    family = AF_INET;
  else if (network == "tcp6")
    family = AF_INET6;
  else if (network != "tcp")
    return errors::Error("dial " + network + ": unknown network " + network);

  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return errors::Error("dial " + network + " " + std::string(address) +
                         ": missing port in address");
  }
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    return errors::Error("dial " + network + " " + std::string(address) + ": " +
                         ::gai_strerror(rc));
  }
  errors::Error last("dial " + network + " " + std::string(address) + ": no address");
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errors::FromErrno("socket", errno);
      continue;
    }
    if (auto err = connectSocket(ctx, fd, ai->ai_addr, ai->ai_addrlen)) {
      ::close(fd);
      last = err.Wrap("dial " + network + " " + std::string(address));
      if (ctx.Done()) break;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(found);
    return entry::ConnPtr(std::make_shared<SocketConn>(fd));
  }
  ::freeaddrinfo(found);
  return last;
}

}  // namespace morra::cli
