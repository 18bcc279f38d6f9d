// Stall detection for one transfer: the time since the downloaded byte count
// last changed.
//
// Thread rule: one owner (the transfer's progress callback, on the worker
// thread).
#pragma once

#include <chrono>
#include <optional>

#include "tessaron_curl_client/clock.hpp"

namespace tessaron_curl_client::timeout_tracker {

class TimeoutTracker {
 public:
  explicit TimeoutTracker(std::optional<std::chrono::nanoseconds> timeout) noexcept : timeout_(timeout) {}

  // Records the downloaded byte count at `now` and answers whether the
  // transfer may go on: false exactly when the count is the same as at the
  // previous call, a timeout is set, and the count last changed more than the
  // timeout before `now` (not after it).
  bool update(double downloaded, clock::Instant now) noexcept;

  std::optional<double> latest_position() const noexcept { return latest_position_; }
  std::optional<clock::Instant> latest_instant() const noexcept { return latest_instant_; }

 private:
  std::optional<double> latest_position_;
  std::optional<clock::Instant> latest_instant_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

}  // namespace tessaron_curl_client::timeout_tracker
