/*
 * Keeps a tree of cancellation states in which each derived context registers a callback on its
 * parent's state that cancels it, so one Cancel walks down the tree through those callbacks.
 * ContextState::Cancel marks a state done once, runs the callbacks it took out with the lock
 * released, and then removes its own callback from the parent. Unregister waits while a callback
 * it names is running on another thread. Deadlines go through one process-wide DeadlineTimer that
 * holds weak references, so a context dropped before its deadline is skipped. WithDeadline adds
 * the timer entry after the child is linked and checks done again afterwards.
 */
#include "framework/util/sync/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace morra::sync {
namespace detail {

// Shared state of one context and all its copies; every field is read and written under mu, and cv
// is notified whenever done, running_id or cancelling changes.
struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Clock::time_point> deadline;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Ids start at 1 so that 0 can mean "no registration", as in Registration and
  // parent_registration.
  uint64_t next_id = 1;
  // Callback ids taken out of `callbacks` and running right now.
  uint64_t running_id = 0;
  // True while Cancel is running the callbacks it took; cancelling_thread lets Unregister tell a
  // callback stopping itself from a stop on another thread.
  bool cancelling = false;
  std::thread::id cancelling_thread;
  // Link to the parent so the parent stops referring to us once we are done.
  std::shared_ptr<ContextState> parent;
  // Id of the child-cancelling callback kept in the parent's callbacks; 0 when there is none.
  uint64_t parent_registration = 0;
  // Key of this context's entry in the deadline timer, when it has one.
  std::optional<std::pair<Clock::time_point, uint64_t>> timer_key;

  void Cancel(const Error& err_value, const Error& cause_value);
  uint64_t Register(std::function<void()> fn, bool* already_done);
  bool Unregister(uint64_t id);
};

// One thread ends every context whose deadline passes. It is created on
// first use and lives for the rest of the process: a thread per deadline
// would cost a thread creation for every time-limited operation.
class DeadlineTimer {
 public:
  static DeadlineTimer& Instance() {
    // Allocated and never deleted, so the detached Loop thread, which uses this object, never
    // outlives it.
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed
    return *timer;
  }

  std::pair<Clock::time_point, uint64_t> Add(Clock::time_point t,
                                             std::weak_ptr<ContextState> state) {
    std::lock_guard<std::mutex> lock(mu_);
    // The serial number keeps keys unique when two contexts share a time point; Remove needs the
    // exact key.
    std::pair<Clock::time_point, uint64_t> key{t, next_id_++};
    // Only a new earliest entry can shorten the loop's wait, so only then is it woken; a later
    // entry is found on a later pass.
    bool earliest = timers_.empty() || t < timers_.begin()->first.first;
    timers_.emplace(key, std::move(state));
    if (earliest) cv_.notify_one();
    return key;
  }

  void Remove(const std::pair<Clock::time_point, uint64_t>& key) {
    std::lock_guard<std::mutex> lock(mu_);
    timers_.erase(key);
  }

 private:
  DeadlineTimer() {
    std::thread([this] { Loop(); }).detach();
  }

  // Sleeps until the earliest entry is due, takes every due entry out under the lock, then cancels
  // them with the lock released: Cancel calls Remove, which takes mu_, so cancelling under the
  // lock would deadlock.
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = timers_.begin()->first.first;
      if (Clock::now() < first) {
        // Returns early on a notify from Add or spuriously; the loop rechecks the front either
        // way.
        cv_.wait_until(lock, first);
        continue;
      }
      std::vector<std::weak_ptr<ContextState>> expired;
      auto now = Clock::now();
      while (!timers_.empty() && timers_.begin()->first.first <= now) {
        expired.push_back(std::move(timers_.begin()->second));
        timers_.erase(timers_.begin());
      }
      lock.unlock();
      for (auto& weak : expired) {
        // A context already destroyed leaves an expired weak_ptr and is skipped; one already
        // cancelled returns at once from Cancel.
        if (auto state = weak.lock()) state->Cancel(errors::DeadlineExceeded(), Error());
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<ContextState>> timers_;
  uint64_t next_id_ = 1;
};

// Only the first call sets done, err and cause and takes the callbacks; later calls return at
// once, so a deadline after a cancel changes nothing.
void ContextState::Cancel(const Error& err_value, const Error& cause_value) {
  std::map<uint64_t, std::function<void()>> to_run;
  std::shared_ptr<ContextState> parent_copy;
  uint64_t parent_id = 0;
  std::optional<std::pair<Clock::time_point, uint64_t>> timer;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (done) return;
    done = true;
    err = err_value;
    // With no cause the cause is the error itself: a plain cancel gives Cause() "context
    // canceled", while a cancel with Error("stopping") keeps Err() Canceled and makes Cause()
    // "stopping".
    cause = cause_value.ok() ? err_value : cause_value;
    // Emptying callbacks under the lock lets a concurrent Unregister see its id gone and know it
    // was taken; a later Register sees done and runs its function itself.
    to_run.swap(callbacks);
    cancelling = true;
    cancelling_thread = std::this_thread::get_id();
    parent_copy = std::move(parent);
    parent_id = parent_registration;
    timer = timer_key;
    timer_key.reset();
  }
  // Remove of a key that Loop has already erased does nothing.
  if (timer) DeadlineTimer::Instance().Remove(*timer);
  cv.notify_all();
  // Callbacks run in ascending id order and without mu, so they may cancel children, register or
  // stop registrations; running_id is published before each so Unregister can tell which have
  // returned.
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
  // When this Cancel was started by the parent's own callback it runs on the parent's cancelling
  // thread, so Unregister returns without waiting on itself.
  if (parent_copy && parent_id != 0) parent_copy->Unregister(parent_id);
}

// Returns 0 and sets *already_done once the context has ended; the caller must then run fn itself.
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

// True when the callback was still waiting and is now removed; false when Cancel had already taken
// it or the id is not there.
bool ContextState::Unregister(uint64_t id) {
  std::unique_lock<std::mutex> lock(mu);
  if (callbacks.erase(id) > 0) return true;
  // Already taken by a cancel: wait until it has finished running it, unless
  // we are that very thread (a callback stopping its own registration).
  if (cancelling && cancelling_thread != std::this_thread::get_id()) {
    // Callbacks run in ascending id order, so running_id passing id, or the run ending, means this
    // id's callback has returned. Example: with ids 2, 5 and 9 taken, Unregister(5) waits until
    // running_id is 9 or cancelling is false.
    cv.wait(lock, [&] { return !cancelling || running_id > id; });
  }
  return false;
}

}  // namespace detail

using detail::ContextState;
using detail::DeadlineTimer;

Registration::Registration(std::shared_ptr<ContextState> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

// The moved-from object keeps id_ 0, so its destructor's Stop does nothing.
Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Drops the registration this object held before taking over the other's.
    Stop();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Registration::~Registration() { Stop(); }

bool Registration::Stop() {
  // Default-built, moved-from and already stopped registrations all have id_ 0.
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
  // fn is passed by value, so Register gets a copy and fn stays usable for the already-done path.
  uint64_t id = state_->Register(fn, &already_done);
  if (already_done) {
    fn();
    // An empty Registration, whose Stop() returns false.
    return Registration();
  }
  return Registration(state_, id);
}

namespace {

// Builds a child state that inherits the parent's deadline and is cancelled, with the parent's err
// and cause, by a callback on the parent.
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
    // The parent ended before the registration: the child ends at once with the parent's error and
    // cause.
    child->Cancel(parent.Err(), parent.Cause());
  } else {
    std::lock_guard<std::mutex> lock(child->mu);
    // The link lets the child's Cancel remove this callback from the parent when the child ends
    // first.
    child->parent = parent.state();
    child->parent_registration = id;
  }
  return child;
}

}  // namespace

std::pair<Context, CancelCauseFunc> WithCancelCause(const Context& parent) {
  auto state = NewChild(parent);
  std::weak_ptr<ContextState> weak = state;
  // Holds the state weakly: a cancel function kept after every Context copy is gone does nothing.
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
    // Keeps the earlier deadline: with a parent at 20ms and t at 1h the child keeps 20ms, and
    // still gets its own timer entry at that time.
    if (!state->deadline || t < *state->deadline) state->deadline = t;
    t = *state->deadline;
    // A time already past ends the context here rather than through the timer.
    expired = Clock::now() >= t;
  }
  if (expired) {
    state->Cancel(errors::DeadlineExceeded(), Error());
  } else {
    auto key = DeadlineTimer::Instance().Add(t, state);
    bool done_meanwhile = false;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      // The parent may have cancelled the child after Add; that Cancel found no timer_key, so the
      // entry is removed here instead of stored.
      if (state->done)
        done_meanwhile = true;
      else
        state->timer_key = key;
    }
    if (done_meanwhile) DeadlineTimer::Instance().Remove(key);
  }
  return {ctx, [cancel_cause] { cancel_cause(Error()); }};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration d) {
  return WithDeadline(parent, Clock::now() + d);
}

// WaitFor returns Done(), so true here means the wait ended by timeout with the context not done.
bool Sleep(const Context& ctx, Clock::duration d) { return !ctx.WaitFor(d); }

}  // namespace morra::sync
