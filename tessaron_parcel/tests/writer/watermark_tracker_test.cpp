/*
 * Drives a byte counter with two watermarks through sequences of additions and removals and checks
 * what each step reports. The counter remembers its state between steps: reaching the high mark
 * reports once and pauses the reader, and only falling below the low mark ends the pause and makes
 * a new high report possible. Every case starts with a new tracker, so no bytes or pause carry
 * over.
 */
#include "tessaron_parcel/writer/watermark_tracker.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_parcel/writer/config.hpp"

namespace tessaron_parcel::writer::watermark_tracker {
namespace {

constexpr std::uint64_t kHigh = 402'653'184;
constexpr std::uint64_t kLow = 201'326'592;

TEST(WatermarkTrackerTest, DefaultsAre384And192MiB) {
  const Config config;
  EXPECT_EQ(config.enqueued_write_bytes_high_watermark, kHigh);
  EXPECT_EQ(config.enqueued_write_bytes_low_watermark, kLow);
  EXPECT_EQ(config.autoflush_threshold_bytes, 16'777'216u);
  EXPECT_EQ(config.shard_file_cache_size, 12u);
}

// Each step adds (+) or takes (-) bytes; the expected report follows.
struct Step {
  char op;
  std::uint64_t bytes;
  std::string report;  // "", "high" or "low"
};

struct Case {
  std::string name;
  std::vector<Step> steps;
};

TEST(WatermarkTrackerTest, BoundaryTable) {
  const std::vector<Case> cases = {
      {"reaching the high watermark exactly reports it",
       {{'+', kHigh - 1, ""}, {'+', 1, "high"}}},
      {"falling to the low watermark exactly does not report; one byte less does",
       {{'+', kHigh, "high"}, {'-', kHigh - kLow, ""}, {'-', 1, "low"}}},
      {"no second high report while paused, however far above",
       {{'+', kHigh, "high"}, {'+', kHigh, ""}, {'-', kHigh, ""}, {'+', 1, ""}}},
      {"no low report without a high report first",
       {{'+', kLow, ""}, {'-', kLow, ""}}},
      {"after a low report the next high report comes again",
       {{'+', kHigh + 10, "high"}, {'-', kHigh + 10, "low"}, {'+', kHigh, "high"}}},
      {"between the watermarks nothing is reported on the way up",
       {{'+', kLow, ""}, {'+', kHigh - kLow - 1, ""}, {'-', 1, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The low mark comes first; both are plain integers, so swapped arguments would still compile.
    EnqueuedWritesWatermarkTracker tracker(kLow, kHigh);
    std::string last;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      const bool reported = s.op == '+' ? tracker.increment_enqueued_write_bytes(s.bytes)
                                        : tracker.decrement_enqueued_write_bytes(s.bytes);
      // The tracker returns only a bool, so the step's direction gives it meaning: true after an
      // addition is "high", after a removal "low".
      const std::string got = !reported ? "" : (s.op == '+' ? "high" : "low");
      EXPECT_EQ(got, s.report) << "step " << i;
      // Silent steps keep the earlier report: in the third case "high" survives three of them, so
      // the reader must still be paused.
      if (!got.empty()) last = got;
    }
    // The paused flag mirrors the last report.
    EXPECT_EQ(tracker.reader_paused(), last == "high");
  }
}

}  // namespace
}  // namespace tessaron_parcel::writer::watermark_tracker
