/*
 * Pins down which downloader settings validate accepts, the exact text of the error it raises for
 * the rest, and the product that max_active_requests returns. Validation stops at the first broken
 * rule, so each test changes a default config until one chosen rule is the first to fail and
 * compares the whole message.
 */
#include "tessaron_curl_client/downloader/config.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/testing/failure_of.hpp"

namespace tessaron_curl_client::downloader::config {
namespace {

using tessaron_error::testing::failure_of;

TEST(ClientConfigTest, DefaultsAreValid) {
  const ClientConfig config;
  EXPECT_EQ(config.initial_host_connections, 7u);
  EXPECT_EQ(config.pipeline_length, 10u);
  EXPECT_EQ(config.max_active_requests(), 70u);
  EXPECT_NO_THROW(config.validate());
}

TEST(ClientConfigTest, ValidateReportsTheFirstBrokenRuleInOrder) {
  struct Row {
    std::size_t initial, min, max, pipeline;
    std::string message;  // empty: valid
  };
  // The checks run in this order: min against max, initial against max, initial against min, min
  // above 0, pipeline above 0. The row 9, 9, 8, 0 breaks three of them and reports only min
  // against max. All zeros pass the comparisons, since equal values are allowed, and fail at min.
  const std::vector<Row> rows = {
      {25, 2, 40, 5, ""},
      {7, 7, 7, 1, ""},
      {5, 9, 8, 5, "invalid config, min_host_connections (9) must be less than or equal to max_host_connections (8)"},
      {9, 9, 8, 0, "invalid config, min_host_connections (9) must be less than or equal to max_host_connections (8)"},
      {41, 2, 40, 5,
       "invalid config, initial_host_connections (41) must be less than or equal to max_host_connections (40)"},
      {1, 2, 40, 5,
       "invalid config, initial_host_connections (1) must be greater than or equal to min_host_connections (2)"},
      {0, 0, 0, 5, "invalid config, min_host_connections (0) must be greater than 0"},
      {3, 0, 4, 5, "invalid config, min_host_connections (0) must be greater than 0"},
      {3, 2, 4, 0, "invalid config, pipeline_length (0) must be greater than 0"},
  };
  for (const Row& r : rows) {
    ClientConfig config;
    config.initial_host_connections = r.initial;
    config.min_host_connections = r.min;
    config.max_host_connections = r.max;
    config.pipeline_length = r.pipeline;
    if (r.message.empty()) {
      EXPECT_NO_THROW(config.validate());
    } else {
      EXPECT_EQ(failure_of([&] { config.validate(); }).display(), r.message);
    }
  }
}

TEST(ClientConfigTest, NegativeDurationsAndRedirectLimitsAreRefused) {
  ClientConfig config;
  config.read_timeout = std::chrono::nanoseconds(-1);
  EXPECT_EQ(failure_of([&] { config.validate(); }).display(),
            "invalid config, read_timeout (-1 ns) must not be negative");
  // The same config is reused, so the earlier bad value must be cleared or its message could hide
  // the next one.
  config.read_timeout.reset();
  // The duration is reported in nanoseconds whatever unit it was set in, so -2 s reads as
  // -2000000000 ns.
  config.low_speed_limit = LowSpeedLimit{10, std::chrono::seconds(-2)};
  EXPECT_EQ(failure_of([&] { config.validate(); }).display(),
            "invalid config, low_speed_limit (-2000000000 ns) must not be negative");
  config.low_speed_limit.reset();
  config.max_redirects = -1;
  EXPECT_EQ(failure_of([&] { config.validate(); }).display(),
            "invalid config, max_redirects (-1) must not be negative");
}

TEST(ClientConfigTest, MaxActiveRequestsSaturates) {
  ClientConfig config;
  // Three times half of SIZE_MAX does not fit in size_t; a wrapped product would be a smaller,
  // plausible limit.
  config.max_host_connections = SIZE_MAX / 2;
  config.pipeline_length = 3;
  EXPECT_EQ(config.max_active_requests(), SIZE_MAX);
}

}  // namespace
}  // namespace tessaron_curl_client::downloader::config
