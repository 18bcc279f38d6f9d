// The crash-report client: turns error values and crashes into events and
// delivers them to the ingestion service in the background.
//
// Life: `init` makes a client from its options, binds it process-wide (the
// latest `init` wins: an earlier client stays alive, unbound, until its guard
// is released) and returns the guard that owns it. An address (`dsn`) that
// does not parse gives an inactive guard and binds no client at all; `init`
// never fails. Releasing the guard unbinds its client (unless a later one
// took its place), waits up to `shutdown_timeout` for the queued events to be
// delivered, cancels what is still in flight, and stops and joins the worker.
//
// Capture: `capture_error` and `capture_crash` build an event from the value,
// the bound client's global scope and the calling thread's scope (scope.hpp),
// queue it and return its id at once; the caller never waits for the network.
// The queue holds `queue_capacity` events; an event captured while it is full
// is dropped (its id is still returned). Without a bound client nothing is
// made and the nil id comes back.
//
// Event (JSON, the service's event format):
//   {"event_id": ID, "timestamp": RFC 3339 UTC, "platform": "native",
//    "level": "error" (capture_error) | "fatal" (capture_crash),
//    "release", "environment", "sdk": {"name", "version"},
//    "tags": {...} (merged scopes), "user": {"id", "username", "email"}
//    (present members only; left out without any), "fingerprint": [...]
//    (when a scope set one),
//    "exception": {"values": [...]}}
// One exception value per link of an error's cause chain, the innermost
// cause first and the error itself last, each {"type": the failure's type
// name, "value": its display text, "mechanism": {"type": "generic",
// "handled": true}, "stacktrace": {"frames": [...]}} (the frames of the
// backtrace captured with that link, outermost call first; left out when
// none was captured). A crash gives one value {"type": "panic", "value": the
// crash description, "mechanism": {"type": "panic", "handled": false}} with
// the frames of the crashing thread at the point where the crash was caught.
// Every text passes through `redact_secrets` (redact.hpp), and invalid UTF-8
// shows as U+FFFD.
//
// Envelope (the body posted to Dsn::envelope_url), three lines:
//   {"event_id": ID, "dsn": the address, "sent_at": RFC 3339 UTC, "sdk": {...}}
//   {"type": "event", "length": bytes of the event JSON, "content_type": "application/json"}
//   the event JSON
//
// Thread rule: every function here may be called from any thread. One worker
// thread per active client ("crash-report") does the rendering and sending.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "crash_report/scope.hpp"
#include "crash_report/transport.hpp"
#include "crash_report/uuid.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/failure.hpp"

namespace crash_report {

// This client's name and version, as the service is told.
inline constexpr std::string_view kClientName = "corvane.crash_report";
inline constexpr std::string_view kClientVersion = "1.0.0";

struct ClientOptions {
  std::string dsn;          // the project's address (dsn.hpp)
  std::string release;      // "name@version" of the reporting program
  std::string environment;  // "production", "staging", ...
  Scope scope;              // the global scope: read by every thread's events
  std::shared_ptr<Transport> transport;  // null: the libcurl transport
  std::size_t queue_capacity = 100;
  std::chrono::milliseconds shutdown_timeout{2000};
};

struct ClientStats {
  std::uint64_t captured = 0;   // events made (queued or dropped)
  std::uint64_t dropped = 0;    // never sent: the queue was full, or the client closed first
  std::uint64_t delivered = 0;  // accepted by the service (2xx)
  std::uint64_t failed = 0;     // sent but not accepted, or cancelled
};

namespace detail {
class ClientCore;
}

// Owns one client. Movable, not copyable.
class ClientGuard {
 public:
  // An inactive guard.
  ClientGuard() noexcept = default;
  ClientGuard(ClientGuard&&) noexcept = default;
  ClientGuard& operator=(ClientGuard&& other) noexcept;
  ClientGuard(const ClientGuard&) = delete;
  ClientGuard& operator=(const ClientGuard&) = delete;
  ~ClientGuard() { close(); }

  // True while the guard owns a client that is not closed.
  bool active() const noexcept;
  // Waits until every event queued so far has been through the transport,
  // at most `timeout`. True when the queue ran empty in time (also when
  // inactive).
  bool flush(std::chrono::milliseconds timeout) const;
  // The client's counts, also after it was closed.
  ClientStats stats() const;
  // Unbinds, drains (within the shutdown timeout), stops the worker. Idempotent.
  void close() noexcept;

 private:
  friend ClientGuard init(ClientOptions options);
  explicit ClientGuard(std::shared_ptr<detail::ClientCore> core) noexcept : core_(std::move(core)) {}
  std::shared_ptr<detail::ClientCore> core_;
};

ClientGuard init(ClientOptions options);

// True while a client is bound.
bool is_active() noexcept;

// The event id, or nil without a bound client. Never throw.
Uuid capture_error(const tessaron_error::Error& error) noexcept;
Uuid capture_crash(const tessaron_error::CrashInfo& crash) noexcept;

// Puts crash capture in front of the process-wide crash hook installed now
// (tessaron_error/crash.hpp): on a crash the bound client, if any, captures
// it first, then the earlier hook runs. Installing the hook again removes it.
void install_crash_integration();

}  // namespace crash_report
