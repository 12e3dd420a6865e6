/*
 * Lowers the process's own soft limit to 256 so that there is something to raise, then checks both
 * the returned limit and the one in force, and puts the saved limit back.
 */
#include "base/descriptor_limit.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

namespace pelm::limits {
namespace {

TEST(DescriptorLimitTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // With a hard limit of 256 or less, 256 would leave nothing to raise.
  if (saved.rlim_max == RLIM_INFINITY || saved.rlim_max <= 256) {
    GTEST_SKIP() << "needs a finite hard limit above 256";
  }
  rlimit lowered = saved;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_descriptor_limit(), saved.rlim_max);
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  // Already there: unchanged.
  EXPECT_EQ(raise_descriptor_limit(), saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace pelm::limits
