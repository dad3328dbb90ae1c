#include "framework/util/sync/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace morra::sync {
namespace detail {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  // Callback ids taken out of `callbacks` and running right now.
  uint64_t running_id = 0;
  bool cancelling = false;
  std::thread::id cancelling_thread;
  // Link to the parent so the parent stops referring to us once we are done.
  std::shared_ptr<ContextState> parent;
  uint64_t parent_registration = 0;

  void Cancel(const Error& err_value, const Error& cause_value);
  uint64_t Register(std::function<void()> fn, bool* already_done);
  bool Unregister(uint64_t id);
};

void ContextState::Cancel(const Error& err_value, const Error& cause_value) {
  std::map<uint64_t, std::function<void()>> to_run;
  std::shared_ptr<ContextState> parent_copy;
  uint64_t parent_id = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    err = err_value;
    cause = cause_value.ok() ? err_value : cause_value;
    to_run.swap(callbacks);
    cancelling = true;
    cancelling_thread = std::this_thread::get_id();
    parent_copy = std::move(parent);
    parent_id = parent_registration;
  }
  cv.notify_all();
  for (auto& [id, fn] : to_run) {
    {
      std::lock_guard<std::mutex> lock(mu);
      running_id = id;
    }
    cv.notify_all();
    fn();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    running_id = 0;
    cancelling = false;
  }
  cv.notify_all();
  if (parent_copy && parent_id != 0) parent_copy->Unregister(parent_id);
}

uint64_t ContextState::Register(std::function<void()> fn, bool* already_done) {
  std::lock_guard<std::mutex> lock(mu);
  if (done) {
    *already_done = true;
    return 0;
  }
  *already_done = false;
  uint64_t id = next_id++;
  callbacks.emplace(id, std::move(fn));
  return id;
}

bool ContextState::Unregister(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu);
  if (callbacks.erase(id) > 0) return true;
  // Already taken by a cancel: wait until it has finished running it, unless
  // we are that very thread (a callback stopping its own registration).
  if (cancelling && cancelling_thread != std::this_thread::get_id()) {
    cv.wait(lock, [&] { return !cancelling || running_id > id; });
  }
  return false;
}

}  // namespace detail

using detail::ContextState;

Registration::Registration(std::shared_ptr<ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Stop(); }

bool Registration::Stop() {
  if (!state_ || id_ == 0) return false;
  bool removed = state_->Unregister(id_);
  id_ = 0;
  state_.reset();
  return removed;
}

Context Context::Background() {
  // Each call gives a fresh root; a root is never cancelled, so nothing about
  // it is shared state.
  return Context(std::make_shared<ContextState>());
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

Error Context::Cause() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->cause;
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->done; });
}

bool Context::WaitFor(Clock::duration d) const { return WaitUntil(Clock::now() + d); }

bool Context::WaitUntil(Clock::time_point t) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_until(lock, t, [&] { return state_->done; });
}

Registration Context::AfterFunc(std::function<void()> fn) const {
  bool already_done = false;
  uint64_t id = state_->Register(fn, &already_done);
  if (already_done) {
    fn();
    return Registration();
  }
  return Registration(state_, id);
}

namespace {

std::shared_ptr<ContextState> NewChild(const Context& parent) {
  auto child = std::make_shared<ContextState>();
  {
    std::lock_guard<std::mutex> lock(parent.state()->mu);
    child->deadline = parent.state()->deadline;
  }
  std::weak_ptr<ContextState> weak = child;
  bool already_done = false;
  uint64_t id = parent.state()->Register(
      [weak, p = parent.state().get()] {
        if (auto c = weak.lock()) {
          Error err, cause;
          {
            std::lock_guard<std::mutex> lock(p->mu);
            err = p->err;
            cause = p->cause;
          }
          c->Cancel(err, cause);
        }
      },
      &already_done);
  if (already_done) {
    child->Cancel(parent.Err(), parent.Cause());
  } else {
    std::lock_guard<std::mutex> lock(child->mu);
    child->parent = parent.state();
    child->parent_registration = id;
  }
  return child;
}

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = NewChild(parent);
  std::weak_ptr<ContextState> weak = state;
  CancelCauseFunc cancel = [weak](Error cause) {
    if (auto s = weak.lock()) s->Cancel(errors::Canceled(), cause);
  };
  return {Context(std::move(state)), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto [ctx, cancel_cause] = WithCancelCause(parent);
  return {ctx, [cancel_cause] { cancel_cause(Error()); }};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point t) {
  auto [ctx, cancel_cause] = WithCancelCause(parent);
  auto state = ctx.state_;
  bool expired = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (!state->deadline || t < *state->deadline) state->deadline = t;
    t = *state->deadline;
    expired = Clock::now() >= t;
  }
  if (expired) {
    state->Cancel(errors::DeadlineExceeded(), Error());
  } else {
    // One short-lived timer thread per deadline: it ends as soon as the
    // context is done, whichever way that happens.
    std::thread([state, t] {
      std::unique_lock<std::mutex> lock(state->mu);
      bool done = state->cv.wait_until(lock, t, [&] { return state->done; });
      lock.unlock();
      if (!done) state->Cancel(errors::DeadlineExceeded(), Error());
    }).detach();
  }
  return {ctx, [cancel_cause] { cancel_cause(Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

bool Sleep(const Context& ctx, Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace morra::sync
