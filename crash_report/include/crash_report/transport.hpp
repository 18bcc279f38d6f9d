// How envelopes leave the process.
//
// The client's worker hands each envelope to a `Transport`, one at a time.
// The real one posts it over HTTP(S) with libcurl; tests use an in-memory one
// (crash_report/testing/recording_transport.hpp). A transport reports the
// outcome and never throws; what it could not deliver is dropped, never
// retried (a crash report is worth less than the user's bandwidth).
//
// Thread rule: `send` is called by the client's worker thread only, never
// twice at once for one client; a transport shared by two clients must be
// safe for that.
#pragma once

#include <atomic>
#include <memory>
#include <string>

namespace crash_report {

struct TransportRequest {
  std::string url;          // the project's envelope endpoint (dsn.hpp)
  std::string auth_header;  // the X-Sentry-Auth value
  std::string body;         // the envelope (client.hpp)
};

struct TransportResult {
  long status = 0;     // the HTTP status; 0 when none was received
  std::string error;   // what failed before a status arrived; empty otherwise
  bool delivered() const noexcept { return error.empty() && status >= 200 && status < 300; }
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Delivers one envelope. Blocks until it is done or has failed, or soon
  // after `cancel` turns true (the client is closing and its wait ran out),
  // whichever comes first.
  virtual TransportResult send(const TransportRequest& request, const std::atomic<bool>& cancel) noexcept = 0;
};

// POST with "Content-Type: application/x-sentry-envelope" and the
// X-Sentry-Auth header; http and https only, no redirects; 10 s to connect,
// 30 s per request; a cancel ends the transfer within about a second.
// libcurl is initialised once per process, on first use.
std::shared_ptr<Transport> make_curl_transport();

}  // namespace crash_report
