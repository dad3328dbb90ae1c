#include "framework/util/sys/signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

namespace morra::sys {
namespace {

using namespace std::chrono_literals;

class SignalTest : public ::testing::Test {
 protected:
  // Blocked before any test thread exists, so no thread takes them by default.
  static void SetUpTestSuite() { BlockSignals({SIGUSR1, SIGUSR2}); }
};

int takeWithin(sync::Queue<int>& q, std::chrono::milliseconds d) {
  auto [ctx, cancel] = sync::WithTimeout(sync::Context::Background(), d);
  auto got = q.Take(ctx);
  cancel();
  return got.ok() ? *got : 0;
}

TEST_F(SignalTest, DeliversToEachSubscriberOfThatSignalAndDropsWhenFull) {
  auto usr1 = std::make_shared<sync::Queue<int>>(1);
  auto both = std::make_shared<sync::Queue<int>>(4);
  Notify(usr1, {SIGUSR1});
  Notify(both, {SIGUSR1, SIGUSR2});

  ASSERT_EQ(kill(getpid(), SIGUSR2), 0);
  EXPECT_EQ(takeWithin(*both, 2s), SIGUSR2);
  EXPECT_EQ(takeWithin(*usr1, 100ms), 0);  // not subscribed to SIGUSR2

  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_EQ(takeWithin(*both, 2s), SIGUSR1);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  EXPECT_EQ(takeWithin(*both, 2s), SIGUSR1);
  // The queue of capacity 1 kept the first and dropped the second.
  EXPECT_EQ(usr1->Size(), 1u);
  EXPECT_EQ(takeWithin(*usr1, 100ms), SIGUSR1);
  EXPECT_EQ(takeWithin(*usr1, 100ms), 0);
}

}  // namespace
}  // namespace morra::sys
