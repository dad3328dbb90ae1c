/*
 * Tests the cache package: settings read from the environment with their floors and defaults,
 * MemCache's get, set, delete and lifetime rules, Try's load-once behaviour, the Store's sweep
 * under concurrent writers, prompt shutdown of the sweep thread, and the single Default instance.
 * Tests that set environment variables unset them at the end.
 */
#include "framework/pkg/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace morra::cache {
namespace {

using namespace std::chrono_literals;

TEST(CacheSettingsTest, FloorsAndDefaults) {
  struct Case {
    const char* expired;   // nullptr: unset
    const char* interval;  // nullptr: unset
    Duration want_expired;
    Duration want_interval;
  };
  // Each row checks one rule: "2s" and "30s" are raised to the 5 s and 60 s floors, words that do
  // not parse count as zero and land on the floors, " 2h " shows surrounding spaces are accepted,
  // and "-1h" and "0" fall below the floors.
  const Case cases[] = {
      {nullptr, nullptr, 1h, 10min}, {"2s", "30s", 5s, 60s}, {"never", "soon", 5s, 60s},
      {" 2h ", "90s", 2h, 90s},      {"-1h", "0", 5s, 60s},  {"", "", 1h, 10min},
  };
  for (const auto& c : cases) {
    if (c.expired)
      setenv("MEMCACHE_DEFAULT_EXPIRED", c.expired, 1);
    else
      unsetenv("MEMCACHE_DEFAULT_EXPIRED");
    if (c.interval)
      setenv("MEMCACHE_CLEANUP_INTERVAL", c.interval, 1);
    else
      unsetenv("MEMCACHE_CLEANUP_INTERVAL");
    Settings s = ReadSettings();
    EXPECT_EQ(s.default_expired, c.want_expired) << (c.expired ? c.expired : "(unset)");
    EXPECT_EQ(s.cleanup_interval, c.want_interval) << (c.interval ? c.interval : "(unset)");
  }
  unsetenv("MEMCACHE_DEFAULT_EXPIRED");
  unsetenv("MEMCACHE_CLEANUP_INTERVAL");
}

TEST(MemCacheTest, SetGetDelAndLifetimes) {
  auto ctx = sync::Context::Background();
  // A one-hour sweep interval keeps the background thread out of the way, so anything that
  // disappears below does so through the read-side expiry check alone.
  MemCache cache(1h, 1h);
  EXPECT_FALSE(cache.Get(ctx, "k").has_value());
  cache.Set(ctx, "k", "v1");
  EXPECT_EQ(cache.Get(ctx, "k"), "v1");
  cache.Set(ctx, "k", "v2");
  EXPECT_EQ(cache.Get(ctx, "k"), "v2");
  cache.Del(ctx, "k");
  EXPECT_FALSE(cache.Get(ctx, "k").has_value());
  cache.Del(ctx, "missing");

  // The value holds an embedded NUL, built with an explicit length of 3, to check that values are
  // stored as full byte strings.
  cache.SetEx(ctx, "short", std::string("a\0b", 3), 30ms);
  cache.SetEx(ctx, "forever", "f", -1s);
  EXPECT_EQ(cache.Get(ctx, "short"), std::string("a\0b", 3));
  std::this_thread::sleep_for(60ms);
  // Expired entries are gone for readers even before a sweep.
  EXPECT_FALSE(cache.Get(ctx, "short").has_value());
  EXPECT_EQ(cache.Get(ctx, "forever"), "f");
  // Two entries remain because the expired one has not been swept yet; the manual sweep then
  // removes it and leaves only the never-expiring entry.
  EXPECT_EQ(cache.engine().Size(), 2u);
  cache.engine().DeleteExpired();
  EXPECT_EQ(cache.engine().Size(), 1u);
}

TEST(MemCacheTest, DefaultLifetimeApplies) {
  auto ctx = sync::Context::Background();
  MemCache cache(30ms, 1h);
  cache.Set(ctx, "a", "1");
  cache.SetEx(ctx, "b", "2", Duration::zero());  // zero: the default lifetime
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(cache.Get(ctx, "a").has_value());
  EXPECT_FALSE(cache.Get(ctx, "b").has_value());
}

TEST(MemCacheTest, TryLoadsOnceAndKeepsFailuresOut) {
  auto ctx = sync::Context::Background();
  MemCache cache(1h, 1h);
  int calls = 0;
  LoadFunc load = [&](const sync::Context&) -> errors::Result<std::string> {
    ++calls;
    return std::string("loaded");
  };
  // The first Try runs the loader and stores "loaded"; the second finds it cached, so the counter
  // stays at 1.
  EXPECT_EQ(cache.Try(ctx, "k", load).value_or(""), "loaded");
  EXPECT_EQ(cache.Try(ctx, "k", load).value_or(""), "loaded");
  EXPECT_EQ(calls, 1);

  LoadFunc fail = [&](const sync::Context&) -> errors::Result<std::string> {
    ++calls;
    return errors::Error("backend down");
  };
  auto r = cache.Try(ctx, "f", fail);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "backend down");
  EXPECT_FALSE(cache.Get(ctx, "f").has_value());
  EXPECT_FALSE(cache.Try(ctx, "f", fail).ok());
  // One successful load plus two failing loads make 3: the failure was not stored, so the second
  // Try on "f" ran the loader again.
  EXPECT_EQ(calls, 3);
}

TEST(StoreTest, SweepRemovesExpiredWhileOthersWork) {
  // A 5 ms sweep with 1 ms lifetimes makes the sweep run many times while three writers cycle
  // through 50 keys each, contending for the same mutex.
  Store store(1h, 5ms);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        std::string key = std::to_string(t) + ":" + std::to_string(i % 50);
        store.Set(key, "v", 1ms);
        store.Get(key);
      }
    });
  }
  std::this_thread::sleep_for(50ms);
  stop = true;
  for (auto& w : writers) w.join();
  // Zero selects the one-hour default lifetime, so this entry must survive the sweep.
  store.Set("kept", "v", Duration::zero());
  // Everything else expires within a millisecond and the sweep removes it.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (store.Size() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_EQ(store.Get("kept"), "v");
}

TEST(StoreTest, DestroyingStopsTheSweepAtOnce) {
  auto start = std::chrono::steady_clock::now();
  { Store store(1h, 1h); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(CacheTest, ProcessWideCacheWorks) {
  auto ctx = sync::Context::Background();
  Default().Set(ctx, "process-wide", "yes");
  EXPECT_EQ(Default().Get(ctx, "process-wide"), "yes");
  EXPECT_EQ(&Default(), &Default());
}

}  // namespace
}  // namespace morra::cache
