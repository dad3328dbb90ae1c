// The process-wide in-memory cache: byte values under text keys, each with a
// lifetime, swept by a background thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::cache {

using Duration = std::chrono::nanoseconds;

// Produces the value for a key that is not cached.
using LoadFunc = std::function<errors::Result<std::string>(const sync::Context&)>;

// A cache. Implementations are safe for use from any thread.
class Cache {
 public:
  virtual ~Cache() = default;
  virtual void Del(const sync::Context& ctx, std::string_view key) = 0;
  // The value, or nothing when the key is missing or expired.
  virtual std::optional<std::string> Get(const sync::Context& ctx, std::string_view key) = 0;
  // Stores with the default lifetime.
  virtual void Set(const sync::Context& ctx, std::string_view key, std::string value) = 0;
  // Stores with the given lifetime: zero means the default lifetime, a
  // negative lifetime never expires.
  virtual void SetEx(const sync::Context& ctx, std::string_view key, std::string value,
                     Duration lifetime) = 0;
  // The cached value; otherwise the loader's value, which is then stored
  // with the default lifetime. A loader failure is returned and not stored.
  virtual errors::Result<std::string> Try(const sync::Context& ctx, std::string_view key,
                                          const LoadFunc& loader) = 0;
};

// An expiring key-value store with a background sweep that removes expired
// entries every `cleanup_interval`. Reads never return an expired entry,
// swept or not.
class Store {
 public:
  Store(Duration default_lifetime, Duration cleanup_interval);
  // Stops the sweep thread and waits for it.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::optional<std::string> Get(std::string_view key);
  // lifetime: 0 = the default lifetime, negative = never expires.
  void Set(std::string_view key, std::string value, Duration lifetime);
  void Delete(std::string_view key);
  // Removes every expired entry now.
  void DeleteExpired();
  size_t Size();

  Duration default_lifetime() const { return default_lifetime_; }
  Duration cleanup_interval() const { return cleanup_interval_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::string value;
    Clock::time_point expires;  // max(): never
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  const Duration default_lifetime_;
  const Duration cleanup_interval_;
  std::mutex mutex_;  // guards entries_ (plain data; the sweep only takes it briefly)
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
  // The sweep ends when this context is cancelled.
  std::pair<sync::Context, sync::CancelFunc> sweep_;
  std::thread sweeper_;
};

// A Cache over a Store.
class MemCache final : public Cache {
 public:
  MemCache(Duration default_lifetime, Duration cleanup_interval);

  void Del(const sync::Context& ctx, std::string_view key) override;
  std::optional<std::string> Get(const sync::Context& ctx, std::string_view key) override;
  void Set(const sync::Context& ctx, std::string_view key, std::string value) override;
  void SetEx(const sync::Context& ctx, std::string_view key, std::string value,
             Duration lifetime) override;
  errors::Result<std::string> Try(const sync::Context& ctx, std::string_view key,
                                  const LoadFunc& loader) override;

  Store& engine() { return engine_; }

 private:
  Store engine_;
};

// The process-wide cache's settings: "MEMCACHE_DEFAULT_EXPIRED" (default
// "1h", at least 5 s) and "MEMCACHE_CLEANUP_INTERVAL" (default "10m", at
// least 60 s). A value that does not read as a duration counts as 0 and so
// becomes the floor.
struct Settings {
  Duration default_expired;
  Duration cleanup_interval;
};
Settings ReadSettings();

// The process-wide cache, created with ReadSettings() at first use.
Cache& Default();

}  // namespace morra::cache
