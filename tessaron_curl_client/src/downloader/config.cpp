/*
 * Checks a client configuration and derives the request ceiling from it. Validation stops at the
 * first broken rule and throws an Error quoting the offending values, so later checks can rely on
 * earlier ones.
 */
#include "tessaron_curl_client/downloader/config.hpp"

#include <fmt/format.h>

#include "tessaron_curl_client/errors.hpp"

namespace tessaron_curl_client::downloader::config {

void ClientConfig::validate() const {
  if (min_host_connections > max_host_connections) {
    throw errors::client_error(fmt::format(
        "invalid config, min_host_connections ({}) must be less than or equal to max_host_connections ({})",
        min_host_connections, max_host_connections));
  }
  if (initial_host_connections > max_host_connections) {
    throw errors::client_error(fmt::format(
        "invalid config, initial_host_connections ({}) must be less than or equal to max_host_connections ({})",
        initial_host_connections, max_host_connections));
  }
  if (initial_host_connections < min_host_connections) {
    throw errors::client_error(fmt::format(
        "invalid config, initial_host_connections ({}) must be greater than or equal to min_host_connections ({})",
        initial_host_connections, min_host_connections));
  }
  // Here min <= initial <= max already holds, so a minimum above zero keeps the other two above
  // zero as well.
  if (min_host_connections == 0) {
    throw errors::client_error("invalid config, min_host_connections (0) must be greater than 0");
  }
  if (pipeline_length == 0) {
    throw errors::client_error("invalid config, pipeline_length (0) must be greater than 0");
  }
  // An unset limit is skipped and zero is accepted; only negative durations are refused. For the
  // low-speed limit just its time is checked, not its byte rate.
  const std::pair<const char*, std::optional<std::chrono::nanoseconds>> durations[] = {
      {"connect_timeout", connect_timeout},
      {"timeout", timeout},
      {"read_timeout", read_timeout},
      {"low_speed_limit", low_speed_limit ? std::optional(low_speed_limit->time) : std::nullopt},
  };
  for (const auto& [name, value] : durations) {
    if (value && value->count() < 0) {
      throw errors::client_error(
          fmt::format("invalid config, {} ({} ns) must not be negative", name, value->count()));
    }
  }
  if (max_redirects < 0) {
    throw errors::client_error(fmt::format("invalid config, max_redirects ({}) must not be negative", max_redirects));
  }
}

std::size_t ClientConfig::max_active_requests() const noexcept {
  std::size_t product = 0;
  // Saturates because a wrapped product could be tiny: with a 64-bit size_t, 2^63 connections
  // times a pipeline length of 2 would wrap to 0. For a validated configuration the result is at
  // least 1.
  if (__builtin_mul_overflow(max_host_connections, pipeline_length, &product)) return SIZE_MAX;
  return product;
}

}  // namespace tessaron_curl_client::downloader::config
