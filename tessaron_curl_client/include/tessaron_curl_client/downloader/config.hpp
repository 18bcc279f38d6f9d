// The settings of the download client.
//
// The reader runs the client with its own defaults (25 connections at start,
// between 2 and 40, pipeline length 5, 5 s connect and 120 s total limits, a
// 10 s read timeout, a low-speed abort below 30,720 bytes per second over
// 5 s; the last two judged against the line the transfers share). The
// defaults below are the client's own.
//
// HTTP/1.1 pipelining: libcurl 7.62 and later ignore it, so `pipeline_length`
// only bounds how many transfers are handed to libcurl at once
// (`max_host_connections` x `pipeline_length`); the worker hands it no more
// than the current per-host connection limit, which alone bounds the
// concurrency (libcurl's own queue would not keep their order).
//
// Redirects: a chunk request follows at most `max_redirects` of them, as the
// web API client follows them for manifests (tessaron_http, 10 by default),
// to http and https only (curl_setup.hpp). A content server that moved its
// blocks elsewhere, or a CDN that sends each request on to its origin, must
// not keep an install from ever getting its chunks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace tessaron_curl_client::downloader::partial_body_store {
class PartialBodyStore;
}  // namespace tessaron_curl_client::downloader::partial_body_store

namespace tessaron_curl_client::downloader::config {

struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 0;
  std::chrono::nanoseconds time{0};  // whole seconds are used
};

struct ClientConfig {
  // Per-host connection limit at start: the throttler's first concurrency.
  std::size_t initial_host_connections = 7;
  // Lowest and highest concurrency the throttler may set.
  std::size_t min_host_connections = 7;
  std::size_t max_host_connections = 7;
  // Requests per pipelined connection; also a factor of the number of
  // transfers handed to libcurl at once.
  std::size_t pipeline_length = 10;
  // Carried along; no transfer option depends on it.
  bool verbose = false;
  std::optional<std::chrono::nanoseconds> connect_timeout;
  // Limit on a whole transfer from its first body byte, counting only the
  // time in which it got far less than its share of the line
  // (slow_transfer_judge.hpp); without a low-speed limit, all of it.
  std::optional<std::chrono::nanoseconds> timeout;
  // Longest time without progress of the downloaded byte count, also before
  // the first body byte (a server that answers late).
  std::optional<std::chrono::nanoseconds> read_timeout;
  // A transfer slower than this is ended when it gets far less than its
  // share of the line, or when the whole line is slower
  // (slow_transfer_judge.hpp); one that gets its share of a slow line goes on.
  std::optional<LowSpeedLimit> low_speed_limit;
  // Collect RequestMetrics for every network result.
  bool collect_request_metrics = false;
  // Where cut transfers leave their bodies so far, for the next request of
  // the same object to ask only for the rest (partial_body_store.hpp). The
  // engine shares one across the clients of its operations, so that what a
  // paused transfer had received is not fetched again after the resume; a
  // client given none makes its own.
  std::shared_ptr<partial_body_store::PartialBodyStore> partial_bodies;
  // Redirects followed at most; 0 follows none (the 3xx answer is the
  // request's answer). Past the limit the request fails with libcurl's
  // "too many redirects".
  long max_redirects = 10;

  // Checks, in this order, and throws Error with the first that fails:
  //   "invalid config, min_host_connections (MIN) must be less than or equal to max_host_connections (MAX)"
  //   "invalid config, initial_host_connections (INITIAL) must be less than or equal to max_host_connections (MAX)"
  //   "invalid config, initial_host_connections (INITIAL) must be greater than or equal to min_host_connections (MIN)"
  //   "invalid config, min_host_connections (0) must be greater than 0"
  //     (libcurl reads a per-host limit of 0 as "no limit": a throttler
  //     stepping down to 0 would lift the limit instead of tightening it)
  //   "invalid config, pipeline_length (0) must be greater than 0"
  //     (no transfer could ever start)
  //   "invalid config, NAME (VALUE ns) must not be negative" for a negative
  //     connect_timeout, timeout, read_timeout or low-speed time.
  //   "invalid config, max_redirects (VALUE) must not be negative"
  //     (libcurl reads -1 as "follow for ever")
  void validate() const;

  // The number of transfers handed to libcurl at once:
  // max_host_connections x pipeline_length (saturating).
  std::size_t max_active_requests() const noexcept;
};

}  // namespace tessaron_curl_client::downloader::config
