/*
 * Checks HostName against gethostname, and checks that NumCPU keeps the affinity count from its
 * first call.
 */
#include "framework/util/sys/sys.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

namespace morra::sys {
namespace {

TEST(SysTest, HostNameMatchesKernel) {
  char expected[256] = {};
  ASSERT_EQ(gethostname(expected, sizeof(expected) - 1), 0);
  EXPECT_EQ(HostName(), expected);
}

TEST(SysTest, NumCPUFollowsAffinityMaskOfStartAndIsCached) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(NumCPU(), CPU_COUNT(&set));

  // Narrow the mask to one processor: the count taken at first use stays.
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) {
      first = i;
      break;
    }
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  // A fresh count would now be 1; the original mask is restored afterwards so later tests run on
  // the full set.
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(NumCPU(), CPU_COUNT(&set));
  ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
}

}  // namespace
}  // namespace morra::sys
