// The chunks waiting out their backoff before they are fetched again.
//
// A failed chunk is not requested again at once: it waits `retry_delay`
// (config.hpp, RetryBackoff) in this queue while everything else goes on, and
// the reader sends the chunks that are due between two messages. Chunks due
// at the same instant leave in the order they came.
//
// Thread rule: the reader thread's; pure values otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <queue>
#include <vector>

#include "tessaron_parcel/reader/config.hpp"
#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::reader::retry_queue {

using Instant = std::chrono::steady_clock::time_point;

// The wait after the `failures`-th failure in a row of one chunk (at least
// 1): d = initial x 2^(failures - 1), at most max, then spread over
// [d/2, d] by `unit_random` in [0, 1).
std::chrono::nanoseconds retry_delay(const config::RetryBackoff& backoff, std::uint32_t failures,
                                     double unit_random) noexcept;

class RetryQueue {
 public:
  void schedule(Instant due, types::ChunkInfoWithParcelIdentifier chunk);
  // When the earliest chunk is due; none when the queue is empty.
  std::optional<Instant> next_due() const;
  // Every chunk due at `now` or before, earliest first.
  std::vector<types::ChunkInfoWithParcelIdentifier> take_due(Instant now);
  std::size_t size() const noexcept { return waiting_.size(); }

 private:
  struct Waiting {
    Instant due;
    std::uint64_t sequence;
    types::ChunkInfoWithParcelIdentifier chunk;
    bool operator>(const Waiting& other) const noexcept {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };
  std::priority_queue<Waiting, std::vector<Waiting>, std::greater<>> waiting_;
  std::uint64_t next_sequence_ = 0;
};

}  // namespace tessaron_parcel::reader::retry_queue
