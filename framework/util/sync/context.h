// Cancellable contexts: a tree of cancellation scopes with an optional
// deadline and a cause. Cancelling a context cancels every context derived
// from it. A Context is a cheap handle (shared ownership of its state) and is
// safe to use from any number of threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "framework/util/errors/errors.h"

namespace morra::sync {

using Clock = std::chrono::steady_clock;
using errors::Error;

namespace detail {
struct ContextState;
}

class Context;

// Cancels the context it was made for; later calls do nothing. Safe to copy
// and to call from any thread.
using CancelFunc = std::function<void()>;
// Cancels with a cause: Err() then reports "context canceled" and Cause()
// the given failure (or "context canceled" when the cause is none).
using CancelCauseFunc = std::function<void(Error cause)>;

// Undoes an AfterFunc registration when destroyed or on Stop(). Stop() waits
// for the callback if it is running at that moment on another thread, so the
// callback never outlives what it captured. Must not be stopped from inside
// its own callback, nor while holding a lock that the callback takes.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<detail::ContextState> state, uint64_t id);
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  // Returns true when the callback was removed before it ran.
  bool Stop();

 private:
  std::shared_ptr<detail::ContextState> state_;
  uint64_t id_ = 0;
};

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  // Done: the context was cancelled or its deadline passed.
  bool Done() const;
  // None while not done; else Canceled() or DeadlineExceeded().
  Error Err() const;
  // The cause given to the cancel; Err() when none was given; none while not done.
  Error Cause() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done.
  void Wait() const;
  // Blocks until done or the time passes; returns Done().
  bool WaitFor(Clock::duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // Runs fn once on the thread that cancels the context (at once, on this
  // thread, if it is already done). fn must not block for long.
  [[nodiscard]] Registration AfterFunc(std::function<void()> fn) const;

  const std::shared_ptr<detail::ContextState>& state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  friend std::pair<Context, CancelCauseFunc> WithCancelCause(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  std::shared_ptr<detail::ContextState> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent);
// The earlier of the parent's deadline and t applies.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d);

// Sleeps for d; returns false (early) when ctx is done first.
bool Sleep(const Context& ctx, Clock::duration d);

}  // namespace morra::sync
