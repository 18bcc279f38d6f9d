// One HTTP request, built by a `Client` (client.hpp) and sent by it.
//
//   tessaron_http::Request req = client.request(Method::Post, endpoint + "/oauth2/token/builds");
//   req.query("grant_type", "refresh_token").header("Content-Type", "application/x-www-form-urlencoded");
//   tessaron_http::Response res = client.execute(std::move(req));
//
// A request only exists for a URL the client accepted (client.hpp). Building
// steps never send anything; those that can fail throw before changing the
// request.
//
// Thread rule: a plain value.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron_http/form_urlencoded.hpp"
#include "tessaron_http/headers.hpp"

namespace tessaron_http {

enum class Method : std::uint8_t { Get, Post, Put, Delete, Patch, Head };

// "GET", "POST", ...
std::string_view method_name(Method method) noexcept;

// Whether the caller's operation has been interrupted (paused or cancelled):
// true ends the request. Called on the thread that sends the request; must
// not throw.
using InterruptCheck = std::function<bool()>;

class Request {
 public:
  Method method() const noexcept { return method_; }
  // The URL as it will be sent, query pairs included.
  const std::string& url() const noexcept { return url_; }
  const Headers& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }
  // Overrides of the client's settings, when set.
  std::optional<std::chrono::milliseconds> timeout() const noexcept { return timeout_; }
  std::optional<std::size_t> max_body_bytes() const noexcept { return max_body_bytes_; }
  const InterruptCheck& interrupt_check() const noexcept { return interrupt_check_; }

  // Appends "name=value", form-encoded, to the URL's query (after "?" or "&",
  // before a fragment).
  Request& query(std::string_view name, std::string_view value);
  Request& query(const QueryPairs& pairs);

  // Makes `value` the one header field named `name` of this request; it
  // replaces a field of that name that the client sends by default or that a
  // body step set ("Content-Type" given twice is sent once).
  // Throws: HttpError (Builder) for a name that is not a token or a value
  // holding CR, LF or NUL; the message names the header, never its value.
  Request& header(std::string_view name, std::string value);

  // The body as given, with "Content-Type: application/json".
  Request& json(std::string text);
  // The pairs form-encoded as the body, with
  // "Content-Type: application/x-www-form-urlencoded".
  Request& form(const QueryPairs& pairs);
  // The bytes as the body; no Content-Type of its own.
  Request& body(std::string bytes);

  // The time limit of this request's whole exchange, instead of the client's.
  Request& timeout(std::chrono::milliseconds limit);
  // The largest body this request's answer may have, instead of the client's.
  Request& max_body_bytes(std::size_t limit);
  // Ends the request as soon as `check` answers true: it is asked before
  // anything is sent and then while the exchange runs (about once a second
  // while nothing arrives, more often while bytes flow), so that an
  // interrupted request ends within about a second whatever the server does.
  // An empty check (the default) is never asked.
  Request& interrupt_when(InterruptCheck check);

 private:
  friend class Client;
  Request(Method method, std::string url) : method_(method), url_(std::move(url)) {}

  Method method_;
  std::string url_;
  Headers headers_;
  std::string body_;
  std::optional<std::chrono::milliseconds> timeout_;
  std::optional<std::size_t> max_body_bytes_;
  InterruptCheck interrupt_check_;
};

}  // namespace tessaron_http
