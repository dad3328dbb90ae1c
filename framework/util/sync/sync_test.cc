/*
 * Exercises contexts, Queue, WaitGroup, OnceFlag and Signal, many with real threads and short
 * sleeps, so several checks depend on timing: the deadline tests compare the clock with the
 * deadline, and the pile-up test counts threads left after 2ms gaps.
 */
#include "framework/util/sync/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace morra::sync {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancellingAParentCancelsEveryDescendantWithItsCause) {
  auto [root, cancel_root] = WithCancelCause(Context::Background());
  auto [child, cancel_child] = WithCancel(root);
  // The grandchild also has a timer, but the root's cancel reaches it first, so it reports
  // Canceled rather than DeadlineExceeded.
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  EXPECT_FALSE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().ok());

  cancel_root(Error("stopping"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(grandchild.Err().message(), "context canceled");
  // The root's cause is handed down through each child's callback, while Err() stays "context
  // canceled".
  EXPECT_EQ(grandchild.Cause().message(), "stopping");
  EXPECT_EQ(root.Cause().message(), "stopping");
}

TEST(ContextTest, CancellingAChildLeavesTheParentRunning) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  // A plain cancel has no cause, so Cause() falls back to Err().
  EXPECT_EQ(child.Cause().message(), "context canceled");
  cancel_parent();
}

TEST(ContextTest, DeadlineEndsTheContextAndWakesWaiters) {
  auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ctx.Wait();
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(ctx.Err().Is(errors::Kind::kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();  // after the deadline: changes nothing
  EXPECT_TRUE(ctx.Err().Is(errors::Kind::kDeadlineExceeded));
}

TEST(ContextTest, ManyDeadlinesEachEndNoEarlierThanTheirOwn) {
  struct Timed {
    Clock::time_point deadline;
    Context ctx;
    CancelFunc cancel;
  };
  std::vector<Timed> all;
  // Deadlines are made latest first, from 80ms down to 2ms, so each Add is a new earliest entry
  // and wakes the timer loop.
  for (int i = 40; i > 0; --i) {
    auto deadline = Clock::now() + std::chrono::milliseconds(i * 2);
    auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
    all.push_back({deadline, ctx, cancel});
  }
  // Index 5 has i = 35, a 70ms deadline; the 1h slack below skips the time check for it.
  all[5].cancel();  // cancelled early: no deadline failure later
  for (auto& t : all) {
    t.ctx.Wait();
    EXPECT_GE(Clock::now(), t.deadline - (&t == &all[5] ? 1h : 0h));
  }
  EXPECT_TRUE(all[5].ctx.Err().Is(errors::Kind::kCanceled));
  for (size_t i = 0; i < all.size(); ++i) {
    if (i != 5) {
      EXPECT_TRUE(all[i].ctx.Err().Is(errors::Kind::kDeadlineExceeded)) << i;
    }
  }
}

TEST(ContextTest, ChildDeadlineNeverOutlivesTheParents) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 20ms);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  ASSERT_TRUE(child.Deadline().has_value());
  // A 1h request under a 20ms parent keeps the parent's deadline, and the child's own timer ends
  // it as DeadlineExceeded.
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_TRUE(child.WaitFor(2s));
  EXPECT_TRUE(child.Err().Is(errors::Kind::kDeadlineExceeded));
}

TEST(ContextTest, DerivingFromADoneContextGivesADoneContext) {
  auto [parent, cancel] = WithCancelCause(Context::Background());
  cancel(Error("gone"));
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_EQ(child.Cause().message(), "gone");
}

TEST(ContextTest, AfterFuncRunsOnCancelOrAtOnceWhenAlreadyDone) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> runs{0};
  auto reg = ctx.AfterFunc([&] { ++runs; });
  auto stopped = ctx.AfterFunc([&] { runs += 100; });
  // Stopped before any cancel, so the +100 callback never runs; the second cancel() runs nothing,
  // leaving runs at 1.
  EXPECT_TRUE(stopped.Stop());
  cancel();
  cancel();
  EXPECT_EQ(runs.load(), 1);
  auto late = ctx.AfterFunc([&] { ++runs; });
  EXPECT_EQ(runs.load(), 2);
  // reg already ran during cancel, so Stop has nothing to remove and returns false.
  EXPECT_FALSE(reg.Stop());
}

TEST(ContextTest, StoppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.AfterFunc([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  // Cancelling on another thread makes Stop on this thread wait out the 50ms callback rather than
  // return early.
  std::thread canceller([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  reg.Stop();
  EXPECT_TRUE(finished.load());
  canceller.join();
}

TEST(ContextTest, ManyThreadsCancellingAndDerivingConcurrently) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, r = root] {
      for (int i = 0; i < 200; ++i) {
        auto [c, cancel] = WithCancel(r);
        // Odd iterations cancel their child; even ones drop it uncancelled, and its callback stays
        // on the root until the root is cancelled.
        if (i % 2) cancel();
      }
      auto [c, cancel] = WithCancel(r);
      // Each thread returns only when cancel_root reaches this child through the root's callbacks.
      c.Wait();
      ++done;
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel_root();
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 8);
}

TEST(QueueTest, KeepsOrderAndCapacity) {
  Queue<int> q(3);
  auto ctx = Context::Background();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q.Put(ctx, i).ok());
  EXPECT_FALSE(q.TryPut(3));
  EXPECT_EQ(q.Size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*q.Take(ctx), i);
  int out = -1;
  EXPECT_FALSE(q.TryTake(&out));
}

TEST(QueueTest, WaitsGiveUpWhenTheContextEnds) {
  Queue<std::string> q(1);
  auto [ctx, cancel] = WithCancelCause(Context::Background());
  ASSERT_TRUE(q.Put(ctx, "a").ok());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c(Error("bye"));
  });
  // The queue holds one item, so this Put waits for the cancel 30ms later; the cause "bye" does
  // not change the kind of Err().
  Error err = q.Put(ctx, "b");  // full: waits until cancelled
  t.join();
  EXPECT_TRUE(err.Is(errors::Kind::kCanceled));
  EXPECT_EQ(*q.Take(Context::Background()), "a");
  // ctx is done and the queue empty, so Take returns the context's error instead of waiting.
  auto taken = q.Take(ctx);  // empty and cancelled
  EXPECT_FALSE(taken.ok());
  EXPECT_TRUE(taken.error().Is(errors::Kind::kCanceled));
}

TEST(QueueTest, CloseWakesWaitersAndKeepsQueuedItems) {
  Queue<int> q(2);
  auto ctx = Context::Background();
  ASSERT_TRUE(q.Put(ctx, 7).ok());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    q.Close();
  });
  EXPECT_EQ(*q.Take(ctx), 7);
  // Blocks on the empty queue until Close 20ms later.
  auto r = q.Take(ctx);
  t.join();
  EXPECT_TRUE(r.error().Is(errors::Kind::kClosed));
  EXPECT_TRUE(q.Put(ctx, 1).Is(errors::Kind::kClosed));
}

TEST(QueueTest, ProducersAndConsumersHandEveryItemOverOnce) {
  Queue<int> q(10);
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kPerProducer = 2000;
  std::atomic<long> sum{0};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < 3; ++p) {
    threads.emplace_back([&, c = ctx] {
      // Capacity 10 against 6000 items makes producers and consumers block and wake each other
      // many times.
      for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(q.Put(c, i).ok());
    });
  }
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, c = ctx] {
      for (;;) {
        auto r = q.Take(c);
        if (!r.ok()) return;
        sum += *r;
        ++count;
      }
    });
  }
  while (count.load() < 3 * kPerProducer) std::this_thread::sleep_for(1ms);
  // By now the consumers are blocked in Take on an empty queue; cancelling is what makes them
  // return.
  cancel();
  for (auto& t : threads) t.join();
  // Each producer puts 1..2000, so the sum is 3 × 2000 × 2001 / 2 = 6,003,000 when every item was
  // taken exactly once.
  EXPECT_EQ(sum.load(), 3L * kPerProducer * (kPerProducer + 1) / 2);
}

TEST(WaitGroupTest, WaitReturnsTheFirstFailureAfterEveryTaskEnded) {
  WaitGroup wg;
  std::atomic<int> finished{0};
  wg.Go([&] {
    std::this_thread::sleep_for(30ms);
    ++finished;
    return Error();
  });
  wg.Go([&] {
    ++finished;
    return Error("first");
  });
  wg.Go([&]() -> Error {
    std::this_thread::sleep_for(10ms);
    ++finished;
    throw std::runtime_error("boom");
  });
  Error err = wg.Wait();
  EXPECT_EQ(finished.load(), 3);
  // The task returning "first" ends at once, before the 10ms throwing task, so its failure is the
  // one kept.
  EXPECT_EQ(err.message(), "first");
}

TEST(WaitGroupTest, AnEscapingExceptionIsAFailure) {
  WaitGroup wg;
  wg.Go([]() -> Error { throw std::runtime_error("boom"); });
  // Go prefixes the exception's what() with "task failed: ".
  EXPECT_EQ(wg.Wait().message(), "task failed: boom");
}

TEST(WaitGroupTest, EndedTasksDoNotPileUpInALongLivedGroup) {
  WaitGroup wg;
  for (int i = 0; i < 50; ++i) {
    wg.Go([] { return Error(); });
    // The 2ms pause lets each empty task end before the next Go, which joins it.
    std::this_thread::sleep_for(2ms);
  }
  // Each Go joins the tasks that ended before it; only the last few may remain.
  EXPECT_LE(wg.Unjoined(), 3u);
  EXPECT_TRUE(wg.Wait().ok());
  // Wait joins every remaining thread, leaving none unjoined.
  EXPECT_EQ(wg.Unjoined(), 0u);
}

TEST(OnceFlagTest, ExactlyOneOfManyRacingCallersWins) {
  OnceFlag flag;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      // The compare-and-set in TrySet succeeds for one thread only.
      if (flag.TrySet()) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(flag.IsSet());
}

TEST(SignalTest, EveryWaiterSeesTheSignalAndContextsEndTheWait) {
  Signal s;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  // Never fired, so this waits out the 20ms timeout and returns false.
  EXPECT_FALSE(s.Wait(ctx));
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      s.Wait();
      ++woke;
    });
  }
  s.Fire();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 4);
  // A fired signal answers even a zero wait with true.
  EXPECT_TRUE(s.WaitFor(0ms));
}

}  // namespace
}  // namespace morra::sync
