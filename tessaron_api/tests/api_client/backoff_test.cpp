#include "tessaron/api_client/backoff.hpp"

#include <chrono>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "api_client/fake_timing.hpp"

namespace tessaron::api_client::backoff {
namespace {

using namespace std::chrono_literals;
using test_support::FakeTiming;
using std::chrono::nanoseconds;

// The intervals a backoff gives, `n` of them.
std::vector<nanoseconds> draw(ExponentialBackoff& b, int n) {
  std::vector<nanoseconds> out;
  for (int i = 0; i < n; ++i) out.push_back(b.next_interval().value_or(nanoseconds(-1)));
  return out;
}

TEST(BackoffTest, IntervalsGrowFromHalfASecondUpToTheCap) {
  // With u = 0.5 each interval is its current interval (plus half a
  // nanosecond, dropped): 0.5, 1, 2, ... s, then 300 s for good once the
  // current interval reaches 150 s.
  ExponentialBackoff b(std::make_shared<FakeTiming>(0.5));
  EXPECT_EQ(draw(b, 12), (std::vector<nanoseconds>{500ms, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}));
  b.reset();
  EXPECT_EQ(b.current_interval(), 2s);
  EXPECT_EQ(draw(b, 4), (std::vector<nanoseconds>{2s, 4s, 8s, 16s}));
}

TEST(BackoffTest, TheRandomSpreadIsHalfTheIntervalEitherSide) {
  // (c - c/2) + u * (c + 1) nanoseconds.
  ExponentialBackoff low(std::make_shared<FakeTiming>(0.0));
  EXPECT_EQ(draw(low, 3), (std::vector<nanoseconds>{250ms, 500ms, 1s}));
  // The largest u below 1 reaches 3c/2 (the "+ 1" makes the top reachable).
  ExponentialBackoff high(std::make_shared<FakeTiming>(std::nextafter(1.0, 0.0)));
  EXPECT_EQ(draw(high, 3), (std::vector<nanoseconds>{750ms, 1500ms, 3s}));
}

TEST(BackoffTest, TheBudgetEndsStrictlyAfter900SecondsSinceTheStart) {
  const auto timing = std::make_shared<FakeTiming>();
  ExponentialBackoff b(timing);
  timing->advance(900s);
  EXPECT_TRUE(b.next_interval().has_value());
  timing->advance(1ns);
  EXPECT_EQ(b.next_interval(), std::nullopt);
  // A reset restarts the budget.
  b.reset();
  EXPECT_EQ(b.next_interval(), 2s);
  timing->advance(901s);
  EXPECT_EQ(b.next_interval(), std::nullopt);
}

TEST(BackoffTest, TheSystemTimingSleepsForReal) {
  const auto timing = system_timing();
  const auto before = timing->now();
  timing->sleep(20ms);
  EXPECT_GE(timing->now() - before, 20ms);
  for (int i = 0; i < 100; ++i) {
    const double u = timing->random_unit();
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace tessaron::api_client::backoff
