// A small Redis client on hiredis's synchronous API. One Client is safe for
// use from any number of threads: each command borrows a connection from a
// small pool and hands it back afterwards. A connection that fails (I/O
// error, time-out, cancelled command) is dropped and a new one is dialled on
// the next use, so a client rides out a server restart.
//
// Every command takes a context. A command whose context is already done
// fails at once with the context's failure; one under way when the context
// ends is aborted (its connection is shut down) and returns that failure
// promptly. Note that an aborted command may still have run on the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::redis {

struct Options {
  std::string Network = "tcp";  // "tcp" (host:port) or "unix" (socket path)
  std::string Addr;             // empty: 127.0.0.1:6379
  std::string Password;         // sent with AUTH when not empty; never logged
  int DB = 0;                   // selected with SELECT when not 0
  std::chrono::milliseconds DialTimeout{5000};
  std::chrono::milliseconds ReadTimeout{3000};
  std::chrono::milliseconds WriteTimeout{3000};
  size_t MaxIdle = 8;  // idle connections kept for reuse
};

// The text of the no-value result (missing key, empty list).
inline constexpr std::string_view kNilText = "redis: nil";

// True when err is the no-value result rather than a real failure.
inline bool IsNil(const errors::Error& err) { return err.Is(errors::Kind::kNil); }

// A reply as the server sent it. Error replies and nil are not Replies: they
// come back as failures (nil with kind kNil).
struct Reply {
  enum class Type { kString, kStatus, kInteger, kArray };
  Type type = Type::kString;
  std::string str;  // kString, kStatus
  int64_t integer = 0;
  std::vector<Reply> elements;  // kArray (a nil element is an empty kString)
};

class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one command given as its words, e.g. {"LRANGE", "k", "0", "-1"}.
  errors::Result<Reply> Do(const sync::Context& ctx, const std::vector<std::string>& args);

  errors::Error Ping(const sync::Context& ctx);
  // The element removed from the list's tail, or the nil failure.
  errors::Result<std::string> RPop(const sync::Context& ctx, std::string_view key);
  // The stored text, or the nil failure when the key is missing.
  errors::Result<std::string> Get(const sync::Context& ctx, std::string_view key);
  errors::Error Set(const sync::Context& ctx, std::string_view key, std::string_view value);
  // Appends the values at the tail in the order given; the list's new length.
  errors::Result<int64_t> RPush(const sync::Context& ctx, std::string_view key,
                                const std::vector<std::string>& values);
  // Prepends the values at the head, one after the other; the list's new length.
  errors::Result<int64_t> LPush(const sync::Context& ctx, std::string_view key,
                                const std::vector<std::string>& values);
  // The whole list, head first.
  errors::Result<std::vector<std::string>> LRange(const sync::Context& ctx, std::string_view key);
  errors::Result<int64_t> LLen(const sync::Context& ctx, std::string_view key);

  // Frees the idle connections; later commands dial again.
  void Close();

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace morra::redis
