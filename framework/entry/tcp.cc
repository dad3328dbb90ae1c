/*
 * Implements TCP connections, listeners and dialing on POSIX sockets. Every blocking call on a
 * TcpConn or TcpListener first registers on the object's SharedFd through an FdUse guard. A
 * concurrent Close can then shut the socket down to wake that call while the descriptor number
 * stays reserved until the last call leaves. Deadlines are kept as nanoseconds in atomics: without
 * one, reads and writes block in the kernel; with one, they use non-blocking calls plus ppoll.
 * Listen and Dial split the address, check the port, resolve it and try each address in turn.
 */
#include "framework/entry/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace morra::entry {

using errors::Error;
using errors::Kind;
using errors::Result;

namespace {

using Clock = std::chrono::steady_clock;

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

int64_t ToNanos(const Deadline& t) {
  // An empty deadline maps to 0; a deadline exactly at the clock's epoch becomes 1 so it is not
  // mistaken for none.
  if (!t) return 0;
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
  return ns == 0 ? 1 : ns;  // 0 means "none"
}

Error ClosedConnection() { return Error("use of closed network connection", Kind::kClosed); }

// "ip:port" or "[ip6]:port"; an IPv4-mapped IPv6 address shows as IPv4.
std::string FormatSockaddr(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return JoinHostPort(text, std::to_string(ntohs(in.sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
    return JoinHostPort(text, std::to_string(ntohs(in6.sin6_port)));
  }
  return "";
}

std::string LocalName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

std::string PeerName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSockaddr(ss);
}

void SetNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits until fd is ready for events or the deadline (ns, 0 = none) passes.
// Returns 0 when ready, ETIMEDOUT past the deadline, or an errno value.
int WaitReady(int fd, short events, int64_t deadline) {
  for (;;) {
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline != 0) {
      // The remaining time is recomputed on each pass and split for ppoll, e.g. 1,500,000,000 ns
      // left gives tv_sec 1 and tv_nsec 500,000,000.
      int64_t left = deadline - NowNanos();
      if (left <= 0) return ETIMEDOUT;
      ts.tv_sec = left / 1000000000;
      ts.tv_nsec = left % 1000000000;
      timeout = &ts;
    }
    pollfd p{fd, events, 0};
    int r = ppoll(&p, 1, timeout, nullptr);
    if (r > 0) return 0;
    if (r == 0) continue;  // the deadline is checked at the top
    if (errno != EINTR) return errno;
  }
}

// Holds one operation in flight on a SharedFd.
class FdUse {
 public:
  // Acquire fails once the descriptor is closed; held_ is then false, the destructor releases
  // nothing, and callers test the guard first.
  explicit FdUse(SharedFd& fd) : fd_(fd), held_(fd.Acquire()) {}
  ~FdUse() {
    if (held_) fd_.Release();
  }
  explicit operator bool() const { return held_; }

 private:
  SharedFd& fd_;
  bool held_;
};

struct AddrInfoDeleter {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};
using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoDeleter>;

Result<AddrInfoPtr> Resolve(const std::string& host, const std::string& port, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV fits because callers pass only a port already checked to be digits; AI_PASSIVE
  // asks for addresses meant for bind.
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the cause is in errno rather than in the getaddrinfo code.
    std::string reason = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Error("lookup " + JoinHostPort(host, port) + ": " + reason);
  }
  return AddrInfoPtr(found);
}

// Opens, binds and listens; returns the descriptor or an errno value.
int ListenOn(const sockaddr* addr, socklen_t len, bool dual_stack, int* fd_out) {
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind a port whose old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr->sa_family == AF_INET6) {
    // dual_stack gives 0, so one IPv6 wildcard socket also accepts IPv4 clients as mapped
    // addresses; otherwise 1 keeps the socket IPv6-only.
    int v6only = dual_stack ? 0 : 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (bind(fd, addr, len) != 0 || listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    close(fd);
    return err;
  }
  *fd_out = fd;
  return 0;
}

bool ValidPort(const std::string& port) {
  // At most five digits keeps stoi from overflowing; 65536 is then rejected, while a padded 00080
  // passes as 80.
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::stoi(port) <= 65535;
}

}  // namespace

// SharedFd ------------------------------------------------------------------

SharedFd::~SharedFd() {
  // Nobody can be inside an operation while the owner is destroyed, so the
  // descriptor is still open exactly when Close() was never called.
  if (fd_ >= 0 && !closed()) close(fd_);
}

bool SharedFd::Acquire() {
  // Adds 2, one operation, unless bit 0 is set; a failed compare_exchange reloads s, so a racing
  // Close is seen on the next pass.
  uint64_t s = state_.load(std::memory_order_acquire);
  do {
    if (s & 1) return false;
  } while (!state_.compare_exchange_weak(s, s + 2, std::memory_order_acq_rel));
  return true;
}

// fetch_sub returns the old value, so 3 means closed with exactly this one operation in flight.
// For example, after Close with two callers inside, the state goes 5, then 3, and the second
// Release closes the descriptor.
void SharedFd::Release() {
  // Closed with this operation the last one in flight: release it here.
  if (state_.fetch_sub(2, std::memory_order_acq_rel) == 3) close(fd_);
}

Error SharedFd::Close() {
  // Setting bit 0 first stops new Acquire calls; if it was already set, this is a later call and
  // does nothing.
  uint64_t before = state_.fetch_or(1, std::memory_order_acq_rel);
  if (before & 1) return Error();
  // Shutdown wakes any accept, recv, send or ppoll blocked on the descriptor without freeing its
  // number.
  shutdown(fd_, SHUT_RDWR);
  if (before != 0) return Error();  // the last operation in flight releases it
  if (close(fd_) != 0) return errors::FromErrno("close", errno);
  return Error();
}

// TcpConn -------------------------------------------------------------------

TcpConn::TcpConn(int fd) : fd_(fd), local_(LocalName(fd)), remote_(PeerName(fd)) {}

Error TcpConn::Failure(std::string_view op, int errnum) const {
  // Once closed, an errno caused by the shutdown is reported as a closed connection instead.
  if (fd_.closed()) return ClosedConnection();
  std::string prefix = std::string(op) + " tcp " + local_ + "->" + remote_;
  // A timeout gets kind kTimeout and a message naming the operation and both addresses, e.g. "read
  // tcp a->b: i/o timeout".
  if (errnum == ETIMEDOUT) return Error(prefix + ": i/o timeout", Kind::kTimeout);
  return errors::FromErrno(prefix, errnum);
}

Result<size_t> TcpConn::Read(void* buf, size_t n) {
  FdUse use(fd_);
  if (!use) return ClosedConnection();
  for (;;) {
    // The deadline is checked before each attempt, so an expired one fails even when data is
    // waiting, and even a zero-length read.
    int64_t deadline = read_deadline_.load(std::memory_order_relaxed);
    if (deadline != 0 && NowNanos() >= deadline) return Failure("read", ETIMEDOUT);
    if (n == 0) return size_t{0};
    // Without a deadline a plain blocking read (Close wakes it by shutting
    // the socket down); with one, a read that does not wait, then a poll.
    ssize_t r = recv(fd_.fd(), buf, n, deadline != 0 ? MSG_DONTWAIT : 0);
    if (r > 0) return static_cast<size_t>(r);
    if (r == 0) {
      // Close's shutdown also makes recv return 0; the closed flag separates that from the peer's
      // end of stream.
      if (fd_.closed()) return ClosedConnection();
      return Error("EOF", Kind::kEof);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure("read", errno);
    // EAGAIN comes from the non-blocking path; wait for input (with no limit when deadline is 0),
    // then retry.
    if (int err = WaitReady(fd_.fd(), POLLIN, deadline)) return Failure("read", err);
  }
}

// *written is reset before anything else, so a caller sees 0 even when the connection is already
// closed.
Error TcpConn::WriteCounted(const void* buf, size_t n, size_t* written) {
  *written = 0;
  FdUse use(fd_);
  if (!use) return ClosedConnection();
  const char* p = static_cast<const char*>(buf);
  while (*written < n) {
    int64_t deadline = write_deadline_.load(std::memory_order_relaxed);
    if (deadline != 0 && NowNanos() >= deadline) return Failure("write", ETIMEDOUT);
    int flags = MSG_NOSIGNAL | (deadline != 0 ? MSG_DONTWAIT : 0);
    ssize_t r = send(fd_.fd(), p + *written, n - *written, flags);
    // Partial sends are kept and the loop sends the rest, so on failure *written counts what the
    // socket took.
    if (r >= 0) {
      *written += static_cast<size_t>(r);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Failure("write", errno);
    if (int err = WaitReady(fd_.fd(), POLLOUT, deadline)) return Failure("write", err);
  }
  return Error();
}

Result<size_t> TcpConn::Write(const void* buf, size_t n) {
  size_t written = 0;
  if (Error err = WriteCounted(buf, n, &written)) return err;
  return written;
}

Error TcpConn::Close() { return fd_.Close(); }

Error TcpConn::SetDeadline(Deadline t) {
  // Deadlines are refused on a closed connection; an empty deadline stores 0, which clears it.
  if (fd_.closed()) return ClosedConnection();
  read_deadline_.store(ToNanos(t), std::memory_order_relaxed);
  write_deadline_.store(ToNanos(t), std::memory_order_relaxed);
  return Error();
}

Error TcpConn::SetReadDeadline(Deadline t) {
  if (fd_.closed()) return ClosedConnection();
  read_deadline_.store(ToNanos(t), std::memory_order_relaxed);
  return Error();
}

Error TcpConn::SetWriteDeadline(Deadline t) {
  if (fd_.closed()) return ClosedConnection();
  write_deadline_.store(ToNanos(t), std::memory_order_relaxed);
  return Error();
}

// TcpListener ---------------------------------------------------------------

TcpListener::TcpListener(int fd) : fd_(fd), addr_(LocalName(fd)) {}

Result<std::shared_ptr<TcpConn>> TcpListener::AcceptTcp() {
  FdUse use(fd_);
  if (!use) return ClosedConnection();
  for (;;) {
    int fd = accept4(fd_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      SetNoDelay(fd);
      return std::make_shared<TcpConn>(fd);
    }
    // A peer that gave up before we took it, or a signal: not our failure.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    // After Close shuts the listening socket down, accept fails; that is reported as a closed
    // listener with kind kClosed.
    if (fd_.closed()) return ClosedConnection();
    return errors::FromErrno("accept tcp " + addr_, errno);
  }
}

Result<ConnPtr> TcpListener::Accept() {
  auto r = AcceptTcp();
  if (!r.ok()) return r.error();
  return ConnPtr(std::move(r).value());
}

Error TcpListener::Close() { return fd_.Close(); }

// Addresses -----------------------------------------------------------------

Error SplitHostPort(std::string_view address, std::string* host, std::string* port) {
  auto invalid = [&](const char* why) {
    return Error("address " + std::string(address) + ": " + why);
  };
  // The last colon splits, so IPv6 literals need brackets: "[::1]:80" gives host ::1 and port 80,
  // ":8080" gives an empty host, and "a:b:80" fails with too many colons.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return invalid("missing port in address");
  std::string_view h = address.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return invalid("missing ']' in address");
    // h.back() is tested first, so a lone "[" fails as missing ']'; the port text is checked later
    // by ValidPort.
    h = h.substr(1, h.size() - 2);
  } else if (h.find_first_of("[]:") != std::string_view::npos) {
    return invalid("too many colons in address");
  }
  *host = std::string(h);
  *port = std::string(address.substr(colon + 1));
  return Error();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any colon marks an IPv6 literal, e.g. ("::1", "80") gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

Result<std::shared_ptr<TcpListener>> Listen(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address);
  std::string host, port;
  if (Error err = SplitHostPort(address, &host, &port)) return err.Wrap(prefix);
  if (!ValidPort(port)) return Error(prefix + ": invalid port");
  int fd = -1;
  if (host.empty()) {
    // Every local address: one IPv6 socket that also takes IPv4, or plain
    // IPv4 where the host has no IPv6.
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    // ValidPort already bounded the value by 65535, so the cast to uint16_t keeps it.
    any6.sin6_port = htons(static_cast<uint16_t>(std::stoi(port)));
    int err = ListenOn(reinterpret_cast<sockaddr*>(&any6), sizeof any6, true, &fd);
    // EAFNOSUPPORT means the host has no IPv6; the same port is retried on the IPv4 wildcard.
    if (err == EAFNOSUPPORT) {
      sockaddr_in any4{};
      any4.sin_family = AF_INET;
      any4.sin_addr.s_addr = htonl(INADDR_ANY);
      any4.sin_port = any6.sin6_port;
      err = ListenOn(reinterpret_cast<sockaddr*>(&any4), sizeof any4, false, &fd);
    }
    if (err != 0) return errors::FromErrno(prefix + ": bind", err);
    return std::make_shared<TcpListener>(fd);
  }
  auto found = Resolve(host, port, true);
  if (!found.ok()) return found.error().Wrap(prefix);
  int first_err = 0;
  // Each resolved address is tried in order and the first that binds wins; if none does, the first
  // attempt's error is returned.
  for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    int err = ListenOn(ai->ai_addr, ai->ai_addrlen, false, &fd);
    if (err == 0) return std::make_shared<TcpListener>(fd);
    if (first_err == 0) first_err = err;
  }
  return errors::FromErrno(prefix + ": bind", first_err);
}

Result<std::shared_ptr<TcpConn>> Dial(const sync::Context& ctx, std::string_view address) {
  const std::string prefix = "dial tcp " + std::string(address);
  std::string host, port;
  if (Error err = SplitHostPort(address, &host, &port)) return err.Wrap(prefix);
  if (!ValidPort(port)) return Error(prefix + ": invalid port");
  // An empty host, as from ":port", dials localhost.
  auto found = Resolve(host.empty() ? "localhost" : host, port, false);
  if (!found.ok()) return found.error().Wrap(prefix);
  Error last;
  for (addrinfo* ai = found->get(); ai != nullptr; ai = ai->ai_next) {
    if (ctx.Done()) return ctx.Err();
    // Non-blocking, so connect returns EINPROGRESS at once and the wait below can watch the
    // context.
    int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errors::FromErrno(prefix + ": socket", errno);
      continue;
    }
    int err = 0;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Wait in short steps so that a cancelled context ends the wait.
        err = ETIMEDOUT;
        while (!ctx.Done()) {
          // Each step lasts at most 20 ms (20,000,000 ns), cut short by the context's deadline, so
          // Done is checked at least that often. Writability means connect finished, and SO_ERROR
          // then holds its result.
          int64_t step = NowNanos() + 20'000'000;
          auto deadline = ctx.Deadline();
          if (deadline) step = std::min<int64_t>(step, ToNanos(deadline));
          int r = WaitReady(fd, POLLOUT, step);
          if (r == ETIMEDOUT) continue;
          if (r != 0) {
            err = r;
            break;
          }
          socklen_t len = sizeof err;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
      }
    }
    if (err == 0) {
      // Blocking from now on, as accepted sockets are: reads and writes
      // without a deadline wait in the kernel.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      SetNoDelay(fd);
      return std::make_shared<TcpConn>(fd);
    }
    close(fd);
    // When the context ended the attempt, its error replaces the ETIMEDOUT placeholder.
    if (ctx.Done()) return ctx.Err();
    last = errors::FromErrno(prefix + ": connect", err);
  }
  // last stays none only when the lookup returned no addresses.
  if (last.ok()) last = Error(prefix + ": no address");
  return last;
}

}  // namespace morra::entry
