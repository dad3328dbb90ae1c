// A cron scheduler in the process's local time. Specifications have six
// fields, seconds first ("0 0 0 * * *" is every midnight), or are one of the
// descriptors @yearly (@annually), @monthly, @weekly, @daily (@midnight),
// @hourly and "@every DURATION". Jobs are plain functions run one after the
// other on the scheduler's own thread.
//
// Daylight-saving changes: times are matched against the local wall clock.
// A wall-clock time skipped by a forward change runs at the instant of the
// change; one that occurs twice after a backward change runs once, at its
// first occurrence.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::cron {

using TimePoint = std::chrono::system_clock::time_point;

// When a job runs next.
class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after t; TimePoint{} when there is none
  // within five years.
  virtual TimePoint Next(TimePoint t) const = 0;
};

// Parses a six-field schedule (seconds, minutes, hours, day of month,
// month, day of week) or a descriptor. Fields take "*", "?" (day fields),
// numbers, names (JAN-DEC, SUN-SAT), ranges "a-b", lists "a,b" and steps
// "*/n", "a-b/n", "a/n". When both day fields are restricted, a day matching
// either runs; otherwise both must match.
errors::Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec);

// The scheduler's source of time; tests substitute a clock they move by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // Blocks until Now() >= t or ctx is done; false when ctx ended first.
  virtual bool SleepUntil(const sync::Context& ctx, TimePoint t) = 0;
};

// The system's wall clock.
std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Safe for use from any thread.
class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}
  TimePoint Now() override;
  bool SleepUntil(const sync::Context& ctx, TimePoint t) override;
  // Moves the time forward and wakes sleepers that are due.
  void Advance(std::chrono::nanoseconds d);
  void Set(TimePoint t);
  // Blocks until at least n threads sleep on this clock.
  void WaitForSleepers(int n);

 private:
  std::mutex mu_;  // guards now_ and sleepers_
  std::condition_variable cv_;
  TimePoint now_;
  int sleepers_ = 0;
};

using EntryID = int;

class Cron {
 public:
  explicit Cron(std::shared_ptr<Clock> clock = SystemClock());
  ~Cron();  // stops
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds a job; it runs at every activation of the schedule once the
  // scheduler runs. Fails on a schedule that does not parse.
  errors::Result<EntryID> AddFunc(std::string_view spec, std::function<void()> job);
  // Adds a job with an already parsed schedule.
  void AddSchedule(std::shared_ptr<const cron::Schedule> schedule, std::function<void()> job);

  // Starts the scheduler's thread; a second call does nothing.
  void Start();
  // Stops the thread after the job that runs now, if any; may be called again.
  void Stop();

 private:
  struct Entry {
    EntryID id;
    std::shared_ptr<const cron::Schedule> schedule;
    std::function<void()> job;
    TimePoint next;
  };
  void Run(sync::Context stop);
  void WakeLocked();

  std::shared_ptr<Clock> clock_;
  // Guards entries_, running_, wake_ (the scheduler thread and callers of
  // AddFunc/Stop meet here).
  std::mutex mu_;
  std::vector<Entry> entries_;
  EntryID last_id_ = 0;
  bool running_ = false;
  sync::CancelFunc stop_;
  sync::CancelFunc wake_;
  std::thread thread_;
};

}  // namespace morra::cron
