/*
 * Each Inc call adds to one 64-bit counter under mu_. Snapshot copies all five under the same lock
 * before reading the three atomics, so the 64-bit values in a snapshot belong to one moment.
 * ToValue turns a snapshot into a nested record.
 */
#include "framework/entry/state.h"

namespace morra::entry {

void State::IncRequest(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_.Request.Total += n;
}

void State::IncRequestProcessed(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_.Request.Processed += n;
}

void State::IncRequestDiscarded(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_.Request.Discarded += n;
}

void State::IncTrafficIn(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_.Traffic.In += n;
}

void State::IncTrafficOut(int64_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  counters_.Traffic.Out += n;
}

StateSnapshot State::Snapshot() const {
  std::lock_guard<std::mutex> lock(mu_);
  StateSnapshot s = counters_;
  // The atomics are read after the copy and without the lock, so they may be slightly newer than
  // the 64-bit counters.
  s.Accepting = Accepting.load();
  s.Processing = Processing.load();
  s.Concurrency = Concurrency.load();
  return s;
}

value::Value ToValue(const StateSnapshot& s) {
  // The request and traffic records are built first and then added as values of the outer record.
  value::Value request = value::RecordBuilder()
                             .Add("Total", "total", s.Request.Total)
                             .Add("Processed", "processed", s.Request.Processed)
                             .Add("Discarded", "discarded", s.Request.Discarded)
                             .Build();
  value::Value traffic =
      value::RecordBuilder().Add("In", "in", s.Traffic.In).Add("Out", "out", s.Traffic.Out).Build();
  return value::RecordBuilder()
      .Add("Accepting", "accepting", s.Accepting)
      .Add("Processing", "processing", s.Processing)
      .Add("Concurrency", "concurrency", s.Concurrency)
      .Add("Request", "request", request)
      .Add("Traffic", "traffic", traffic)
      .Build();
}

}  // namespace morra::entry
