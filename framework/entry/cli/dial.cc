#include "framework/entry/cli/dial.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "framework/entry/tcp.h"

namespace morra::cli {

namespace {

// The gateway's dialer speaks TCP only; a unix socket is connected here and
// wrapped in the same connection type.
errors::Result<entry::ConnPtr> dialUnix(const sync::Context& ctx, std::string_view path) {
  const std::string prefix = "dial unix " + std::string(path);
  // The context is checked once, before the socket is made; connect itself does not watch it.
  if (ctx.Done()) return ctx.Err();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero byte in sun_path, which the zeroed addr
  // supplies.
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return errors::Error(prefix + ": invalid path");
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::FromErrno(prefix + ": socket", errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return errors::FromErrno(prefix + ": connect", err);
  }
  return entry::ConnPtr(std::make_shared<entry::TcpConn>(fd));
}

}  // namespace

errors::Result<entry::ConnPtr> dialContext(const sync::Context& ctx, std::string_view address) {
  std::string_view network = "tcp";
  size_t sep = address.find("://");
  if (sep != std::string_view::npos) {
    network = address.substr(0, sep);
    address = address.substr(sep + 3);
  }
  if (network == "unix") return dialUnix(ctx, address);
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return errors::Error("dial " + std::string(network) + ": unknown network " +
                         std::string(network));
  }
  auto conn = entry::Dial(ctx, address);
  if (!conn.ok()) return conn.error();
  return entry::ConnPtr(*conn);
}

}  // namespace morra::cli
