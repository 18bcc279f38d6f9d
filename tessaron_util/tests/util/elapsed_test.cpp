/*
 * Checks that elapsed gives the time from a start to a given or current instant, and zero when the
 * start lies later.
 */
#include "tessaron/util/elapsed.hpp"

#include <gtest/gtest.h>

namespace tessaron::util {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(ElapsedTest, NeverNegative) {
  const Clock::time_point now = Clock::now();
  EXPECT_EQ(elapsed(now - seconds(5), now), seconds(5));
  EXPECT_EQ(elapsed(now, now), Clock::duration::zero());
  EXPECT_EQ(elapsed(now + seconds(5), now), Clock::duration::zero());
  // A start at the clock's lowest value must still give the exact difference.
  EXPECT_EQ(elapsed(Clock::time_point::min(), Clock::time_point::min() + seconds(1)), seconds(1));
  EXPECT_EQ(elapsed(Clock::now() + seconds(3600)), Clock::duration::zero());
  EXPECT_GE(elapsed(now), Clock::duration::zero());
}

}  // namespace
}  // namespace tessaron::util
