/*
 * Starts crash reporting: backtrace capture is switched on first, then the client options are
 * filled from the caller's config and the build's endpoint, and the crash integration is installed
 * once the client exists.
 */
#include "corvane_tessaron/sentry_client.hpp"

#include <utility>

#include "corvane_tessaron/error_utils.hpp"
#include "tessaron_error/failure.hpp"

// Set by the build (TESSARON_CRASH_REPORT_ENDPOINT); the fallback keeps a
// build outside CMake inert.
#ifndef CORVANE_TESSARON_CRASH_REPORT_ENDPOINT
#define CORVANE_TESSARON_CRASH_REPORT_ENDPOINT "https://00000000000000000000000000000000@crash-reports.invalid/0"
#endif

namespace corvane_tessaron::error_utils {

std::string_view crash_report_endpoint() noexcept { return CORVANE_TESSARON_CRASH_REPORT_ENDPOINT; }

// Leaves the transport null, and that null goes into the client options unchanged.
SentryClient SentryClient::new_(SentryConfig config) { return new_(std::move(config), nullptr); }

// The config is taken by value and its strings are moved out one by one, so a field must not be
// read again after its line here.
SentryClient SentryClient::new_(SentryConfig config, std::shared_ptr<crash_report::Transport> transport) {
  tessaron_error::set_backtrace_capture(true);

  crash_report::ClientOptions options;
  options.dsn = std::string(crash_report_endpoint());
  options.release = release_name();
  options.environment = std::move(config.environment);
  options.transport = std::move(transport);
  options.scope.set_tag("js_build_number", std::move(config.build_number));
  options.scope.set_user(
      crash_report::User{std::move(config.user_id), std::move(config.user_name), std::move(config.email)});
  SentryClient client(crash_report::init(std::move(options)));

  crash_report::install_crash_integration();
  return client;
}

}  // namespace corvane_tessaron::error_utils
