/*
 * Tests the cron parser, the Next computation of parsed schedules across time zones and
 * daylight-saving changes, and the Cron scheduler driven by a FakeClock. Times are written and
 * compared as UTC text through Utc and Show, while SetZone switches the process's local zone,
 * which the schedules match against. Table cases feed each activation back in as the next start,
 * so a case is a chain of successive runs. Tests that change the zone set it back to UTC at the
 * end, so later tests start from a fixed zone.
 */
#include "framework/util/cron/cron.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace morra::cron {
namespace {

using std::chrono::seconds;

// Parses "2025-03-09T07:00:00Z".
TimePoint Utc(const char* text) {
  // Zero-initialising the tm leaves every field strptime does not fill defined. timegm then reads
  // the fields as UTC and ignores TZ, so the result does not depend on the zone SetZone chose.
  std::tm tm{};
  const char* end = strptime(text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  // Fails the test, but still returns a value, when the text is malformed or has characters left
  // after the trailing Z.
  EXPECT_TRUE(end != nullptr && *end == '\0') << text;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string Show(TimePoint t) {
  // The default TimePoint is what Next returns when it finds no activation, so it prints as
  // "never" to match the table's expectation strings.
  if (t == TimePoint{}) return "never";
  time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r formats in UTC whatever TZ holds, so expectations stay UTC text even for cases run in
  // other zones.
  gmtime_r(&s, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void SetZone(const char* tz) {
  // tzset makes the new TZ take effect at once for local-time conversions. This is process-wide
  // state, so tests that call it restore UTC when done.
  setenv("TZ", tz, 1);
  tzset();
}

TEST(CronParse, AcceptsSpecsAndDescriptors) {
  const char* good[] = {"0 0 0 * * *",     "*/5 * * * * *",     "0 30 9-17/2 * * MON-FRI",
                        "0 0 0 1,15 * ?",  "0 0 0 ? JAN,jul *", "5/20 0 0 * * *",
                        "  0 0 0 * * *  ", "@yearly",           "@annually",
                        "@monthly",        "@weekly",           "@daily",
                        "@midnight",       "@hourly",           "@every 1h30m",
                        "@every 500ms"};
  // Only success is checked here; the activation times are covered by the Next table.
  for (const char* spec : good) EXPECT_TRUE(Parse(spec).ok()) << spec;
}

TEST(CronParse, RejectsBadSpecs) {
  struct Case {
    const char* spec;
    const char* message_part;
  } cases[] = {
      {"0 0 * * *", "expected exactly 6 fields, found 5"},
      {"0 0 0 0 * * *", "expected exactly 6 fields, found 7"},
      {"", "expected exactly 6 fields, found 0"},
      {"60 0 0 * * *", "above maximum"},
      {"0 0 24 * * *", "above maximum"},
      {"0 0 0 0 * *", "below minimum"},
      {"0 0 0 * 13 *", "above maximum"},
      {"0 0 0 * * 7", "above maximum"},
      {"0 0 5-1 * * *", "beyond end of range"},
      {"*/0 * * * * *", "positive"},
      {"x * * * * *", "invalid number"},
      {"0 0 0 * FOO *", "unknown name"},
      {"0 0 0 * * ,", "invalid number"},
      {"@often", "unrecognized descriptor"},
      {"@every", "unrecognized descriptor"},
      {"@every soon", "failed to parse duration"},
  };
  // Each bad spec must fail, and its error message must contain the fragment. A substring check
  // lets the message carry more context than the fragment.
  for (const auto& tc : cases) {
    auto r = Parse(tc.spec);
    ASSERT_FALSE(r.ok()) << tc.spec;
    EXPECT_NE(r.error().message().find(tc.message_part), std::string::npos)
        << tc.spec << ": " << r.error().message();
  }
}

TEST(CronNext, Table) {
  struct Case {
    const char* tz;
    const char* spec;
    const char* from;
    std::vector<const char*> want;  // successive activations
  } cases[] = {
      {"UTC",
       "*/15 * * * * *",
       "2025-03-19T10:00:07Z",
       {"2025-03-19T10:00:15Z", "2025-03-19T10:00:30Z", "2025-03-19T10:00:45Z",
        "2025-03-19T10:01:00Z"}},
      {"UTC",
       "0 0 0 * * *",
       "2025-03-19T00:00:00Z",
       {"2025-03-20T00:00:00Z", "2025-03-21T00:00:00Z"}},
      {"UTC", "0 0 0 29 2 *", "2025-01-01T00:00:00Z", {"2028-02-29T00:00:00Z"}},
      {"UTC",
       "0 0 0 31 * *",
       "2025-04-01T00:00:00Z",
       {"2025-05-31T00:00:00Z", "2025-07-31T00:00:00Z"}},
      {"UTC", "0 0 0 30 2 *", "2025-01-01T00:00:00Z", {"never"}},
      // Both day fields restricted: either matches.
      {"UTC",
       "0 0 0 1 * MON",
       "2025-03-01T00:00:00Z",
       {"2025-03-03T00:00:00Z", "2025-03-10T00:00:00Z"}},
      {"UTC", "0 0 0 ? * MON", "2025-03-01T00:00:00Z", {"2025-03-03T00:00:00Z"}},
      {"UTC",
       "0 30 9-17/4 * * *",
       "2025-03-19T10:00:00Z",
       {"2025-03-19T13:30:00Z", "2025-03-19T17:30:00Z", "2025-03-20T09:30:00Z"}},
      {"UTC", "@weekly", "2025-03-19T12:00:00Z", {"2025-03-23T00:00:00Z"}},
      {"UTC", "@monthly", "2025-12-19T12:00:00Z", {"2026-01-01T00:00:00Z"}},
      {"UTC", "@yearly", "2025-03-19T12:00:00Z", {"2026-01-01T00:00:00Z"}},
      {"UTC", "@hourly", "2025-03-19T23:59:59Z", {"2025-03-20T00:00:00Z"}},
      {"UTC",
       "@every 1h30m",
       "2025-03-19T10:00:00Z",
       {"2025-03-19T11:30:00Z", "2025-03-19T13:00:00Z"}},
      // Local midnight in a zone east of UTC.
      {"Asia/Shanghai", "0 0 0 * * *", "2025-03-18T17:00:00Z", {"2025-03-19T16:00:00Z"}},
      // New York, spring forward on 9 March 2025 (02:00 EST -> 03:00 EDT):
      // midnights follow the offset change.
      {"America/New_York",
       "0 0 0 * * *",
       "2025-03-08T12:00:00Z",
       {"2025-03-09T05:00:00Z", "2025-03-10T04:00:00Z"}},
      // 02:30 does not exist that day: the job runs when the clock jumps.
      {"America/New_York",
       "0 30 2 * * *",
       "2025-03-08T12:00:00Z",
       {"2025-03-09T07:00:00Z", "2025-03-10T06:30:00Z"}},
      // Hourly: 01:00 EST, then the skipped 02:00 at the jump (03:00 EDT),
      // then 04:00 EDT; nothing runs twice.
      {"America/New_York",
       "0 0 * * * *",
       "2025-03-09T05:30:00Z",
       {"2025-03-09T06:00:00Z", "2025-03-09T07:00:00Z", "2025-03-09T08:00:00Z"}},
      // Fall back on 2 November 2025 (02:00 EDT -> 01:00 EST): 01:30 occurs
      // twice and runs once, at its first occurrence.
      {"America/New_York",
       "0 30 1 * * *",
       "2025-11-01T12:00:00Z",
       {"2025-11-02T05:30:00Z", "2025-11-03T06:30:00Z"}},
      {"America/New_York",
       "0 0 0 * * *",
       "2025-11-01T12:00:00Z",
       {"2025-11-02T04:00:00Z", "2025-11-03T05:00:00Z"}},
      // Europe: the change is at 01:00 UTC on 30 March 2025.
      {"Europe/Berlin",
       "0 0 2 * * *",
       "2025-03-29T12:00:00Z",
       {"2025-03-30T01:00:00Z", "2025-03-31T00:00:00Z"}},
  };
  for (const auto& tc : cases) {
    SetZone(tc.tz);
    auto schedule = Parse(tc.spec);
    ASSERT_TRUE(schedule.ok()) << tc.spec;
    TimePoint t = Utc(tc.from);
    for (const char* want : tc.want) {
      TimePoint next = (*schedule)->Next(t);
      // An ASSERT ends the whole test at the first mismatch, since later steps would start from a
      // wrong t.
      ASSERT_EQ(Show(next), want) << tc.tz << " \"" << tc.spec << "\" after " << Show(t);
      t = next;
    }
  }
  // Puts the process back in UTC for the tests that follow.
  SetZone("UTC");
}

// Counts runs and lets the test wait for them.
struct Runs {
  std::mutex mu;  // guards times
  std::condition_variable cv;
  std::vector<TimePoint> times;
  // Notifies while holding the lock, so a waiter cannot miss the change between checking its
  // predicate and starting to wait.
  void Record(TimePoint t) {
    std::lock_guard<std::mutex> lock(mu);
    times.push_back(t);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    // Gives up after five real seconds and returns false, so a job that never runs fails the test
    // instead of hanging it.
    return cv.wait_for(lock, seconds(5), [&] { return times.size() >= n; });
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return times.size();
  }
};

TEST(Cron, RunsDailyJobAtLocalMidnightOnFakeClock) {
  SetZone("Asia/Shanghai");
  // Shanghai is eight hours east of UTC, so local midnight is 16:00 UTC, two seconds after the
  // start.
  auto clock = std::make_shared<FakeClock>(Utc("2025-03-19T15:59:58Z"));  // 23:59:58 local
  Cron c(clock);
  Runs runs;
  ASSERT_TRUE(c.AddFunc("0 0 0 * * *", [&] { runs.Record(clock->Now()); }).ok());
  c.Start();
  // The test waits until the scheduler thread sleeps on the fake clock before moving it, so each
  // Advance acts on a sleeping scheduler.
  clock->WaitForSleepers(1);
  clock->Advance(seconds(1));
  clock->WaitForSleepers(1);
  // One second before local midnight, the job must not have run yet.
  EXPECT_EQ(runs.Count(), 0u);
  // This reaches 16:00:00 UTC, the exact local midnight.
  clock->Advance(seconds(1));
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(Show(runs.times[0]), "2025-03-19T16:00:00Z");
  // A day later it runs again.
  clock->Advance(std::chrono::hours(24));
  ASSERT_TRUE(runs.WaitFor(2));
  EXPECT_EQ(Show(runs.times[1]), "2025-03-20T16:00:00Z");
  c.Stop();
  SetZone("UTC");
}

TEST(Cron, JobAddedWhileRunningAndStopWhileSleeping) {
  auto clock = std::make_shared<FakeClock>(Utc("2025-03-19T10:00:00Z"));
  Cron c(clock);
  c.Start();
  clock->WaitForSleepers(1);
  Runs runs;
  // The job is added after Start, while the scheduler thread is already sleeping with no entries.
  ASSERT_TRUE(c.AddFunc("@every 10s", [&] { runs.Record(clock->Now()); }).ok());
  clock->WaitForSleepers(1);
  clock->Advance(seconds(10));
  ASSERT_TRUE(runs.WaitFor(1));
  // Stop does not wait for the next activation.
  auto start = std::chrono::steady_clock::now();
  // Stop is timed on the real steady clock, because the fake clock never moves on its own.
  // Returning within a second shows that Stop woke the sleeping thread instead of waiting for the
  // next activation.
  c.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(1));
  // Moving the fake time on by six more intervals after Stop must not run the job again.
  clock->Advance(seconds(60));
  EXPECT_EQ(runs.Count(), 1u);
}

}  // namespace
}  // namespace morra::cron
