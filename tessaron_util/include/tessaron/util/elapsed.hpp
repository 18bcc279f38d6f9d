// Time passed since an instant, on the monotonic clock.
//
// Thread rule: pure functions.
#pragma once

#include <chrono>

namespace tessaron::util {

// `now - since`, or zero when `since` is not earlier than `now`.
constexpr std::chrono::steady_clock::duration elapsed(std::chrono::steady_clock::time_point since,
                                                      std::chrono::steady_clock::time_point now) noexcept {
  return since < now ? now - since : std::chrono::steady_clock::duration::zero();
}

// The time from `since` to now; zero when `since` is not in the past.
inline std::chrono::steady_clock::duration elapsed(std::chrono::steady_clock::time_point since) noexcept {
  return elapsed(since, std::chrono::steady_clock::now());
}

}  // namespace tessaron::util
