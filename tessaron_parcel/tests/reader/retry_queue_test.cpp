/*
 * Checks the delay calculation and the queue against made-up instants, so neither test sleeps or
 * reads a clock. The first runs a table of failure counts and spreads through retry_delay; the
 * second schedules four chunks out of due order and drains them with take_due at chosen times.
 */
#include "tessaron_parcel/reader/retry_queue.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tessaron_parcel::reader::retry_queue {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

TEST(RetryDelayTest, DoublesPerFailureUpToTheCapAndSpreadsOverItsUpperHalf) {
  const config::RetryBackoff backoff;  // 100 ms doubling up to 10 s
  struct Case {
    std::uint32_t failures;
    double random;
    std::chrono::nanoseconds delay;
  };
  // Seven failures give 100 ms * 2^6 = 6400 ms; eight would give 12800 ms and so meet the 10 s
  // cap. The spread then picks between half and all of that, so 0.5 on 100 ms gives 75 ms. The
  // huge counts check that the doubling cannot overflow.
  const Case cases[] = {
      {1, 1.0, 100ms}, {1, 0.0, 50ms},   {1, 0.5, 75ms},    {2, 1.0, 200ms},   {3, 1.0, 400ms},
      {7, 1.0, 6400ms}, {8, 1.0, 10s},   {8, 0.0, 5s},      {1000, 1.0, 10s},  {0xFFFFFFFF, 0.0, 5s},
      {1, -3.0, 50ms},  {1, 7.0, 100ms},  // out-of-range spreads are clamped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay(backoff, c.failures, c.random), c.delay) << c.failures << " failures, spread " << c.random;
  }
  EXPECT_EQ(retry_delay({0ms, 10s}, 5, 1.0), 0ms);
  EXPECT_EQ(retry_delay({20s, 10s}, 1, 1.0), 10s);  // the cap wins over a larger start
}

TEST(RetryQueueTest, ChunksLeaveWhenDueEarliestFirstAndInArrivalOrderOnTies) {
  RetryQueue queue;
  const Instant t0{};
  const auto chunk = [](std::uint64_t id) { return types::ChunkInfo{id, 0, 1, 1, 0}.with_identifier(id); };
  queue.schedule(t0 + 300ms, chunk(1));
  queue.schedule(t0 + 100ms, chunk(2));
  queue.schedule(t0 + 300ms, chunk(3));
  queue.schedule(t0 + 100ms, chunk(4));
  EXPECT_EQ(queue.next_due(), t0 + 100ms);
  // One millisecond early takes nothing, while the due instant itself counts as due.
  EXPECT_TRUE(queue.take_due(t0 + 99ms).empty());
  EXPECT_EQ(queue.take_due(t0 + 100ms), (std::vector{chunk(2), chunk(4)}));
  EXPECT_EQ(queue.take_due(t0 + 1s), (std::vector{chunk(1), chunk(3)}));
  EXPECT_EQ(queue.next_due(), std::nullopt);
  EXPECT_EQ(queue.size(), 0u);
}

}  // namespace
}  // namespace tessaron_parcel::reader::retry_queue
