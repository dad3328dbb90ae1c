// The gateway's counters: requests and traffic, reported by the run-state
// and health endpoints.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "framework/util/value/value.h"

namespace morra::entry {

// One consistent reading of a State.
struct StateSnapshot {
  int32_t Accepting = 0;
  int32_t Processing = 0;
  int32_t Concurrency = 0;
  struct {
    int64_t Total = 0;
    int64_t Processed = 0;
    int64_t Discarded = 0;
  } Request;
  struct {
    int64_t In = 0;
    int64_t Out = 0;
  } Traffic;
};

// The counters. The three 32-bit ones change with atomic operations; the
// five 64-bit ones only through the Inc operations, under the state's lock.
// Safe for use from any thread.
class State {
 public:
  // 1 while the accept task runs.
  std::atomic<int32_t> Accepting{0};
  // Set to 1 when a worker starts, to 0 when a worker ends.
  std::atomic<int32_t> Processing{0};
  // Connections taken up by a worker and not yet closed.
  std::atomic<int32_t> Concurrency{0};

  void IncRequest(int64_t n);
  void IncRequestProcessed(int64_t n);
  void IncRequestDiscarded(int64_t n);
  void IncTrafficIn(int64_t n);
  void IncTrafficOut(int64_t n);

  // All eight counters read together: the 64-bit ones under the lock.
  StateSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;  // the counter lock; never held together with another lock
  StateSnapshot counters_;
};

// The JSON form: {"accepting","processing","concurrency",
// "request":{"total","processed","discarded"},"traffic":{"in","out"}}.
value::Value ToValue(const StateSnapshot& s);

}  // namespace morra::entry
