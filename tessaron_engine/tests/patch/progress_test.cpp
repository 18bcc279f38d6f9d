/*
 * Checks how a Progress resets, how it starts and how it prints, by comparing whole values and the
 * exact text.
 */
#include "tessaron/patch/progress.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace tessaron::patch {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ProgressTest, ResetClearsEveryCounterButTotal) {
  struct Case {
    Progress before;
    Progress after;
  };
  // The braces are in the order the debug text shows: disk, network, reader, progress, total. Only
  // the last survives the reset, at 0 and at the largest value as well.
  const Case cases[] = {
      {{5, 6, 7, 8, 9}, {0, 0, 0, 0, 9}},
      {{kMax, kMax, kMax, kMax, kMax}, {0, 0, 0, 0, kMax}},
      {{1, 2, 3, 4, 0}, {0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Progress p = c.before;
    p.reset_progress();
    EXPECT_EQ(p, c.after) << debug_string(c.before);
  }
}

TEST(ProgressTest, DefaultIsAllZero) { EXPECT_EQ(Progress{}, (Progress{0, 0, 0, 0, 0})); }

TEST(ProgressTest, DebugTextNamesEveryCounterInOrder) {
  EXPECT_EQ(debug_string(Progress{1, 2, 3, 4, kMax}),
            "Progress { disk_progress: 1, network_progress: 2, reader_progress: 3, progress: 4, "
            "total: 18446744073709551615 }");
}

}  // namespace
}  // namespace tessaron::patch
