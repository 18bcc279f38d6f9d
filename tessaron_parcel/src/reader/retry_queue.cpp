/*
 * Spaces out repeated attempts at chunks: one function turns a failure count into a partly random
 * delay, and the queue holds chunks until their due time has passed.
 */
#include "tessaron_parcel/reader/retry_queue.hpp"

#include <algorithm>
#include <utility>

namespace tessaron_parcel::reader::retry_queue {

std::chrono::nanoseconds retry_delay(const config::RetryBackoff& backoff, std::uint32_t failures,
                                     double unit_random) noexcept {
  using std::chrono::nanoseconds;
  const nanoseconds cap = std::max(backoff.max, nanoseconds(0));
  nanoseconds base = std::clamp(backoff.initial, nanoseconds(0), cap);
  // Doubles once per failure after the first. Comparing with half the cap before multiplying
  // avoids overflow: initial 100 and cap 350 give 100, 200, 350.
  for (std::uint32_t i = 1; i < failures && base < cap; ++i) base = base > cap / 2 ? cap : base * 2;
  const double spread = std::clamp(unit_random, 0.0, 1.0);
  const auto half = base.count() / 2;
  // Half the delay is fixed and the rest random: a base of 200 gives 100 to 200.
  return nanoseconds(half + static_cast<nanoseconds::rep>(static_cast<double>(base.count() - half) * spread));
}

void RetryQueue::schedule(Instant due, types::ChunkInfoWithParcelIdentifier chunk) {
  waiting_.push(Waiting{due, next_sequence_++, std::move(chunk)});
}

std::optional<Instant> RetryQueue::next_due() const {
  if (waiting_.empty()) return std::nullopt;
  return waiting_.top().due;
}

std::vector<types::ChunkInfoWithParcelIdentifier> RetryQueue::take_due(Instant now) {
  std::vector<types::ChunkInfoWithParcelIdentifier> due;
  while (!waiting_.empty() && waiting_.top().due <= now) {
    due.push_back(waiting_.top().chunk);
    waiting_.pop();
  }
  return due;
}

}  // namespace tessaron_parcel::reader::retry_queue
