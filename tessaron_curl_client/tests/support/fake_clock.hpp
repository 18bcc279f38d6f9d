// A monotonic clock that moves only when the test says so; safe to read from
// the worker thread while the test advances it. The clocks it hands out share
// its state, so a worker that outlives the test never reads freed memory.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "tessaron_curl_client/clock.hpp"

namespace tessaron_curl_client::testing {

class FakeClock {
 public:
  clock::Instant now() const noexcept { return read(*ns_); }
  void advance(std::chrono::nanoseconds d) const noexcept { ns_->fetch_add(d.count(), std::memory_order_acq_rel); }
  clock::Clock clock() const {
    return [ns = ns_] { return read(*ns); };
  }

 private:
  static clock::Instant read(const std::atomic<std::int64_t>& ns) noexcept {
    return clock::Instant(std::chrono::nanoseconds(ns.load(std::memory_order_acquire)));
  }
  // Starts far from the epoch so that instants before "now" exist.
  std::shared_ptr<std::atomic<std::int64_t>> ns_ =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'000'000} * 1'000'000'000);
};

}  // namespace tessaron_curl_client::testing
