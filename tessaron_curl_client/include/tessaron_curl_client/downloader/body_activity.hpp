// When the download client last received body bytes of a successful answer:
// the cheap sign of progress that a caller watching for a stalled download
// reads while transfers are still running (a chunk that needs minutes on a
// slow line makes progress long before it arrives).
//
// The worker notes the instant from a transfer's progress callback whenever
// its count of body bytes grew; bodies of answers that are not a success
// (error pages, redirects) are no progress and are not noted.
//
// Thread rule: the worker writes, any thread reads; lock-free.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

#include "tessaron_curl_client/clock.hpp"

namespace tessaron_curl_client::downloader::body_activity {

class BodyActivity {
 public:
  void note(clock::Instant at) noexcept {
    const std::int64_t ns = at.time_since_epoch().count();
    // One writer: a plain store would do; the max keeps it right should a
    // second one ever note an older instant.
    std::int64_t seen = newest_.load(std::memory_order_relaxed);
    while (ns > seen && !newest_.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
  }
  // The newest instant noted; none before the first body byte.
  std::optional<clock::Instant> newest() const noexcept {
    const std::int64_t ns = newest_.load(std::memory_order_relaxed);
    if (ns == kNone) return std::nullopt;
    return clock::Instant(clock::Instant::duration(ns));
  }

 private:
  static constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::min();
  std::atomic<std::int64_t> newest_{kNone};
};

}  // namespace tessaron_curl_client::downloader::body_activity
