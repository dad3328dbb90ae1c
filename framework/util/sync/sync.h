// Task primitives besides contexts: a bounded queue that can be waited on
// together with a context, a wait group that hands back the first failure of
// its tasks, a once-only flag and a one-shot signal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/util/errors/errors.h"
#include "framework/util/sync/context.h"

namespace morra::sync {

// A once-only flag: the first TrySet() changes it from 0 to 1 with an atomic
// compare-and-set and returns true; every later call returns false at once.
class OnceFlag {
 public:
  bool TrySet() {
    uint32_t expected = 0;
    return flag_.compare_exchange_strong(expected, 1);
  }
  bool IsSet() const { return flag_.load() != 0; }

 private:
  std::atomic<uint32_t> flag_{0};
};

// A one-shot signal: Fire() once, and every waiter, past or future, sees it.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  void Wait() const;
  // Returns Fired() after waiting at most d.
  bool WaitFor(Clock::duration d) const;
  // Waits for the signal or for ctx; returns Fired().
  bool Wait(const Context& ctx) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

// A FIFO queue of fixed capacity. Put waits for room and Take for an item,
// each giving up when the context is done (returning its Err()) or the queue
// is closed (kClosed). Items put before Close() can still be taken.
template <class T>
class Queue {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  size_t capacity() const { return capacity_; }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  Error Put(const Context& ctx, T item) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (closed_) return Error("queue closed", errors::Kind::kClosed);
      if (items_.size() < capacity_) return PushLocked(std::move(item), lock);
    }
    // The registration must outlive the lock below: stopping it waits for a
    // running Wake(), which takes the same lock.
    auto wake = ctx.AfterFunc([this] { Wake(); });
    std::unique_lock<std::mutex> lock(mu_);
    while (!closed_ && items_.size() >= capacity_) {
      if (ctx.Done()) return ctx.Err();
      not_full_.wait(lock);
    }
    if (closed_) return Error("queue closed", errors::Kind::kClosed);
    return PushLocked(std::move(item), lock);
  }

  // Puts without waiting; false when full or closed.
  bool TryPut(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(item), lock);
    return true;
  }

  errors::Result<T> Take(const Context& ctx) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (!items_.empty()) return PopLocked(lock);
      if (closed_) return Error("queue closed", errors::Kind::kClosed);
    }
    auto wake = ctx.AfterFunc([this] { Wake(); });  // outlives the lock, as in Put
    std::unique_lock<std::mutex> lock(mu_);
    while (items_.empty() && !closed_) {
      if (ctx.Done()) return ctx.Err();
      not_empty_.wait(lock);
    }
    if (items_.empty()) return Error("queue closed", errors::Kind::kClosed);
    return PopLocked(lock);
  }

  // Takes without waiting; false when empty.
  bool TryTake(T* out) {
    std::unique_lock<std::mutex> lock(mu_);
    if (items_.empty()) return false;
    *out = PopLocked(lock).value();
    return true;
  }

  // Removes and returns everything queued now, oldest first.
  std::vector<T> Drain() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<T> out;
    out.reserve(items_.size());
    for (auto& item : items_) out.push_back(std::move(item));
    items_.clear();
    not_full_.notify_all();
    return out;
  }

  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  Error PushLocked(T item, std::unique_lock<std::mutex>& lock) {
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
    return Error();
  }
  errors::Result<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }
  void Wake() {
    std::lock_guard<std::mutex> lock(mu_);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Runs tasks on their own threads and waits for them. A task ends with a
// failure or none (an escaping exception counts as a failure with its
// message); Wait() joins every task started so far and returns the first
// failure any of them ended with. Threads of tasks that have ended are
// joined by the next Go(), so a long-lived group holds no dead threads.
class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;
  ~WaitGroup();

  void Go(std::function<Error()> task);
  Error Wait();
  // Threads started and not yet joined (running, or ended since the last Go).
  size_t Unjoined();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Joins the threads of tasks that have ended. REQUIRES: mu_ held.
  void ReapEndedLocked();

  std::mutex mu_;
  std::vector<Task> tasks_;
  Error first_failure_;
};

}  // namespace morra::sync
