// `ApiClient`: the blocking client of the store's web API, with its endpoint,
// its credentials, the authorized HTTP client derived from them and the retry
// state.
//
// One attempt (`send_request`): the request goes out on the authorized
// client. Any status but 401 is returned, unread, for the caller to judge
// (404, 429 and 5xx included). Its body is read by the caller; a body that
// never ended within the request's time limit, or that outgrew its size
// limit (an endless stream ends there), fails that read with `BadResponse`
// (status, the reason as text, the redacted final URL), so that the host
// learns which answer was bad; a body cut off by a broken connection fails
// it with the HTTP layer's Body failure. A 401 refreshes the credentials against the
// endpoint (credentials.hpp; plain ones come back unchanged), replaces the
// client's credentials and its HTTP client with new ones made from them, and
// fails with `AuthenticationFailed`; the next attempt then carries the new
// Authorization header.
//
// The retry loop (`get`, `send_with_retries`): at most 4 attempts. Each
// builds its request anew on the current HTTP client (a URL that cannot be
// parsed fails at once with the HTTP layer's error: no retry, no sleep) and
// sends it with `send_request`. An answer resets the backoff and is
// returned. A failure (transport, a 401, a failed refresh) is kept as the
// last error; the backoff (backoff.hpp) then gives the sleep before the next
// attempt, also after the fourth, or none, which ends the loop at once. A
// loop without an answer fails with `AuthenticationFailed` when the last
// error was one, and with `MaxRequestRetriesExceeded` holding the last error
// otherwise.
//
// Copies share the HTTP client (and its connections), copy the endpoint and
// the credentials, and start a backoff of their own at the moment of the
// copy; after that each refreshes on its own.
//
// Interrupt: a client given the interrupt check of its operation
// (`interrupt_when`; copies made afterwards keep it) watches it in every
// call: before each attempt, during each request and the credential refresh
// after a 401 (tessaron_http ends a request within about a second of the
// check answering true), and during the backoff's sleeps, which it takes in
// steps of `kInterruptPollInterval`. An interrupted call ends with
// `Interrupted` at once, whatever the attempt's error would have been: the
// operation ends as paused or cancelled, not as failed.
//
// Thread rule: one thread at a time per client (every call changes its
// state); copies may run on different threads. Calls block their thread,
// sleeps included, until they end or the interrupt check answers true.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "tessaron/api_client/backoff.hpp"
#include "tessaron/api_client/config.hpp"
#include "tessaron/credentials/credentials.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_http/client.hpp"

namespace tessaron::api_client::client {

// The time limit of each request of the API client.
inline constexpr std::chrono::seconds kApiRequestTimeout{60};
// Attempts of the retry loop.
inline constexpr int kMaxAttempts = 4;
// The longest step of a backoff sleep of a client that watches an interrupt.
inline constexpr std::chrono::milliseconds kInterruptPollInterval{100};

// Exactly one "Authorization" field: the plain token as the host gave it, or
// "Bearer " and the OAuth2 access token.
tessaron_http::Headers authorization_headers(credentials::Credentials credentials);

// An HTTP client whose every request carries the credentials' Authorization
// header, with a 60-second limit per request and gzip as `gzip` says.
// Throws: the HTTP layer's Builder failure (a token that cannot be a header
// value, say; the text names the header, never the token).
tessaron_http::Client make_authorized_client(const credentials::Credentials& credentials, bool gzip);

// Builds one attempt's request on the client's current HTTP client.
using RequestBuilder = std::function<tessaron_http::Request(const tessaron_http::Client&)>;

class ApiClient {
 public:
  // Throws: as `make_authorized_client`.
  explicit ApiClient(config::Config config);
  // The same, with the clock, sleep and random source of its retries (and of
  // its copies') given.
  ApiClient(config::Config config, std::shared_ptr<backoff::RetryTiming> timing);

  // A copy with a backoff of its own, started now (see the top of this file).
  ApiClient(const ApiClient& other);
  ApiClient& operator=(const ApiClient& other);
  ApiClient(ApiClient&&) noexcept = default;
  ApiClient& operator=(ApiClient&&) noexcept = default;
  ~ApiClient() = default;

  const std::string& endpoint() const noexcept { return endpoint_; }
  const credentials::Credentials& credentials() const noexcept { return credentials_; }
  const tessaron_http::Client& inner() const noexcept { return inner_; }
  const backoff::ExponentialBackoff& backoff() const noexcept { return backoff_; }

  // Makes every later call of this client, and of copies made from it
  // afterwards, watch `interrupted` (see the top of this file); an empty
  // check watches nothing. The check runs on the calling thread of each
  // call, so it must be safe from any thread that uses a copy.
  void interrupt_when(tessaron_http::InterruptCheck interrupted) { interrupted_ = std::move(interrupted); }

  // One attempt (see the top of this file).
  // Throws: the HTTP layer's transport failure; a failure of the refresh
  // (the old credentials stay); the Builder failure of the new HTTP client
  // (the new credentials stay); `AuthenticationFailed` after a 401;
  // `Interrupted` when the request or the refresh was interrupted.
  tessaron_http::Response send_request(const tessaron_http::Request& request);

  // The retry loop with a GET of `url`.
  // Throws: the HTTP layer's Url failure at once; `Interrupted` at once when
  // interrupted; `AuthenticationFailed` or `MaxRequestRetriesExceeded` when
  // no attempt got an answer.
  tessaron_http::Response get(std::string_view url);

  // The retry loop with the request `build` makes for each attempt (any
  // method, query, headers and body), with `max_attempts` attempts instead
  // of 4 where a call says so. Throws: as `get`, and whatever `build`
  // throws, at once.
  tessaron_http::Response send_with_retries(const RequestBuilder& build, int max_attempts = kMaxAttempts);

  // "ApiClient { inner: Client { ... }, endpoint: \"...\" }": never the
  // credentials or the backoff.
  std::string debug() const;

 private:
  // Sends `request` on the current HTTP client, watching the interrupt.
  tessaron_http::Response execute(const tessaron_http::Request& request) const;
  // Throws `Interrupted` when the interrupt check answers true.
  void raise_if_interrupted() const;
  // The backoff's sleep, cut short by the interrupt. Throws `Interrupted`.
  void sleep_unless_interrupted(std::chrono::nanoseconds duration) const;

  tessaron_http::Client inner_;
  std::string endpoint_;
  credentials::Credentials credentials_;
  backoff::ExponentialBackoff backoff_;
  tessaron_http::InterruptCheck interrupted_;
};

// The failure for an answer whose status the caller does not accept (never
// success): the body read whole as text (a failure to receive it is returned
// as it stands: the `BadResponse` of an endless or oversized body, see the
// top of this file, or the HTTP layer's error), then, when it is an `APIError` record, code
// 10032 -> `BranchNotFound`, 10036 -> `RedistributableNotFound`, any other ->
// `ApiError` (code, message, final URL); any other body (an empty one
// included) -> `BadResponse` (status, body text, final URL). The URL is
// redacted (tessaron_http/redact.hpp).
tessaron_error::Error parse_error_response(tessaron_http::Response response);

}  // namespace tessaron::api_client::client

namespace tessaron::api_client {
using client::ApiClient;
using client::parse_error_response;
}  // namespace tessaron::api_client
