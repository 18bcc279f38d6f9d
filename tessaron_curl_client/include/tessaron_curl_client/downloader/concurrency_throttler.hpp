// The per-host connection limit of the download worker, moved by the share
// of failed transfers.
//
// Transfers are counted in windows (buckets) of 10 seconds; a new window
// starts only when a transfer is counted more than 10 seconds after the start
// of the newest one, and at that moment. At most once every 10 seconds
// `consume_pending` evaluates the newest window alone and moves the limit by
// a fixed step chosen from its failure ratio (32-bit float division):
//
//   nothing counted      +5
//   ratio > 0.5         -15
//   ratio > 0.3         -10
//   ratio > 0.15         -5
//   ratio >= 0.05        -2
//   ratio >= 0.01        -1
//   otherwise            +5
//
// then clamps it into [min, max]. The limit is signed, so a step below zero is
// raised to the minimum, never wrapped. At most 15 windows are kept.
//
// Thread rule: the worker thread only; nothing is locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "tessaron_curl_client/clock.hpp"
#include "tessaron_curl_client/downloader/config.hpp"

namespace tessaron_curl_client::downloader::concurrency_throttler {

struct ThrottleBucket {
  clock::Instant started_at;
  std::uint64_t failed = 0;
  std::uint64_t succeeded = 0;
};

class ConcurrencyThrottler {
 public:
  static constexpr std::chrono::seconds kUpdateInterval{10};
  static constexpr std::size_t kMaxBuckets = 15;

  // Starts at `initial_host_connections`, with `last_update` and one empty
  // bucket at the clock's current instant.
  static ConcurrencyThrottler new_with_config(const config::ClientConfig& config,
                                              clock::Clock clock = clock::steady_clock());

  void mark_request_failed() { ++get_current_bucket().failed; }
  void mark_request_succeeded() { ++get_current_bucket().succeeded; }
  std::int64_t get_concurrency() const noexcept { return concurrency_; }

  // (old limit, new limit) when an evaluation was due and changed the limit;
  // none otherwise. An evaluation that was due moves `last_update` either way.
  std::optional<std::pair<std::int64_t, std::int64_t>> consume_pending();

  // The bucket that counts now, starting a new one when the newest is more
  // than 10 seconds old.
  ThrottleBucket& get_current_bucket();

  // Newest first.
  const std::deque<ThrottleBucket>& buckets() const noexcept { return buckets_; }
  clock::Instant last_update() const noexcept { return last_update_; }

 private:
  ConcurrencyThrottler(std::int64_t min, std::int64_t max, std::int64_t initial, clock::Clock clock);

  std::int64_t min_concurrency_;
  std::int64_t max_concurrency_;
  std::int64_t concurrency_;
  clock::Clock clock_;
  clock::Instant last_update_;
  std::deque<ThrottleBucket> buckets_;  // never empty
};

}  // namespace tessaron_curl_client::downloader::concurrency_throttler
