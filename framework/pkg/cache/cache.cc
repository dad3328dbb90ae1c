/*
 * Implements an in-memory string cache with an expiry time for each entry. Store keeps the entries
 * under a mutex and hides expired ones from Get. When the cleanup interval is positive, it runs a
 * sweeper thread that calls DeleteExpired once each interval until the destructor cancels its
 * context and joins it. MemCache adapts Store to the Cache interface, ignores the contexts, and in
 * Try fills a missing key from a loader. Default builds one process-wide MemCache from environment
 * settings read on first use.
 */
#include "framework/pkg/cache/cache.h"

#include "framework/util/env/env.h"
#include "framework/util/humanize/duration.h"

namespace morra::cache {

namespace {

using std::chrono::seconds;

Duration ReadDuration(std::string_view name, std::string_view def, Duration floor) {
  auto parsed = humanize::ParseDuration(env::Get(name, def));
  // A value that fails to parse counts as zero, so it ends up at the floor, just like a value
  // below the floor.
  Duration d = parsed.ok() ? *parsed : Duration::zero();
  return d < floor ? floor : d;
}

}  // namespace

Store::Store(Duration default_lifetime, Duration cleanup_interval)
    : default_lifetime_(default_lifetime),
      cleanup_interval_(cleanup_interval),
      sweep_(sync::WithCancel(sync::Context::Background())) {
  // With a zero or negative interval no sweeper runs; expired entries then stay stored until
  // overwritten or deleted, though Get already hides them.
  if (cleanup_interval_ > Duration::zero()) {
    sweeper_ = std::thread([this] {
      while (sync::Sleep(sweep_.first, cleanup_interval_)) DeleteExpired();
    });
  }
}

Store::~Store() {
  // The sweeper's loop ends only when Sleep reports the cancelled context, so the context must be
  // cancelled before the join or the join would never return.
  sweep_.second();
  if (sweeper_.joinable()) sweeper_.join();
}

std::optional<std::string> Store::Get(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // An entry whose expiry equals now already counts as expired.
  if (it == entries_.end() || it->second.expires <= Clock::now()) return std::nullopt;
  return it->second.value;
}

void Store::Set(std::string_view key, std::string value, Duration lifetime) {
  // Zero selects the default lifetime; a negative lifetime, either passed in or as the default,
  // leaves expires at max, so the entry never expires.
  if (lifetime == Duration::zero()) lifetime = default_lifetime_;
  Clock::time_point expires = Clock::time_point::max();
  if (lifetime > Duration::zero()) {
    auto now = Clock::now();
    // Lifetimes too long for the clock never expire.
    if (lifetime < Clock::time_point::max() - now) {
      expires = now + std::chrono::duration_cast<Clock::duration>(lifetime);
    }
  }
  std::lock_guard lock(mutex_);
  // The lookup with a string_view only creates a std::string key when the entry is new; an update
  // replaces value and expiry in place.
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    entries_.emplace(std::string(key), Entry{std::move(value), expires});
  } else {
    it->second = Entry{std::move(value), expires};
  }
}

void Store::Delete(std::string_view key) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it != entries_.end()) entries_.erase(it);
}

void Store::DeleteExpired() {
  auto now = Clock::now();
  std::lock_guard lock(mutex_);
  // One pass under the lock, using a single now for every entry.
  std::erase_if(entries_, [now](const auto& item) { return item.second.expires <= now; });
}

size_t Store::Size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

MemCache::MemCache(Duration default_lifetime, Duration cleanup_interval)
    : engine_(default_lifetime, cleanup_interval) {}

void MemCache::Del(const sync::Context&, std::string_view key) { engine_.Delete(key); }

std::optional<std::string> MemCache::Get(const sync::Context&, std::string_view key) {
  return engine_.Get(key);
}

void MemCache::Set(const sync::Context&, std::string_view key, std::string value) {
  engine_.Set(key, std::move(value), Duration::zero());
}

void MemCache::SetEx(const sync::Context&, std::string_view key, std::string value,
                     Duration lifetime) {
  engine_.Set(key, std::move(value), lifetime);
}

errors::Result<std::string> MemCache::Try(const sync::Context& ctx, std::string_view key,
                                          const LoadFunc& loader) {
  // A hit returns the cached copy; on a miss the loader runs without holding the store's lock.
  if (auto cached = engine_.Get(key)) return std::move(*cached);
  auto loaded = loader(ctx);
  if (!loaded.ok()) return loaded.error();
  // A loaded value is stored with the default lifetime; a loader error returns without storing
  // anything.
  engine_.Set(key, *loaded, Duration::zero());
  return loaded;
}

// Defaults are one hour of lifetime and ten minutes between sweeps, with floors of 5 and 60
// seconds.
Settings ReadSettings() {
  return Settings{
      ReadDuration("MEMCACHE_DEFAULT_EXPIRED", "1h", seconds(5)),
      ReadDuration("MEMCACHE_CLEANUP_INTERVAL", "10m", seconds(60)),
  };
}

Cache& Default() {
  // Both statics are built once on the first call, so later changes to the environment do not
  // affect the cache.
  static const Settings settings = ReadSettings();
  static MemCache cache(settings.default_expired, settings.cleanup_interval);
  return cache;
}

}  // namespace morra::cache
