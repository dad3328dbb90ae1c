// The service as a whole: start, the spool job, the pollers and workers, a
// Redis restart and the push-back on stop, against a real redis-server.
#include "server/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "framework/util/redis/redistest.h"
#include "server/servertest.h"

namespace morra::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Polls every 20 ms until the limit, then checks once more so a condition that turns true right at
// the deadline still counts.
template <class Pred>
bool Eventually(Pred pred, milliseconds limit = milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return pred();
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = &CaptureLogger::Install();
    ASSERT_TRUE(redis_server_.Start());
    base_ = MakeTempDir();
    // TZ is fixed so local-date paths are predictable, and the password and branch variables are
    // cleared so the caller's environment does not leak in.
    SetEnv("TZ", "Asia/Shanghai");
    SetEnv("REDIS_ADDR", redis_server_.addr().c_str());
    SetEnv("REDIS_PASSWORD", nullptr);
    SetEnv("RECORDING_BASE_DIR", (base_ + "/spool").c_str());
    SetEnv("BRANCH_CODE", nullptr);
    redis::Options o;
    o.Addr = redis_server_.addr();
    client_ = std::make_unique<redis::Client>(o);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    (void)std::system(cmd.c_str());
  }
  Settings ServiceSettings(const std::string& duska) {
    Settings s;
    s.html_base_dir = base_ + "/html";
    s.duska_address = duska;
    s.standard_record_suffix = s.outgoing_record_suffix = "-out.wav";
    return s;
  }
  // Pops from the tail until RPop fails, so elements come out in the order the service would take
  // them.
  std::vector<std::string> PopAll(const char* list) {
    std::vector<std::string> out;
    for (;;) {
      auto r = client_->RPop(bg_, list);
      if (!r) return out;
      out.push_back(*r);
    }
  }

  CaptureLogger* logs_ = nullptr;
  redistest::RedisServer redis_server_;
  std::unique_ptr<redis::Client> client_;
  std::string base_;
  sync::Context bg_ = sync::Context::Background();
};

TEST_F(ServiceTest, StartFailsWithoutRedisAndStartsNothing) {
  // An unused port makes the connection fail with "Connection refused".
  SetEnv("REDIS_ADDR", ("127.0.0.1:" + std::to_string(redistest::FreePort())).c_str());
  Server s(ServiceSettings("127.0.0.1:1"), cron::SystemClock());
  auto err = s.Start(bg_);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Connection refused"), std::string::npos) << err.message();
  EXPECT_FALSE(Exists(base_ + "/spool"));
  // Stop succeeds even after a failed Start.
  EXPECT_TRUE(s.Stop().ok());
}

TEST_F(ServiceTest, SpoolDirectoryAtStartAndAtMidnight) {
  // 23:59:59 on 19 March 2025 in UTC+8.
  auto clock =
      std::make_shared<cron::FakeClock>(std::chrono::system_clock::time_point(seconds(1742399999)));
  Server s(ServiceSettings("127.0.0.1:1"), clock);
  ASSERT_TRUE(s.Start(bg_).ok());
  // Start creates the current day's directory synchronously, before any scheduling.
  EXPECT_TRUE(Exists(base_ + "/spool/2025/03/19"));
  EXPECT_FALSE(Exists(base_ + "/spool/2025/03/20"));
  // Waiting until the scheduler sleeps on the fake clock makes the one-second advance cross
  // midnight and fire the job instead of racing the scheduler's start.
  clock->WaitForSleepers(1);
  clock->Advance(seconds(1));
  EXPECT_TRUE(Eventually([&] { return Exists(base_ + "/spool/2025/03/20"); }));
  s.Stop();
}

TEST_F(ServiceTest, ProcessesBothListsAndDropsEmptyElements) {
  HttpRecorder notify;
  // Split at "-", this record yields seven fields, the last one empty, so it reads as a valid
  // detail.
  ASSERT_TRUE(client_->Set(bg_, "call:cdr:detail:e1", "x-r-2-1-0-0-").ok());
  ASSERT_TRUE(client_->Set(bg_, "call:cdr:detail:e2", "x-r-2-1-0-0-").ok());
  // Pushed at the head, popped at the tail: e1, the empty element, e2.
  ASSERT_TRUE(client_->LPush(bg_, kCdrLogList, {"e1", "", "e2"}).ok());
  const std::string made = base_ + "/made";
  // The command only creates a file, so its running can be seen on disk.
  ASSERT_TRUE(client_->LPush(bg_, kRecordingList, {"touch " + made + "/r1-out.wav"}).ok());
  ASSERT_TRUE(MakeDirectories(made, 0755).ok());

  Server s(ServiceSettings(notify.addr()), cron::SystemClock());
  ASSERT_TRUE(s.Start(bg_).ok());
  ASSERT_TRUE(Eventually([&] { return notify.For("e2").size() == 1; }));
  auto e1 = notify.For("e1");
  auto e2 = notify.For("e2");
  ASSERT_EQ(e1.size(), 1u);
  // The empty element was dropped with a one-second pause after it.
  EXPECT_GT(e2[0].time - e1[0].time, 0.9);
  // Zero such lines shows the empty element never produced a "CALL ()" line.
  EXPECT_EQ(logs_->Count("CALL ()"), 0u);
  // One notification for each non-empty id.
  EXPECT_EQ(notify.Requests().size(), 2u);
  // The recording command ran (its directory is outside the html base).
  EXPECT_TRUE(Eventually([&] { return Exists(made + "/r1-out.wav"); }));
  s.Stop();
  // Everything was consumed, so Stop pushes nothing back.
  EXPECT_TRUE(PopAll(kCdrLogList).empty());
}

std::vector<std::string> Numbered(const std::string& prefix, int n,
                                  const std::string& suffix = "") {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02d", i);
    out.push_back(prefix + buf + suffix);
  }
  return out;
}

TEST_F(ServiceTest, FullQueueHoldsTenPlusOneAndStopPushesEverythingBackInOrder) {
  // Every worker stays busy: the notification service answers after 30 s
  // (call ids without detail records go straight to the notification), and
  // each recording command sleeps.
  HttpRecorder notify(Reply{200, "", 30});
  const int n = WorkerCount();
  const int total = 25;
  auto ids = Numbered("q", total);
  auto commands = Numbered("sleep 30; true /nowhere/r", total, "-out.wav");
  // LPush puts q01 in first, so it ends at the tail and is popped first; workers take q01 through
  // q(n).
  ASSERT_TRUE(client_->LPush(bg_, kCdrLogList, ids).ok());
  ASSERT_TRUE(client_->LPush(bg_, kRecordingList, commands).ok());

  Server s(ServiceSettings(notify.addr()), cron::SystemClock());
  ASSERT_TRUE(s.Start(bg_).ok());
  // n elements sit in busy workers, 10 fill the intake and 1 waits in the poller's blocked Put;
  // with n = 4 that leaves 25 - 4 - 11 = 10 in Redis.
  const int64_t left_in_redis = total - n - 10 - 1;
  ASSERT_TRUE(Eventually([&] {
    auto len = client_->LLen(bg_, kCdrLogList);
    auto rlen = client_->LLen(bg_, kRecordingList);
    return len.ok() && *len == left_in_redis && rlen.ok() && *rlen == left_in_redis &&
           ServerPeer::CdrQueued(s) == 10 && notify.Requests().size() == static_cast<size_t>(n);
  })) << "cdr list "
      << client_->LLen(bg_, kCdrLogList).value_or(-1) << ", queued " << ServerPeer::CdrQueued(s)
      << ", notifications " << notify.Requests().size();
  // It stays that way: nothing more is taken while the workers are busy.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(client_->LLen(bg_, kCdrLogList).value_or(-1), left_in_redis);

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s.Stop().ok());
  // Stop is expected within five seconds although each item a worker holds would take thirty.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));

  // Everything not taken by a worker is back, in its order.
  std::vector<std::string> want_ids(ids.begin() + n, ids.end());
  std::vector<std::string> want_commands(commands.begin() + n, commands.end());
  EXPECT_EQ(PopAll(kCdrLogList), want_ids);
  EXPECT_EQ(PopAll(kRecordingList), want_commands);
  // 11 is the 10 queued plus the 1 the poller held.
  EXPECT_EQ(logs_->Count("pushed 11 unprocessed items back to call:cdr:generated"), 1u);
  EXPECT_EQ(logs_->Count("pushed 11 unprocessed items back to monitor_sox"), 1u);
}

TEST_F(ServiceTest, ItemsThatCannotGoBackAreNamedInTheLog) {
  HttpRecorder notify(Reply{200, "", 30});
  const int n = WorkerCount();
  // n + 11 ids let the list empty completely: n with workers, 10 queued, 1 held by the poller.
  auto ids = Numbered("z", n + 11);
  ASSERT_TRUE(client_->LPush(bg_, kCdrLogList, ids).ok());
  Server s(ServiceSettings(notify.addr()), cron::SystemClock());
  ASSERT_TRUE(s.Start(bg_).ok());
  ASSERT_TRUE(Eventually([&] { return ServerPeer::CdrQueued(s) == 10; }));
  ASSERT_TRUE(Eventually([&] { return client_->LLen(bg_, kCdrLogList).value_or(-1) == 0; }));
  // With Redis gone, the push-back fails and the warning must name each of the 11 ids on its own
  // line.
  redis_server_.Stop();
  s.Stop();
  auto lines = logs_->Lines("WARN push 11 unprocessed items back to call:cdr:generated error: ");
  ASSERT_EQ(lines.size(), 1u);
  for (int i = n; i < n + 11; ++i) {
    EXPECT_NE(lines[0].find("\n" + ids[i]), std::string::npos) << ids[i];
  }
}

TEST_F(ServiceTest, RidesOutRedisRestart) {
  HttpRecorder notify;
  Server s(ServiceSettings(notify.addr()), cron::SystemClock());
  ASSERT_TRUE(s.Start(bg_).ok());
  redis_server_.Stop();
  // Each failed RPOP is followed by a one-second sleep, so 3.5 s gives about three warnings per
  // list; the bounds allow for timing.
  std::this_thread::sleep_for(milliseconds(3500));
  // About one warning a second per list while Redis is away.
  const size_t cdr_warnings = logs_->Count("WARN rpop call:cdr:generated error: ");
  const size_t rec_warnings = logs_->Count("WARN rpop monitor_sox error: ");
  EXPECT_GE(cdr_warnings, 2u);
  EXPECT_LE(cdr_warnings, 5u);
  EXPECT_GE(rec_warnings, 2u);
  EXPECT_LE(rec_warnings, 5u);

  ASSERT_TRUE(redis_server_.Start());
  // After the restart the pollers must reconnect and take the new element without a service
  // restart.
  ASSERT_TRUE(client_->Set(bg_, "call:cdr:detail:after", "x-r-2-1-0-0-").ok());
  ASSERT_TRUE(client_->LPush(bg_, kCdrLogList, {"after"}).ok());
  EXPECT_TRUE(Eventually([&] { return notify.For("after").size() == 1; }));
  s.Stop();
}

}  // namespace
}  // namespace morra::server
