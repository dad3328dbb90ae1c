/*
 * Parses six-field cron specs (seconds first) and @ descriptors into schedules, and runs jobs on
 * them. A spec schedule keeps one bit mask per field and finds the next match by stepping a local
 * wall-clock reading field by field, mapping the match back to an instant at the end; an @every
 * schedule adds a fixed delay. Cron keeps its entries and their next run times under one mutex;
 * Start computes those times and starts a thread that sleeps on a Clock until the earliest one,
 * then runs the due jobs outside the lock. FakeClock lets tests move time and wait for sleepers.
 */
#include "framework/util/cron/cron.h"

#include <cctype>
#include <ctime>
#include <optional>
#include <string>

#include "framework/util/humanize/duration.h"

namespace morra::cron {
namespace {

using errors::Error;
using errors::Result;
using std::chrono::seconds;
using std::chrono::system_clock;

// Local calendar arithmetic. A "civil" value is a local wall-clock reading
// counted in seconds as if it were UTC, so that stepping by fields is plain
// arithmetic (no zone rules); CivilToInstant maps it back to a real instant.

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Floors to whole seconds, so an instant half a second before the epoch gives -1, not 0.
int64_t ToSeconds(TimePoint t) {
  return FloorDiv(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
      1'000'000'000);
}
TimePoint FromSeconds(int64_t s) { return TimePoint(seconds(s)); }

bool LocalTm(int64_t instant, std::tm* tm) {
  time_t t = static_cast<time_t>(instant);
  return localtime_r(&t, tm) != nullptr;
}

// timegm reads the local fields as if they were UTC, giving the civil value; at UTC+2, instant 0
// gives 7200. If the conversion fails the instant is returned unchanged.
int64_t InstantToCivil(int64_t instant) {
  std::tm tm{};
  if (!LocalTm(instant, &tm)) return instant;
  return static_cast<int64_t>(timegm(&tm));
}

// tm_gmtoff is seconds east of UTC; a failed conversion counts as offset 0.
int64_t UtcOffsetAt(int64_t instant) {
  std::tm tm{};
  return LocalTm(instant, &tm) ? tm.tm_gmtoff : 0;
}

// The instant at which the local wall clock reads `civil`: its first
// occurrence when it occurs twice; the end of the gap when a forward change
// skipped it. Assumes at most one offset change within a day of it.
int64_t CivilToInstant(int64_t civil) {
  // The offsets a day before and a day after are those on either side of a single change; each
  // gives one candidate, and a reading that exists is reproduced by at least one of them, both
  // when it repeats.
  const int64_t a = civil - UtcOffsetAt(civil - 86400);
  const int64_t b = civil - UtcOffsetAt(civil + 86400);
  const bool a_ok = InstantToCivil(a) == civil;
  const bool b_ok = InstantToCivil(b) == civil;
  if (a_ok && b_ok) return std::min(a, b);
  if (a_ok) return a;
  if (b_ok) return b;
  // Skipped: the first instant whose reading is past `civil`.
  int64_t lo = std::min(a, b), hi = std::max(a, b);
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (InstantToCivil(mid) > civil) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// names is indexed from min, so month 1 ("JAN") is at index 0.
struct Bounds {
  int min, max;
  const char* const* names;  // index = value - min; null when the field has none
};

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr const char* kDayNames[] = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

constexpr Bounds kSeconds{0, 59, nullptr};
constexpr Bounds kMinutes{0, 59, nullptr};
constexpr Bounds kHours{0, 23, nullptr};
constexpr Bounds kDom{1, 31, nullptr};
constexpr Bounds kMonths{1, 12, kMonthNames};
constexpr Bounds kDow{0, 6, kDayNames};

// Bit v set means value v matches; 64 bits cover the largest value, 59.
struct Field {
  uint64_t bits = 0;
  // Only DayMatches reads the star flag.
  bool star = false;  // "*" or "?" without a step
  bool Has(int v) const { return (bits >> v) & 1u; }
};

// Empty pieces are kept: "1,,2" gives three parts and "" one empty part, so ParseField and
// ParseValue reject them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? pos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

Result<int> ParseValue(std::string_view text, const Bounds& b) {
  // Names are tried only for fields with a name table and text that starts with a letter; matching
  // ignores case, so "mon" gives 1.
  if (b.names != nullptr && !text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    std::string upper;
    for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (int v = b.min; v <= b.max; ++v) {
      if (upper == b.names[v - b.min]) return v;
    }
    return Error("unknown name \"" + std::string(text) + "\"");
  }
  // At most six digits keeps v within int; signs are refused, and range checks come later in
  // ParseField.
  if (text.empty() || text.size() > 6) return Error("invalid number \"" + std::string(text) + "\"");
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error("invalid number \"" + std::string(text) + "\"");
    v = v * 10 + (c - '0');
  }
  return v;
}

Result<Field> ParseField(std::string_view text, const Bounds& b) {
  Field f;
  if (text.empty()) return Error("empty field");
  for (std::string_view part : Split(text, ',')) {
    auto range_step = Split(part, '/');
    if (range_step.size() > 2) return Error("too many slashes in \"" + std::string(part) + "\"");
    auto low_high = Split(range_step[0], '-');
    if (low_high.size() > 2) return Error("too many hyphens in \"" + std::string(part) + "\"");
    int start, end;
    bool star = false;
    // "?" counts the same as "*"; a star in a range such as "*-5" is refused.
    if (low_high[0] == "*" || low_high[0] == "?") {
      if (low_high.size() != 1) return Error("invalid range \"" + std::string(part) + "\"");
      start = b.min;
      end = b.max;
      star = true;
    } else {
      auto lo = ParseValue(low_high[0], b);
      if (!lo) return lo.error();
      start = end = *lo;
      if (low_high.size() == 2) {
        auto hi = ParseValue(low_high[1], b);
        if (!hi) return hi.error();
        end = *hi;
      }
    }
    int step = 1;
    if (range_step.size() == 2) {
      // These bounds only switch name lookup off; the step's size is not limited here.
      auto s = ParseValue(range_step[1], Bounds{0, 0, nullptr});
      if (!s) return s.error();
      step = *s;
      if (step <= 0)
        return Error("step of range should be a positive number: " + std::string(part));
      if (low_high.size() == 1 && !star) end = b.max;  // "a/n": from a to the end
      if (step > 1) star = false;
    }
    if (start < b.min) {
      return Error("beginning of range (" + std::to_string(start) + ") below minimum (" +
                   std::to_string(b.min) + "): " + std::string(part));
    }
    if (end > b.max) {
      return Error("end of range (" + std::to_string(end) + ") above maximum (" +
                   std::to_string(b.max) + "): " + std::string(part));
    }
    if (start > end) {
      return Error("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                   std::to_string(end) + "): " + std::string(part));
    }
    // The range checks above keep every shift below 64; one star part makes the whole field a
    // star.
    for (int v = start; v <= end; v += step) f.bits |= uint64_t{1} << v;
    f.star = f.star || star;
  }
  return f;
}

class SpecSchedule : public Schedule {
 public:
  Field second, minute, hour, dom, month, dow;

  // Starts one second past t's reading so the result is strictly later; each mismatch jumps to the
  // start of the next month, day, hour or minute, which resets the smaller fields before the loop
  // tests again.
  TimePoint Next(TimePoint t) const override {
    const int64_t after = ToSeconds(t);
    int64_t civil = InstantToCivil(after) + 1;
    std::tm tm{};
    time_t c = static_cast<time_t>(civil);
    gmtime_r(&c, &tm);
    // Gives up five years on, by year number, returning the zero time point, as for "0 0 0 30 2
    // *", which never matches.
    const int year_limit = tm.tm_year + 5;
    for (;;) {
      c = static_cast<time_t>(civil);
      gmtime_r(&c, &tm);
      if (tm.tm_year > year_limit) return TimePoint{};
      if (!month.Has(tm.tm_mon + 1)) {
        // Civil takes a zero-based month, so passing tm_mon + 1 means the next month; after
        // December timegm rolls over to January of the next year.
        civil = Civil(tm.tm_year, tm.tm_mon + 1, 1);
        continue;
      }
      if (!DayMatches(tm)) {
        // Day overflow normalises too: January 32 becomes February 1.
        civil = Civil(tm.tm_year, tm.tm_mon, tm.tm_mday + 1);
        continue;
      }
      if (!hour.Has(tm.tm_hour)) {
        // Rounds up to the next whole hour; FloorMod keeps this right for negative civil values.
        // Example: 3725 (01:02:05) becomes 7200.
        civil = civil - FloorMod(civil, 3600) + 3600;
        continue;
      }
      if (!minute.Has(tm.tm_min)) {
        civil = civil - FloorMod(civil, 60) + 60;
        continue;
      }
      if (!second.Has(tm.tm_sec)) {
        civil += 1;
        continue;
      }
      // Matched. Readings repeated by a backward change map to instants
      // already passed; go on to the next reading in that case.
      const int64_t instant = CivilToInstant(civil);
      if (instant > after) return FromSeconds(instant);
      civil += 1;
    }
  }

 private:
  static int64_t FloorMod(int64_t a, int64_t b) { return a - FloorDiv(a, b) * b; }
  static int64_t Civil(int year, int mon, int mday) {
    std::tm tm{};
    tm.tm_year = year;
    tm.tm_mon = mon;
    tm.tm_mday = mday;
    return static_cast<int64_t>(timegm(&tm));  // normalises month and day overflow
  }
  // When either day field is a star both must match, the star one matching any day; otherwise
  // either suffices, so "0 0 0 1 * MON" fires on the first of each month and on every Monday.
  bool DayMatches(const std::tm& tm) const {
    bool dom_ok = dom.Has(tm.tm_mday);
    bool dow_ok = dow.Has(tm.tm_wday);
    if (dom.star || dow.star) return dom_ok && dow_ok;
    return dom_ok || dow_ok;
  }
};

class EverySchedule : public Schedule {
 public:
  explicit EverySchedule(seconds delay) : delay_(delay) {}
  // Truncates t to whole seconds before adding, so runs fall on second boundaries.
  TimePoint Next(TimePoint t) const override { return FromSeconds(ToSeconds(t)) + delay_; }

 private:
  seconds delay_;
};

Result<std::shared_ptr<const Schedule>> ParseFields(std::string_view spec) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  // Fields are split on runs of whitespace, so extra leading, trailing or repeated spaces are
  // accepted.
  while (i < spec.size()) {
    while (i < spec.size() && std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    size_t start = i;
    while (i < spec.size() && !std::isspace(static_cast<unsigned char>(spec[i]))) ++i;
    if (i > start) fields.push_back(spec.substr(start, i - start));
  }
  if (fields.size() != 6) {
    return Error("expected exactly 6 fields, found " + std::to_string(fields.size()) + ": " +
                 std::string(spec));
  }
  auto s = std::make_shared<SpecSchedule>();
  // Field order: second, minute, hour, day of month, month, day of week.
  const std::pair<Field*, const Bounds*> targets[] = {
      {&s->second, &kSeconds}, {&s->minute, &kMinutes}, {&s->hour, &kHours},
      {&s->dom, &kDom},        {&s->month, &kMonths},   {&s->dow, &kDow}};
  for (size_t k = 0; k < 6; ++k) {
    auto f = ParseField(fields[k], *targets[k].second);
    if (!f) return f.error().Wrap("failed to parse \"" + std::string(spec) + "\"");
    *targets[k].first = *f;
  }
  return std::shared_ptr<const Schedule>(std::move(s));
}

}  // namespace

Result<std::shared_ptr<const Schedule>> Parse(std::string_view spec) {
  std::string_view s = spec;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // Text without a leading '@', including empty text, is a field spec; empty text then fails the
  // six-field count.
  if (s.empty() || s[0] != '@') return ParseFields(s);
  static constexpr std::pair<std::string_view, std::string_view> kDescriptors[] = {
      {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
      {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"}};
  for (const auto& [name, fields] : kDescriptors) {
    if (s == name) return ParseFields(fields);
  }
  constexpr std::string_view kEvery = "@every ";
  if (s.substr(0, kEvery.size()) == kEvery) {
    std::string_view text = s.substr(kEvery.size());
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
      text.remove_prefix(1);
    auto d = humanize::ParseDuration(text);
    if (!d) return d.error().Wrap("failed to parse duration " + std::string(s));
    // Truncated to whole seconds and raised to at least one, so "@every 500ms" runs each second;
    // zero or negative durations are refused.
    auto delay = std::chrono::duration_cast<seconds>(*d);
    if (*d <= std::chrono::nanoseconds::zero()) {
      return Error("failed to parse duration " + std::string(s) + ": must be positive");
    }
    if (delay < seconds(1)) delay = seconds(1);
    return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(delay));
  }
  return Error("unrecognized descriptor: " + std::string(s));
}

// ---- clocks

namespace {
class RealClock : public Clock {
 public:
  TimePoint Now() override { return system_clock::now(); }
  bool SleepUntil(const sync::Context& ctx, TimePoint t) override {
    // Waits in steps of at most a minute so that a wall-clock step (time
    // synchronisation, suspend) is noticed soon after.
    for (;;) {
      auto now = system_clock::now();
      if (now >= t) return true;
      auto left = t - now;
      auto step =
          left < std::chrono::minutes(1) ? left : system_clock::duration(std::chrono::minutes(1));
      // A true result from WaitFor is taken as the context ending, so the sleep reports false.
      if (ctx.WaitFor(std::chrono::duration_cast<sync::Clock::duration>(step))) return false;
    }
  }
};
}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

TimePoint FakeClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(const sync::Context& ctx, TimePoint t) {
  // Wakes the wait when ctx ends; taking the mutex keeps the notify from slipping between the Done
  // test and the wait.
  auto registration = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  // Counting sleepers lets WaitForSleepers see that a sleep has begun, and this notify wakes it.
  ++sleepers_;
  cv_.notify_all();
  while (now_ < t && !ctx.Done()) cv_.wait(lock);
  --sleepers_;
  // True only when the clock reached t; a cancelled context gives false.
  return now_ >= t;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<system_clock::duration>(d);
  cv_.notify_all();
}

void FakeClock::Set(TimePoint t) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = t;
  cv_.notify_all();
}

void FakeClock::WaitForSleepers(int n) {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns once at least n callers are inside SleepUntil at the same time.
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

// ---- scheduler

Cron::Cron(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

Cron::~Cron() { Stop(); }

Result<EntryID> Cron::AddFunc(std::string_view spec, std::function<void()> job) {
  auto schedule = Parse(spec);
  if (!schedule) return schedule.error();
  std::lock_guard<std::mutex> lock(mu_);
  // IDs start at 1 and rise by one per add. The next time is set only while running, otherwise
  // Start sets it; a zero time point means not scheduled.
  Entry e{++last_id_, *schedule, std::move(job), TimePoint{}};
  if (running_) e.next = e.schedule->Next(clock_->Now());
  entries_.push_back(std::move(e));
  // Wakes the run loop so that it recomputes the earliest time with the new entry.
  WakeLocked();
  return last_id_;
}

void Cron::AddSchedule(std::shared_ptr<const cron::Schedule> schedule, std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry e{++last_id_, std::move(schedule), std::move(job), TimePoint{}};
  if (running_) e.next = e.schedule->Next(clock_->Now());
  entries_.push_back(std::move(e));
  WakeLocked();
}

void Cron::WakeLocked() {
  if (wake_) wake_();
}

void Cron::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  // A thread still being joined by Stop also refuses a new start.
  if (running_ || thread_.joinable()) return;
  running_ = true;
  auto [ctx, cancel] = sync::WithCancel(sync::Context::Background());
  stop_ = cancel;
  const auto now = clock_->Now();
  for (auto& e : entries_) e.next = e.schedule->Next(now);
  thread_ = std::thread([this, ctx = ctx] { Run(ctx); });
}

void Cron::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
    // The run loop's wake contexts derive from this one, so cancelling it ends the current sleep;
    // the lock is released before join because Run takes mu_.
    stop_();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  thread_ = std::thread();
  wake_ = nullptr;
}

void Cron::Run(sync::Context stop) {
  for (;;) {
    // With no scheduled entry, earliest stays at max and the sleep lasts until a wake or a stop.
    TimePoint earliest = TimePoint::max();
    std::optional<sync::Context> wake;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& e : entries_) {
        if (e.next != TimePoint{} && e.next < earliest) earliest = e.next;
      }
      // A fresh child context each round; wake_ cancels it to cut the sleep short after an entry
      // is added.
      auto [ctx, cancel] = sync::WithCancel(stop);
      wake = ctx;
      wake_ = cancel;
    }
    clock_->SleepUntil(*wake, earliest);
    // A wake that is not a stop still checks for due entries, and there may be none.
    if (stop.Done()) return;
    const auto now = clock_->Now();
    std::vector<std::function<void()>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& e : entries_) {
        if (e.next == TimePoint{} || e.next > now) continue;
        due.push_back(e.job);
        // The next time is computed from now, not from the missed one, so a job late by several
        // periods runs only once.
        e.next = e.schedule->Next(now);
      }
    }
    // Jobs run one after another on the scheduler thread without the lock, so a job may add
    // entries, and a long job delays the next round.
    for (auto& job : due) {
      try {
        job();
      } catch (...) {
        // A job must not throw; one that does is not allowed to end the scheduler.
      }
    }
  }
}

}  // namespace morra::cron
