/*
 * Implements Signal as a mutex-guarded flag with a condition variable, and WaitGroup as one thread
 * per task whose ended flag lets Go join finished threads early. Wait joins the rest and returns
 * the first failure recorded under mu_.
 */
#include "framework/util/sync/sync.h"

#include <algorithm>
#include <exception>
#include <string>

namespace morra::sync {

void Signal::Fire() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Signal::Fired() const {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return fired_; });
}

bool Signal::WaitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [&] { return fired_; });
}

bool Signal::Wait(const Context& ctx) const {
  // Notifying under mu_ keeps the wake from falling between the loop's check of ctx.Done() and its
  // wait; wake is declared before lock, so it is stopped after the lock is released.
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  while (!fired_ && !ctx.Done()) cv_.wait(lock);
  return fired_;
}

WaitGroup::~WaitGroup() { Wait(); }

void WaitGroup::ReapEndedLocked() {
  auto ended =
      std::partition(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.ended->load(); });
  for (auto it = ended; it != tasks_.end(); ++it) it->thread.join();
  tasks_.erase(ended, tasks_.end());
}

void WaitGroup::Go(std::function<Error()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  ReapEndedLocked();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, ended, task = std::move(task)] {
    Error err;
    try {
      err = task();
    } catch (const std::exception& e) {
      err = Error(std::string("task failed: ") + e.what());
    } catch (...) {
      err = Error("task failed: unknown exception");
    }
    if (err) {
      std::lock_guard<std::mutex> lock(mu_);
      // Failures are kept in the order tasks end, not the order they were started.
      if (first_failure_.ok()) first_failure_ = err;
    }
    // Last touch of the group: after this the thread may be joined.
    ended->store(true);
  });
  tasks_.push_back(Task{std::move(thread), std::move(ended)});
}

size_t WaitGroup::Unjoined() {
  std::lock_guard<std::mutex> lock(mu_);
  return tasks_.size();
}

Error WaitGroup::Wait() {
  for (;;) {
    std::vector<Task> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (tasks_.empty()) return first_failure_;
      // Joins outside the lock because tasks may call Go on this group; the loop repeats until no
      // task was added meanwhile.
      batch.swap(tasks_);
    }
    for (auto& t : batch) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

}  // namespace morra::sync
