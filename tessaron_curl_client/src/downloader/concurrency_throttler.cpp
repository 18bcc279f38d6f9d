/*
 * Adjusts the number of concurrent connections to how often recent requests failed. Successes and
 * failures are counted in time buckets, newest first, and consume_pending turns the newest
 * bucket's failure ratio into a step up or down, at most once per kUpdateInterval. The result
 * stays between the configured minimum and maximum.
 */
#include "tessaron_curl_client/downloader/concurrency_throttler.hpp"

#include <algorithm>

namespace tessaron_curl_client::downloader::concurrency_throttler {

ConcurrencyThrottler ConcurrencyThrottler::new_with_config(const config::ClientConfig& config,
                                                          clock::Clock clock) {
  // The configuration's unsigned values are taken over as they are.
  return ConcurrencyThrottler(static_cast<std::int64_t>(config.min_host_connections),
                              static_cast<std::int64_t>(config.max_host_connections),
                              static_cast<std::int64_t>(config.initial_host_connections), std::move(clock));
}

ConcurrencyThrottler::ConcurrencyThrottler(std::int64_t min, std::int64_t max, std::int64_t initial,
                                           clock::Clock clock)
    : min_concurrency_(min), max_concurrency_(max), concurrency_(initial), clock_(std::move(clock)) {
  last_update_ = clock_();
  // Both methods below call front() unchecked, so the list must hold a bucket from the start.
  buckets_.push_front({last_update_, 0, 0});
}

ThrottleBucket& ConcurrencyThrottler::get_current_bucket() {
  const clock::Instant now = clock_();
  if (now - buckets_.front().started_at > kUpdateInterval) {
    buckets_.push_front({now, 0, 0});
    while (buckets_.size() > kMaxBuckets) buckets_.pop_back();
  }
  return buckets_.front();
}

std::optional<std::pair<std::int64_t, std::int64_t>> ConcurrencyThrottler::consume_pending() {
  const clock::Instant now = clock_();
  if (now - last_update_ < kUpdateInterval) return std::nullopt;

  // Opens no new bucket, so these counts may be older than the interval if get_current_bucket has
  // not run lately.
  const ThrottleBucket& newest = buckets_.front();
  const std::uint64_t total = newest.failed + newest.succeeded;
  std::int64_t proposed = concurrency_ + 5;
  // No results, or under 1% failures, keeps the step of +5. With 2 failed and 8 succeeded the
  // ratio is 0.2, so 30 becomes 25.
  if (total != 0) {
    const float ratio = static_cast<float>(newest.failed) / static_cast<float>(total);
    if (ratio > 0.5f) proposed = concurrency_ - 15;
    else if (ratio > 0.3f) proposed = concurrency_ - 10;
    else if (ratio > 0.15f) proposed = concurrency_ - 5;
    else if (ratio >= 0.05f) proposed = concurrency_ - 2;
    else if (ratio >= 0.01f) proposed = concurrency_ - 1;
  }
  // Set even if the value ends up unchanged, so the next decision waits a full interval.
  last_update_ = now;

  // Raise to the minimum first, then lower to the maximum.
  const std::int64_t clamped = std::min(std::max(proposed, min_concurrency_), max_concurrency_);
  if (clamped == concurrency_) return std::nullopt;
  const std::int64_t old = concurrency_;
  concurrency_ = clamped;
  return std::pair{old, clamped};
}

}  // namespace tessaron_curl_client::downloader::concurrency_throttler
