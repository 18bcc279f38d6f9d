// The exponential backoff of the API client's retries, and the clock, sleep
// and random source it runs on.
//
// Next interval (asked after each failed attempt):
//   1. none when more than `max_elapsed` (900 s) has passed since the start
//      time (strictly more);
//   2. otherwise, with c the current interval in nanoseconds, r the
//      randomization factor (0.5) and u uniform in [0, 1):
//      (c - r*c) + u*(2*r*c + 1) nanoseconds, between c/2 and 3c/2;
//   3. then c grows: to `max_interval` (300 s) when c >= max_interval /
//      multiplier, else c * multiplier (2).
// A new backoff starts at a current interval of 0.5 s with its start time at
// its making; `reset` (after a success) sets the current interval to the
// initial interval, 2 s, and the start time to now. So the sleeps of a new
// client are near 0.5, 1, 2, 4 s, and after a success near 2, 4, 8, 16 s.
//
// Thread rule: a backoff belongs to one thread at a time. A `RetryTiming` is
// shared by the backoffs of copies of a client and must be safe to use from
// any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace tessaron::api_client::backoff {

// The side effects of waiting: the engine uses `system_timing`, tests a fake
// whose time moves only when it is told to (or slept on).
class RetryTiming {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~RetryTiming() = default;
  virtual Clock::time_point now() = 0;
  // Blocks the calling thread for `duration`.
  virtual void sleep(std::chrono::nanoseconds duration) = 0;
  // Uniform in [0, 1).
  virtual double random_unit() = 0;
};

// The monotonic clock, a real sleep and a seeded pseudo-random source; one
// for the process, safe from any thread.
std::shared_ptr<RetryTiming> system_timing();

struct BackoffSettings {
  std::chrono::nanoseconds first_interval = std::chrono::milliseconds(500);
  std::chrono::nanoseconds initial_interval = std::chrono::seconds(2);
  double randomization_factor = 0.5;
  double multiplier = 2.0;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(300);
  std::chrono::nanoseconds max_elapsed = std::chrono::seconds(900);
};

class ExponentialBackoff {
 public:
  // Requires: `timing` not null.
  explicit ExponentialBackoff(std::shared_ptr<RetryTiming> timing, BackoffSettings settings = {});

  // The wait before the next attempt, or none once the elapsed-time budget
  // is spent. Grows the current interval.
  std::optional<std::chrono::nanoseconds> next_interval();
  // After a success: current interval back to the initial one, start time now.
  void reset();

  std::chrono::nanoseconds current_interval() const noexcept { return current_; }
  RetryTiming& timing() const noexcept { return *timing_; }
  const std::shared_ptr<RetryTiming>& shared_timing() const noexcept { return timing_; }

 private:
  std::shared_ptr<RetryTiming> timing_;
  BackoffSettings settings_;
  std::chrono::nanoseconds current_;
  RetryTiming::Clock::time_point start_;
};

}  // namespace tessaron::api_client::backoff
