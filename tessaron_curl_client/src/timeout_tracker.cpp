/*
 * Tells a stalled transfer from a moving one: any change of position restarts the clock.
 */
#include "tessaron_curl_client/timeout_tracker.hpp"

namespace tessaron_curl_client::timeout_tracker {

bool TimeoutTracker::update(double downloaded, clock::Instant now) noexcept {
  const std::optional<double> previous = latest_position_;
  latest_position_ = downloaded;
  if (!previous || *previous != downloaded) {
    latest_instant_ = now;
    return true;
  }
  if (timeout_ && latest_instant_ && *latest_instant_ <= now) {
    // Exactly the limit still passes: at 300 ms, only a longer standstill gives false.
    return now - *latest_instant_ <= *timeout_;
  }
  return true;
}

}  // namespace tessaron_curl_client::timeout_tracker
