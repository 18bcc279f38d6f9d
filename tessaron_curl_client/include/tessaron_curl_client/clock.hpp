// The monotonic clock of the download client, injectable so that the
// throttler's windows and the stall detection can be tested without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace tessaron_curl_client::clock {

using Instant = std::chrono::steady_clock::time_point;
// Reads the current instant; called on the worker thread only.
using Clock = std::function<Instant()>;

// The real steady clock.
inline Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace tessaron_curl_client::clock
