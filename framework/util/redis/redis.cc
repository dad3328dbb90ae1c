/*
 * A Redis client over hiredis's blocking API with a pool of connections shared across threads. Do
 * is the single path for every command: Acquire reuses an idle connection that still looks alive
 * or dials a new one, Command runs one round trip while a context callback stands ready to shut
 * the socket down, and Release puts the connection back only if no error was recorded on it. The
 * recorded error on the hiredis context (c->err) is the shared signal that a connection must be
 * dropped, and it is set both by hiredis and by Command itself. The typed methods wrap Do and
 * check the reply's type.
 */
#include "framework/util/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace morra::redis {
namespace {

using errors::Error;
using errors::Kind;
using errors::Result;

// Splits milliseconds into seconds and microseconds, e.g. 2500 ms becomes tv_sec 2 and tv_usec
// 500000.
timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

// Deleters that let unique_ptr free hiredis contexts and replies with their own release functions.
struct ContextFree {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Conn = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// The failure a dead connection reports.
Error ConnectionError(const redisContext* c) {
  // A socket time-out (SO_RCVTIMEO or SO_SNDTIMEO expiring) shows up as REDIS_ERR_IO with errno
  // EAGAIN. Roundtrip clears errno before the call, so this check sees the call's own errno.
  if (c->err == REDIS_ERR_IO && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    return Error("i/o timeout", Kind::kTimeout);
  }
  if (c->err == REDIS_ERR_EOF) return Error(c->errstr, Kind::kEof);
  return Error(c->errstr[0] != '\0' ? c->errstr : "redis: connection failed");
}

// Copies a hiredis reply tree into an owned Reply, recursing into arrays. Top-level nil and error
// replies never get here, but any other element type, a nil inside an array among them, becomes an
// empty kString.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:  // a nil inside an array
      out.type = Reply::Type::kString;
      break;
  }
  return out;
}

// True when an idle connection still looks usable: no error recorded, no
// end of stream and no stray bytes waiting (the server closed it, or it is
// out of step). Checked before reuse so that commands are not sent on a
// connection the server dropped while it sat idle (after a server restart).
bool LooksAlive(redisContext* c) {
  if (c->err != 0) return false;
  char byte;
  // MSG_PEEK with MSG_DONTWAIT looks at the socket without consuming a byte or blocking.
  ssize_t n = recv(c->fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  // 0 means the peer closed the stream, and a positive count means unread bytes that no command is
  // waiting for. Both make the connection unusable.
  if (n == 0 || n > 0) return false;
  // Only "nothing to read yet" counts as alive; any other recv error does not.
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Sends one command and reads its reply. Error replies and nil are failures;
// a null result with c->err set means the connection is dead.
Result<Reply> Roundtrip(redisContext* c, const std::vector<std::string>& args, bool* dead) {
  // Passes each word with its length, so words may hold any bytes, spaces and NULs included. The
  // pointers refer into args, which lives for the whole call.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  errno = 0;
  ReplyPtr reply(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data())));
  // A null reply means hiredis has set c->err. The dead flag tells Command that the failure came
  // from the connection and not from the server.
  if (!reply) {
    *dead = true;
    return ConnectionError(c);
  }
  if (reply->type == REDIS_REPLY_NIL) return Error(std::string(kNilText), Kind::kNil);
  // An error reply leaves c->err at 0, so Release keeps the connection for reuse.
  if (reply->type == REDIS_REPLY_ERROR) return Error(std::string(reply->str, reply->len));
  return Convert(reply.get());
}

}  // namespace

// Holds the parsed address, the options and the idle connections, all shared by every thread using
// the Client.
struct Client::Pool {
  Options options;
  std::string host;
  int port = 6379;
  // Set by the constructor when the address is bad. Dial returns it on every attempt, so bad
  // options show up as a failure of the first command.
  Error address_error;

  // Guards the idle list only; never held during I/O.
  std::mutex mu;
  std::vector<Conn> idle;

  // Dials a connection and prepares it for use. The dial time-out is cut to what is left of ctx's
  // deadline, with a floor of 1 ms. For example, DialTimeout 5000 with 300 ms left gives 300 ms,
  // and a deadline already past gives 1 ms.
  Result<Conn> Dial(const sync::Context& ctx) {
    if (address_error) return address_error;
    auto dial_timeout = options.DialTimeout;
    if (auto deadline = ctx.Deadline()) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - sync::Clock::now());
      if (left < dial_timeout) dial_timeout = std::max(left, std::chrono::milliseconds(1));
    }
    timeval tv = ToTimeval(dial_timeout);
    Conn c(options.Network == "unix" ? redisConnectUnixWithTimeout(host.c_str(), tv)
                                     : redisConnectWithTimeout(host.c_str(), port, tv));
    if (!c) return Error("redis: out of memory");
    if (c->err != 0) {
      return Error("dial " + options.Network + " " + DisplayAddr() + ": " + c->errstr);
    }
    // The read time-out goes through hiredis, and the write time-out is set directly on the
    // socket. Either one expiring produces the kTimeout failure in ConnectionError.
    timeval rtv = ToTimeval(options.ReadTimeout);
    redisSetTimeout(c.get(), rtv);
    timeval wtv = ToTimeval(options.WriteTimeout);
    setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &wtv, sizeof wtv);
    if (!options.Password.empty()) {
      // AUTH and SELECT go through Command, so they obey ctx. On failure the connection is freed
      // as c goes out of scope.
      auto r = Command(ctx, c.get(), {"AUTH", options.Password});
      if (!r) return r.error();
    }
    if (options.DB != 0) {
      auto r = Command(ctx, c.get(), {"SELECT", std::to_string(options.DB)});
      if (!r) return r.error();
    }
    return c;
  }

  std::string DisplayAddr() const {
    if (options.Network == "unix") return host;
    // An address holding ':' is IPv6 and gets brackets, e.g. host "::1" with port 6379 displays as
    // "[::1]:6379".
    if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
  }

  // Runs one command on c under ctx; when ctx ends meanwhile, the socket is
  // shut down so the blocked read returns, and ctx's failure is reported.
  Result<Reply> Command(const sync::Context& ctx, redisContext* c,
                        const std::vector<std::string>& args) {
    // This also covers AUTH and SELECT during Dial.
    if (ctx.Done()) {
      c->err = REDIS_ERR_OTHER;  // never reuse: the caller drops it
      return ctx.Err();
    }
    std::atomic<bool> aborted{false};
    int fd = c->fd;
    bool dead = false;
    Result<Reply> result = Error("redis: no reply");
    {
      // When ctx ends, this callback runs on another thread. It captures only the fd and the flag,
      // and shutting the socket down makes hiredis's blocked read or write return with an error.
      auto registration = ctx.AfterFunc([fd, &aborted] {
        aborted.store(true);
        shutdown(fd, SHUT_RDWR);
      });
      result = Roundtrip(c, args, &dead);
      // The registration is stopped inside this block, before aborted is read, because the
      // callback refers to that local flag.
      registration.Stop();
    }
    // A connection whose context fired is dropped even if its reply arrived. If the round trip
    // failed, the failure is most likely the shutdown, so ctx's Canceled or DeadlineExceeded is
    // reported instead of an I/O error. A reply that completed is still returned.
    if (aborted.load()) {
      if (c->err == 0) c->err = REDIS_ERR_OTHER;  // the socket is shut: drop it
      if (dead) return ctx.Err();
    }
    return result;
  }

  // Takes the most recently released idle connection first. The lock is held only to pop; a
  // connection that fails LooksAlive is freed when c is reassigned on the next pass, and dialling
  // happens outside the lock.
  Result<Conn> Acquire(const sync::Context& ctx) {
    for (;;) {
      Conn c;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (idle.empty()) break;
        c = std::move(idle.back());
        idle.pop_back();
      }
      if (LooksAlive(c.get())) return c;
    }
    return Dial(ctx);
  }

  void Release(Conn c) {
    // A connection with an error is freed when c goes out of scope, and so is any connection
    // beyond MaxIdle. With MaxIdle 0 none is kept.
    if (c->err != 0) return;  // a failed connection is dropped here
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < options.MaxIdle) idle.push_back(std::move(c));
  }
};

// Parses the address once; problems are stored in address_error, so the constructor itself never
// fails.
Client::Client(Options options) : pool_(std::make_unique<Pool>()) {
  pool_->options = std::move(options);
  const std::string& addr = pool_->options.Addr;
  if (pool_->options.Network == "unix") {
    pool_->host = addr;
    if (addr.empty()) pool_->address_error = Error("redis: unix socket path is empty");
    return;
  }
  if (pool_->options.Network != "tcp") {
    pool_->address_error = Error("redis: unsupported network " + pool_->options.Network);
    return;
  }
  if (addr.empty()) {
    pool_->host = "127.0.0.1";
    return;
  }
  // rfind splits at the last colon, so "[::1]:6380" gives host "::1" once the brackets are
  // stripped. ":6380" gives the default host 127.0.0.1.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) {
    pool_->address_error = Error("redis: address " + addr + ": missing port in address");
    return;
  }
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  pool_->host = host.empty() ? "127.0.0.1" : host;
  std::string port = addr.substr(colon + 1);
  char* end = nullptr;
  long n = std::strtol(port.c_str(), &end, 10);
  // strtol must consume the whole port and land in 1..65535, so "6379x", "0" and an empty port are
  // all rejected.
  if (port.empty() || *end != '\0' || n < 1 || n > 65535) {
    pool_->address_error = Error("redis: address " + addr + ": invalid port");
    return;
  }
  pool_->port = static_cast<int>(n);
}

Client::~Client() = default;

// The early check spares a dial for a context already done. The connection goes back to the pool
// whatever the outcome, and Release decides from c->err whether to keep it.
Result<Reply> Client::Do(const sync::Context& ctx, const std::vector<std::string>& args) {
  if (ctx.Done()) return ctx.Err();
  auto conn = pool_->Acquire(ctx);
  if (!conn) return conn.error();
  auto result = pool_->Command(ctx, conn->get(), args);
  pool_->Release(std::move(*conn));
  return result;
}

Error Client::Ping(const sync::Context& ctx) {
  auto r = Do(ctx, {"PING"});
  return r ? Error() : r.error();
}

namespace {
// Accepts both bulk and status text, so a "+OK" status reads as "OK".
Result<std::string> AsText(Result<Reply> r) {
  if (!r) return r.error();
  if (r->type != Reply::Type::kString && r->type != Reply::Type::kStatus) {
    return Error("redis: unexpected reply type");
  }
  return std::move(r->str);
}
Result<int64_t> AsInteger(Result<Reply> r) {
  if (!r) return r.error();
  if (r->type != Reply::Type::kInteger) return Error("redis: unexpected reply type");
  return r->integer;
}
}  // namespace

Result<std::string> Client::RPop(const sync::Context& ctx, std::string_view key) {
  return AsText(Do(ctx, {"RPOP", std::string(key)}));
}

Result<std::string> Client::Get(const sync::Context& ctx, std::string_view key) {
  return AsText(Do(ctx, {"GET", std::string(key)}));
}

Error Client::Set(const sync::Context& ctx, std::string_view key, std::string_view value) {
  auto r = Do(ctx, {"SET", std::string(key), std::string(value)});
  return r ? Error() : r.error();
}

Result<int64_t> Client::RPush(const sync::Context& ctx, std::string_view key,
                              const std::vector<std::string>& values) {
  std::vector<std::string> args{"RPUSH", std::string(key)};
  args.insert(args.end(), values.begin(), values.end());
  return AsInteger(Do(ctx, args));
}

Result<int64_t> Client::LPush(const sync::Context& ctx, std::string_view key,
                              const std::vector<std::string>& values) {
  std::vector<std::string> args{"LPUSH", std::string(key)};
  args.insert(args.end(), values.begin(), values.end());
  return AsInteger(Do(ctx, args));
}

Result<std::vector<std::string>> Client::LRange(const sync::Context& ctx, std::string_view key) {
  auto r = Do(ctx, {"LRANGE", std::string(key), "0", "-1"});
  if (!r) return r.error();
  if (r->type != Reply::Type::kArray) return Error("redis: unexpected reply type");
  std::vector<std::string> out;
  out.reserve(r->elements.size());
  // Elements are moved out, and any element that is not text comes out as an empty string.
  for (auto& e : r->elements) out.push_back(std::move(e.str));
  return out;
}

Result<int64_t> Client::LLen(const sync::Context& ctx, std::string_view key) {
  return AsInteger(Do(ctx, {"LLEN", std::string(key)}));
}

// Only connections idle at this moment are freed. One in use is handed back by Release afterwards
// and may be kept.
void Client::Close() {
  std::lock_guard<std::mutex> lock(pool_->mu);
  pool_->idle.clear();
}

}  // namespace morra::redis
