/*
 * Drives the throttler with a fake clock and checks how counted request outcomes turn into a new
 * connection limit. Marks fall into time windows kept newest first. Once ten seconds have passed
 * since the last evaluation, consume_pending takes the failure ratio of the newest window, maps it
 * to a step, clamps the sum to the configured bounds and returns the old and new values only if
 * they differ. The tests therefore mark, advance the clock and consume in that order, and no real
 * time passes.
 */
#include "tessaron_curl_client/downloader/concurrency_throttler.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"

namespace tessaron_curl_client::downloader::concurrency_throttler {
namespace {

using namespace std::chrono_literals;
using Change = std::optional<std::pair<std::int64_t, std::int64_t>>;

config::ClientConfig bounds(std::size_t initial, std::size_t min, std::size_t max) {
  config::ClientConfig config;
  config.initial_host_connections = initial;
  config.min_host_connections = min;
  config.max_host_connections = max;
  return config;
}

class ThrottlerTest : public ::testing::Test {
 protected:
  testing::FakeClock clock;
  ConcurrencyThrottler make(std::size_t initial, std::size_t min, std::size_t max) {
    return ConcurrencyThrottler::new_with_config(bounds(initial, min, max), clock.clock());
  }
};

TEST_F(ThrottlerTest, EachRatioTakesItsStep) {
  struct Row {
    std::string name;
    std::uint64_t failed, succeeded;
    std::int64_t step;
  };
  // The ratio is failed / (failed + succeeded): above 0.5 steps by -15, above 0.3 by -10, above
  // 0.15 by -5, from 0.05 by -2, from 0.01 by -1, and anything lower by +5. A ratio of exactly
  // 0.5, 0.3 or 0.15 takes the milder step, while exactly 0.05 or 0.01 takes the harsher one. An
  // empty count is treated like no failure.
  const std::vector<Row> rows = {
      {"nothing counted", 0, 0, +5},
      {"all failed", 10, 0, -15},
      {"just above one half", 51, 49, -15},
      {"exactly one half", 1, 1, -10},
      {"just above 0.3", 31, 69, -10},
      {"exactly 0.3", 3, 7, -5},
      {"just above 0.15", 16, 84, -5},
      {"exactly 0.15", 15, 85, -2},
      {"exactly 0.05", 5, 95, -2},
      {"just below 0.05", 49, 951, -1},
      {"exactly 0.01", 1, 99, -1},
      {"0.0099", 99, 9901, +5},
      {"no failure", 0, 100, +5},
  };
  for (const Row& r : rows) {
    // From 20 the steps reach 5 to 25, well inside 1 to 100, so no clamp can hide a wrong step.
    ConcurrencyThrottler t = make(20, 1, 100);
    for (std::uint64_t i = 0; i < r.failed; ++i) t.mark_request_failed();
    for (std::uint64_t i = 0; i < r.succeeded; ++i) t.mark_request_succeeded();
    clock.advance(10s);
    EXPECT_EQ(t.consume_pending(), (Change{{20, 20 + r.step}})) << r.name;
    EXPECT_EQ(t.get_concurrency(), 20 + r.step) << r.name;
  }
}

TEST_F(ThrottlerTest, QuietWindowsRiseToTheMaximumAndStay) {
  ConcurrencyThrottler t = make(25, 2, 40);
  // At 40 the next step would give 45, which clamps back to 40; an unchanged value is reported as
  // nullopt.
  const std::vector<Change> expected = {Change{{25, 30}}, Change{{30, 35}}, Change{{35, 40}}, std::nullopt,
                                        std::nullopt};
  for (const Change& e : expected) {
    clock.advance(10s);
    EXPECT_EQ(t.consume_pending(), e);
  }
  EXPECT_EQ(t.get_concurrency(), 40);
}

TEST_F(ThrottlerTest, AStepBelowZeroClampsToTheMinimum) {
  ConcurrencyThrottler t = make(10, 2, 40);
  t.mark_request_failed();
  clock.advance(10s);
  // One failure out of one is a ratio of 1, so 10 - 15 = -5. The sum has to be signed, or it would
  // wrap to a huge value and clamp to 40 instead of 2.
  EXPECT_EQ(t.consume_pending(), (Change{{10, 2}}));
}

TEST_F(ThrottlerTest, AClampToTheCurrentValueReportsNothingButStillCounts) {
  ConcurrencyThrottler t = make(2, 2, 40);
  t.mark_request_failed();
  clock.advance(10s);
  const auto evaluated_at = clock.now();
  EXPECT_EQ(t.consume_pending(), std::nullopt);
  EXPECT_EQ(t.last_update(), evaluated_at);
  // The next evaluation is 10 s after that one, not after creation.
  clock.advance(9s);
  EXPECT_EQ(t.consume_pending(), std::nullopt);
  EXPECT_EQ(t.last_update(), evaluated_at);
}

TEST_F(ThrottlerTest, EvaluatesAtTenSecondsNotBefore) {
  ConcurrencyThrottler t = make(20, 2, 40);
  clock.advance(10s - 1ns);
  EXPECT_EQ(t.consume_pending(), std::nullopt);
  clock.advance(1ns);
  EXPECT_EQ(t.consume_pending(), (Change{{20, 25}}));
  clock.advance(5s);
  EXPECT_EQ(t.consume_pending(), std::nullopt);  // less than 10 s after the last one
}

TEST_F(ThrottlerTest, OnlyTheNewestWindowDecides) {
  ConcurrencyThrottler t = make(20, 2, 40);
  for (int i = 0; i < 10; ++i) t.mark_request_failed();
  clock.advance(10s + 1ns);
  t.mark_request_succeeded();  // more than 10 s after the first window began: a new window
  EXPECT_EQ(t.buckets().size(), 2u);
  // The ten failures alone would give 20 - 15 = 5. The newest window holds one success, so the
  // result is 20 + 5.
  EXPECT_EQ(t.consume_pending(), (Change{{20, 25}}));
}

TEST_F(ThrottlerTest, WindowsStartAtTheirFirstMarkAndAtMostFifteenStay) {
  ConcurrencyThrottler t = make(20, 2, 40);
  t.mark_request_failed();
  clock.advance(10s);
  t.mark_request_failed();  // exactly 10 s: still the first window
  EXPECT_EQ(t.buckets().size(), 1u);
  EXPECT_EQ(t.buckets().front().failed, 2u);

  std::vector<clock::Instant> starts;
  for (int i = 0; i < 20; ++i) {
    // The first pass lands 20 s after the failed window began, and each later one at least 1 ms
    // over 10 s after the previous start, so every mark opens a window.
    clock.advance(10s + std::chrono::milliseconds(i));
    starts.push_back(clock.now());
    t.mark_request_succeeded();
  }
  ASSERT_EQ(t.buckets().size(), ConcurrencyThrottler::kMaxBuckets);
  for (std::size_t k = 0; k < t.buckets().size(); ++k) {
    // Index 0 is the newest window, so the starts are compared from the back.
    EXPECT_EQ(t.buckets()[k].started_at, starts[starts.size() - 1 - k]);
    EXPECT_EQ(t.buckets()[k].succeeded, 1u);
  }
}

}  // namespace
}  // namespace tessaron_curl_client::downloader::concurrency_throttler
