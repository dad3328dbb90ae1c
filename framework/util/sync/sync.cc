#include "framework/util/sync/sync.h"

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
  auto wake = ctx.AfterFunc([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  while (!fired_ && !ctx.Done()) cv_.wait(lock);
  return fired_;
}

WaitGroup::~WaitGroup() { Wait(); }

void WaitGroup::Go(std::function<Error()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  threads_.emplace_back([this, task = std::move(task)] {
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
      if (first_failure_.ok()) first_failure_ = err;
    }
  });
}

Error WaitGroup::Wait() {
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (threads_.empty()) return first_failure_;
      batch.swap(threads_);
    }
    for (auto& t : batch) {
      if (t.joinable()) t.join();
    }
  }
}

}  // namespace morra::sync
