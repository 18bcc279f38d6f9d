// The blocking HTTP client of the engine's web calls (the store's web API,
// the credential calls, the build-publishing calls), on libcurl's easy API.
//
//   tessaron_http::ClientConfig config;
//   config.timeout = std::chrono::seconds(60);
//   config.gzip = true;
//   config.default_headers.set("Authorization", "Bearer " + token);
//   const tessaron_http::Client client(std::move(config));   // throws HttpError (Builder)
//   tessaron_http::Response res = client.execute(client.request(Method::Get, url));
//
// Requests: GET, POST, PUT, DELETE, PATCH, HEAD, with a JSON body, a form
// body, raw bytes or none (request.hpp). Only http and https URLs are
// accepted: `request` parses the URL and refuses a malformed one with the
// HttpError (Url) before any connection is made. Redirects (at most
// `max_redirects`, to http or https only) are followed; the response reports
// the final URL. The client's default headers go with every request unless
// the request sets a field of the same name; an Authorization header is not
// sent on to another host after a redirect. With `gzip` the requests announce
// gzip and gzip answers are decoded.
//
// Limits: `timeout` bounds the whole exchange of each request, connecting
// and receiving included (a server that accepts the connection and never
// answers ends the call with the Timeout failure); `max_body_bytes` bounds
// the decoded body kept in memory (response.hpp). A request may set its own.
//
// Failures (http_error.hpp): Url when building a request; Connect, Timeout,
// Redirect or Request when no answer's headers arrived; a failure after the
// headers arrived stays inside the response as its body failure. A 4xx or
// 5xx answer is a response like any other.
//
// Interrupts: a request given an interrupt check (request.hpp) ends within
// about a second of the check answering true, whether it is connecting,
// waiting for an answer or receiving one, and `execute` then throws the
// engine's `Interrupted` (tessaron_error, code 2055), not an HttpError: the
// caller's operation was paused or cancelled, nothing failed.
//
// Logging (target tessaron_http::client): one debug line per exchange with
// the method, the redacted URL (redact.hpp) and the status or the failure,
// and at trace level the names of the request's header fields; never a
// header value or a body.
//
// Sharing: copies of a Client share one immutable configuration and one
// cache of open connections (and of name lookups and TLS sessions); the
// cache lives as long as the last copy. Each call of `execute` runs on its
// own easy handle.
//
// Thread rule: every member is const and safe to call from any number of
// threads at once, on one client or on copies.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron_http/headers.hpp"
#include "tessaron_http/request.hpp"
#include "tessaron_http/response.hpp"

namespace tessaron_http {

// The body limit of API answers: far above any record the store sends.
inline constexpr std::size_t kDefaultMaxBodyBytes = std::size_t{64} << 20;

struct ClientConfig {
  // The time limit of each request's whole exchange; none: no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Announce gzip and decode gzip answers.
  bool gzip = false;
  // Sent with every request (a request's own field of the same name wins).
  Headers default_headers;
  // The largest decoded body kept in memory.
  std::size_t max_body_bytes = kDefaultMaxBodyBytes;
  // Redirects followed at most; 0 follows none (the 3xx answer is returned).
  long max_redirects = 10;
};

class Client {
 public:
  // Throws: HttpError (Builder) when libcurl cannot be set up, or a default
  // header is not a valid field (the message names the header only).
  explicit Client(ClientConfig config = {});

  // A request of `method` to `url`.
  // Throws: HttpError (Url) for a URL that is not an absolute http or https
  // URL libcurl can parse (nothing is sent).
  Request request(Method method, std::string_view url) const;
  Request get(std::string_view url) const { return request(Method::Get, url); }

  // Sends the request and receives the answer (see the top of this file).
  // Throws: HttpError (Connect, Timeout, Redirect, Request) when no answer
  // arrived; `Interrupted` once the request's interrupt check answers true.
  Response execute(const Request& request) const;

  const ClientConfig& config() const noexcept;
  // "Client { timeout: Some(60000ms), gzip: true, default_headers: [\"Authorization\"] }"
  std::string debug() const;

  // True when the two clients share one connection cache (one is a copy of the other).
  bool shares_connections_with(const Client& other) const noexcept { return shared_ == other.shared_; }

 private:
  struct Shared;
  std::shared_ptr<const Shared> shared_;
};

}  // namespace tessaron_http
