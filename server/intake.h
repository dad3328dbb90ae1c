// A bounded hand-over queue between one poller and its workers that can
// give back, in order, whatever has not been taken up when the service stops.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"
#include "framework/util/sync/sync.h"

namespace morra::server {

// Elements taken from one Redis list on their way to the workers: the
// bounded queue plus what must go back to the list on a stop. Each element
// carries its arrival number so that what goes back keeps its order.
template <class T>
class Intake {
 public:
  struct Pending {
    uint64_t seq = 0;
    T item;
  };

  explicit Intake(size_t capacity) : queue(capacity) {}

  // Closes the queue once ctx ends, which wakes a poller waiting for room
  // and the workers waiting for an element. (The queue is not given ctx
  // itself: a wait that ends just as its context is cancelled can deadlock
  // in the queue's wake-up.)
  void CloseWhenDone(const sync::Context& ctx);
  // The poller's side: waits for room; once the queue is closed the element
  // is kept as the one in hand and the failure returned.
  errors::Error Put(T item);
  // The worker's side: an element, or ctx's failure once ctx (the context
  // given to CloseWhenDone) has ended. An element that comes out just as ctx
  // ends is kept for the push-back instead of being returned.
  errors::Result<T> Take(const sync::Context& ctx);
  // Everything not taken up, in arrival order. Only once pollers and
  // workers have ended.
  std::vector<T> Unprocessed();

  sync::Queue<Pending> queue;

 private:
  sync::Registration closer_;
  uint64_t next_seq_ = 0;  // the poller's only
  std::mutex mu_;          // guards kept_ (the poller and the workers add to it)
  std::vector<Pending> kept_;
};

template <class T>
void Intake<T>::CloseWhenDone(const sync::Context& ctx) {
  closer_ = ctx.AfterFunc([this] { queue.Close(); });
}

template <class T>
errors::Error Intake<T>::Put(T item) {
  Pending pending{next_seq_++, std::move(item)};
  auto err = queue.Put(sync::Context::Background(), pending);
  if (err) {
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back(std::move(pending));
  }
  return err;
}

template <class T>
errors::Result<T> Intake<T>::Take(const sync::Context& ctx) {
  auto taken = queue.Take(sync::Context::Background());
  if (!taken.ok()) return ctx.Done() ? ctx.Err() : taken.error();
  if (ctx.Done()) {
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back(std::move(*taken));
    return ctx.Err();
  }
  return std::move(taken->item);
}

template <class T>
std::vector<T> Intake<T>::Unprocessed() {
  std::vector<Pending> all;
  {
    std::lock_guard<std::mutex> lock(mu_);
    all = std::move(kept_);
    kept_.clear();
  }
  for (auto& p : queue.Drain()) all.push_back(std::move(p));
  std::sort(all.begin(), all.end(),
            [](const Pending& a, const Pending& b) { return a.seq < b.seq; });
  std::vector<T> out;
  out.reserve(all.size());
  for (auto& p : all) out.push_back(std::move(p.item));
  return out;
}

}  // namespace morra::server
