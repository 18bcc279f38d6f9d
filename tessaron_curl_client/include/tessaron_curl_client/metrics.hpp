// Timings of one finished network transfer, as libcurl reports them.
#pragma once

#include <chrono>

namespace tessaron_curl_client::metrics {

struct RequestMetrics {
  std::chrono::nanoseconds total_time{0};
  std::chrono::nanoseconds namelookup_time{0};
  std::chrono::nanoseconds connect_time{0};
  std::chrono::nanoseconds appconnect_time{0};
  std::chrono::nanoseconds pretransfer_time{0};
  friend bool operator==(const RequestMetrics&, const RequestMetrics&) = default;
};

}  // namespace tessaron_curl_client::metrics
