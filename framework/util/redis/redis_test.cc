/*
 * Tests for the Redis client against a real redis-server that the fixture starts on a free local
 * port for each test. They cover telling nil apart from failures, list order, passwords,
 * concurrent pops, a server restart, context cancellation and the read time-out.
 */
#include "framework/util/redis/redis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "framework/util/redis/redistest.h"

namespace morra::redis {
namespace {

using std::chrono::milliseconds;

class RedisTest : public ::testing::Test {
 protected:
  // ASSERT in SetUp skips the test body if the server never answers.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  Options Opts() {
    Options o;
    o.Addr = server_.addr();
    return o;
  }
  sync::Context bg_ = sync::Context::Background();
  redistest::RedisServer server_;
};

TEST_F(RedisTest, NilIsToldApartFromFailures) {
  Client c(Opts());
  auto empty = c.RPop(bg_, "no-such-list");
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(IsNil(empty.error()));
  EXPECT_EQ(empty.error().message(), "redis: nil");

  auto missing = c.Get(bg_, "no-such-key");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(IsNil(missing.error()));

  // An error reply is a failure, not nil, and the connection stays usable.
  ASSERT_TRUE(c.LPush(bg_, "a-list", {"x"}).ok());
  // GET on a list makes the server answer with a WRONGTYPE error reply.
  auto wrong = c.Get(bg_, "a-list");
  ASSERT_FALSE(wrong.ok());
  EXPECT_FALSE(IsNil(wrong.error()));
  EXPECT_NE(wrong.error().message().find("WRONGTYPE"), std::string::npos);
  EXPECT_TRUE(c.Ping(bg_).ok());

  // An empty element is a value, not nil.
  ASSERT_TRUE(c.LPush(bg_, "with-empty", {""}).ok());
  auto blank = c.RPop(bg_, "with-empty");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(*blank, "");

  Options down;
  // FreePort returns a port that nothing is listening on once it returns, so the dial is refused.
  down.Addr = "127.0.0.1:" + std::to_string(redistest::FreePort());
  Client refused(down);
  auto err = refused.RPop(bg_, "x");
  ASSERT_FALSE(err.ok());
  EXPECT_FALSE(IsNil(err.error()));
  EXPECT_NE(err.error().message().find("dial tcp " + down.Addr), std::string::npos)
      << err.error().message();
}

// LPush 1,2,3,4 leaves the list as 4,3,2,1 from the head. RPop takes 1, then 2, and RPush {2,1}
// appends 2 and then 1, giving 4,3,2,1 again, so the pops yield 1,2,3,4.
TEST_F(RedisTest, PushedBackItemsComeOutFirstInOrder) {
  Client c(Opts());
  // The producer pushes at the head, the consumer pops at the tail.
  ASSERT_TRUE(c.LPush(bg_, "q", {"1", "2", "3", "4"}).ok());
  auto first = c.RPop(bg_, "q");
  auto second = c.RPop(bg_, "q");
  ASSERT_TRUE(first.ok() && second.ok());
  // Handing back "1", "2" (oldest first) at the tail, newest pushed first.
  ASSERT_TRUE(c.RPush(bg_, "q", {*second, *first}).ok());
  std::vector<std::string> order;
  for (;;) {
    auto r = c.RPop(bg_, "q");
    if (!r) break;
    order.push_back(*r);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"1", "2", "3", "4"}));
}

TEST_F(RedisTest, Password) {
  redistest::RedisServer locked;
  ASSERT_TRUE(locked.Start("s3cret"));
  Options o;
  o.Addr = locked.addr();
  struct Case {
    std::string password;
    bool ok;
    std::string message_part;
  } cases[] = {{"s3cret", true, ""}, {"wrong", false, "WRONGPASS"}, {"", false, "NOAUTH"}};
  for (const auto& tc : cases) {
    o.Password = tc.password;
    Client c(o);
    auto err = c.Ping(bg_);
    EXPECT_EQ(err.ok(), tc.ok) << tc.password;
    if (!tc.ok) {
      EXPECT_NE(err.message().find(tc.message_part), std::string::npos) << err.message();
      // Neither password may appear in the failure text.
      EXPECT_EQ(err.message().find("s3cret"), std::string::npos);
      EXPECT_EQ(err.message().find("wrong"), std::string::npos);
    }
  }
}

// Eight threads drain 2000 items until each one sees nil. Sorting both lists and comparing them
// shows every item was taken exactly once.
TEST_F(RedisTest, ConcurrentPopsTakeEachElementOnce) {
  Client c(Opts());
  std::vector<std::string> items;
  for (int i = 0; i < 2000; ++i) items.push_back(std::to_string(i));
  ASSERT_TRUE(c.LPush(bg_, "many", items).ok());
  std::mutex mu;  // guards got
  std::vector<std::string> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (;;) {
        auto r = c.RPop(bg_, "many");
        if (!r) {
          EXPECT_TRUE(IsNil(r.error())) << r.error().message();
          return;
        }
        std::lock_guard<std::mutex> lock(mu);
        got.push_back(*r);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::sort(got.begin(), got.end());
  std::sort(items.begin(), items.end());
  EXPECT_EQ(got, items);
}

TEST_F(RedisTest, SurvivesServerRestart) {
  Client c(Opts());
  ASSERT_TRUE(c.Set(bg_, "k", "v").ok());
  server_.Stop();
  // The server is gone, so the command fails with a real failure and not with nil.
  auto down = c.Get(bg_, "k");
  ASSERT_FALSE(down.ok());
  EXPECT_FALSE(IsNil(down.error()));
  ASSERT_TRUE(server_.Start());
  // The pooled connection died with the old server: the very first command
  // after the restart goes out on a fresh one.
  auto after = c.Get(bg_, "k");
  ASSERT_FALSE(after.ok());
  // The restarted server starts empty because saving is off, so nil here shows the command reached
  // the new server.
  EXPECT_TRUE(IsNil(after.error())) << after.error().message();
  EXPECT_TRUE(c.Ping(bg_).ok());
}

TEST_F(RedisTest, EndingContextAbortsCommandPromptly) {
  Client c(Opts());
  auto [ctx, cancel] = sync::WithCancel(bg_);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(100));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // BLPOP would block for 5 s. The cancel comes after 100 ms, and returning within 1 s shows the
  // command was aborted.
  auto r = c.Do(ctx, {"BLPOP", "never", "5"});
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::Kind::kCanceled)) << r.error().message();
  EXPECT_LT(took, milliseconds(1000));

  // A deadline instead of a cancel gives kDeadlineExceeded.
  auto [expired, cancel2] = sync::WithTimeout(bg_, milliseconds(100));
  auto d = c.Do(expired, {"BLPOP", "never", "5"});
  cancel2();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(errors::Kind::kDeadlineExceeded)) << d.error().message();

  // Already done: fails without a round trip; the client stays usable.
  EXPECT_TRUE(c.RPop(ctx, "x").error().Is(errors::Kind::kCanceled));
  EXPECT_TRUE(c.Ping(bg_).ok());
}

TEST_F(RedisTest, ReadTimeout) {
  Options o = Opts();
  o.ReadTimeout = milliseconds(200);
  Client c(o);
  // The 200 ms socket time-out fires before BLPOP's 5 s. The timed-out connection is dropped, and
  // Ping succeeds on a fresh one.
  auto r = c.Do(bg_, {"BLPOP", "never", "5"});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(errors::Kind::kTimeout)) << r.error().message();
  EXPECT_TRUE(c.Ping(bg_).ok());
}

}  // namespace
}  // namespace morra::redis
