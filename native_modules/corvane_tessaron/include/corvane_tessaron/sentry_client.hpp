// The engine's crash-report client, made from the "sentry" settings of the
// configuration (config.hpp).
//
// `SentryClient::new_`, in this order:
//   1. switches backtrace capture on for the whole process (the error
//      facility's atomic switch; the process environment is never touched,
//      since setenv would race every other thread's getenv in the host);
//   2. makes the client with the built-in report endpoint, the release
//      "corvane_tessaron@1.10.2" and the settings' environment, its global
//      scope holding the tag "js_build_number" (the settings' build number)
//      and the report user (id, user name, e-mail: those the settings have);
//   3. puts the client's crash capture in front of the crash hook installed
//      at that moment (the logging panic hook, error_utils.hpp), so that a
//      crash is reported first and then logged.
// It never fails: an endpoint that does not parse, or a worker that cannot
// start, gives a guard without a client, and every capture then gives the
// nil id.
//
// Built-in report endpoint: fixed when the engine is built (CMake cache
// variable TESSARON_CRASH_REPORT_ENDPOINT, in the service's address form
// "https://<32 hex digit public key>@<host>/<project id>"). Nothing at run
// time changes it. The default is a placeholder at a reserved ".invalid"
// host that never resolves: the reports of a build without a real endpoint
// are dropped by the client after a failed name lookup.
//
// Releasing the guard unbinds and closes the client: queued reports get about
// two seconds to leave, then the worker stops. The application manager holds
// the guard for its whole life.
//
// Thread rule: made and released by one owner; `flush` and `stats` from any
// thread.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "corvane_tessaron/config.hpp"
#include "crash_report/client.hpp"
#include "crash_report/transport.hpp"

namespace corvane_tessaron::error_utils {

// The built-in report endpoint.
std::string_view crash_report_endpoint() noexcept;

class SentryClient {
 public:
  static SentryClient new_(SentryConfig config);
  // The same with another transport (tests record envelopes in memory); the
  // endpoint stays the built-in one.
  static SentryClient new_(SentryConfig config, std::shared_ptr<crash_report::Transport> transport);

  SentryClient(SentryClient&&) noexcept = default;
  SentryClient& operator=(SentryClient&&) noexcept = default;

  bool active() const noexcept { return guard_.active(); }
  bool flush(std::chrono::milliseconds timeout) const { return guard_.flush(timeout); }
  crash_report::ClientStats stats() const { return guard_.stats(); }

 private:
  explicit SentryClient(crash_report::ClientGuard guard) noexcept : guard_(std::move(guard)) {}
  crash_report::ClientGuard guard_;
};

}  // namespace corvane_tessaron::error_utils
