/*
 * Supplies the reader's defaults: the settings of its download client and the number of decode
 * threads.
 */
#include "tessaron_parcel/reader/config.hpp"

#include <algorithm>

#include "thread_utils/available_parallelism.hpp"

namespace tessaron_parcel::reader::config {

tessaron_curl_client::downloader::config::ClientConfig Config::default_network_client_config() {
  tessaron_curl_client::downloader::config::ClientConfig config;
  config.initial_host_connections = 25;
  config.min_host_connections = 2;
  config.max_host_connections = 40;
  config.pipeline_length = 5;
  config.connect_timeout = std::chrono::seconds(5);
  config.timeout = std::chrono::seconds(120);
  config.read_timeout = std::chrono::seconds(10);
  config.low_speed_limit =
      tessaron_curl_client::downloader::config::LowSpeedLimit{30'720, std::chrono::seconds(5)};
  return config;
}

std::size_t Config::default_decode_threads() noexcept {
  // Half the available parallelism, kept within 1 to 8: a value of 1 halves to 0 and is raised to
  // 1, 6 gives 3, and 32 halves to 16 and is cut to 8.
  return std::clamp<std::size_t>(thread_utils::available_parallelism() / 2, 1, 8);
}

}  // namespace tessaron_parcel::reader::config
