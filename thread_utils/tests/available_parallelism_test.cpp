/*
 * Compares the count from `available_parallelism` with the affinity mask, first as found and then
 * narrowed to one processor.
 */
#include "thread_utils/available_parallelism.hpp"

#include <sched.h>

#include <gtest/gtest.h>

namespace thread_utils {
namespace {

TEST(AvailableParallelismTest, FollowsTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(available_parallelism(), static_cast<std::size_t>(CPU_COUNT(&original)));

  // Pinned to one processor, the process has one.
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const std::size_t pinned = available_parallelism();
  // Put back before `pinned` is checked, so a wrong count cannot leave the thread pinned for later
  // tests.
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace thread_utils
