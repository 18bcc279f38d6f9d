/*
 * Builds the failure value for each stage of a request and renders it as text. The factories pass
 * URLs, and details other than the JSON one, through redact_url before storing them, so display
 * and debug can print the members as they are. The kind picks the wording, and a Decode failure
 * also carries the JSON error as its cause.
 */
#include "tessaron_http/http_error.hpp"

#include <cassert>
#include <utility>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_http/redact.hpp"

namespace tessaron_http {

using tessaron_error::Error;

HttpError::HttpError(Kind kind, std::optional<std::string> url, std::optional<std::uint16_t> status,
                     std::string detail, std::optional<Error> cause, BodyReason body_reason)
    : kind_(kind),
      url_(std::move(url)),
      status_(status),
      detail_(std::move(detail)),
      cause_(std::move(cause)),
      body_reason_(body_reason) {}

// There is no URL member to fill here, but the detail may quote one, and redact_url works on free
// text as well.
Error HttpError::builder(std::string detail) {
  return Error(HttpError(Kind::Builder, std::nullopt, std::nullopt, redact_url(detail), std::nullopt));
}

Error HttpError::invalid_url(std::string_view url, std::string detail) {
  return Error(HttpError(Kind::Url, redact_url(url), std::nullopt, redact_url(detail), std::nullopt));
}

Error HttpError::transport(Kind kind, std::string_view url, std::string detail) {
  // The other kinds have factories of their own that fill in a status, reason or cause. The check
  // is gone when NDEBUG is defined.
  assert(kind == Kind::Connect || kind == Kind::Timeout || kind == Kind::Redirect || kind == Kind::Request);
  return Error(HttpError(kind, redact_url(url), std::nullopt, redact_url(detail), std::nullopt));
}

// The status is optional, and this is the one factory that passes a body reason; the others leave
// the constructor's default.
Error HttpError::body(std::string_view url, std::optional<std::uint16_t> status, std::string detail,
                      BodyReason reason) {
  return Error(HttpError(Kind::Body, redact_url(url), status, redact_url(detail), std::nullopt, reason));
}

Error HttpError::decode(std::string_view url, std::uint16_t status, Error json_error) {
  // The text is read first because json_error is moved into the new error on the next line.
  std::string detail = json_error.display();
  return Error(HttpError(Kind::Decode, redact_url(url), status, std::move(detail), std::move(json_error)));
}

Error HttpError::status(std::string_view url, std::uint16_t status) {
  // The detail stays empty since display words this kind from the status alone.
  return Error(HttpError(Kind::Status, redact_url(url), status, std::string(), std::nullopt));
}

// The pointer refers to a member, so it is valid only while this error lives.
const Error* HttpError::cause() const { return cause_ ? &*cause_ : nullptr; }

std::string HttpError::display() const {
  const std::string url = url_ ? *url_ : std::string();
  switch (kind_) {
    case Kind::Builder:
      return "failed to build the HTTP client: " + detail_;
    case Kind::Url:
      return "invalid URL (" + url + "): " + detail_;
    case Kind::Connect:
    case Kind::Timeout:
    case Kind::Redirect:
    case Kind::Request:
      return "error sending request for url (" + url + "): " + detail_;
    case Kind::Body:
      return "error reading response body from url (" + url + "): " + detail_;
    case Kind::Decode:
      return "error decoding response body from url (" + url + "): " + detail_;
    case Kind::Status: {
      const std::uint16_t s = status_.value_or(0);
      // error_for_status raises this for 400 to 599 only, so one comparison is enough: 404 reads
      // "client error (404)" and 503 "server error (503)".
      return std::string("HTTP status ") + (s < 500 ? "client" : "server") + " error (" + std::to_string(s) +
             ") for url (" + url + ")";
    }
  }
  // Reached only when kind_ holds none of the listed values. Leaving out a default label lets
  // compilers warn when a new kind has no case.
  return detail_;
}

std::string HttpError::debug() const {
  namespace dt = tessaron_error::debug_text;
  std::string out = "HttpError { kind: " + std::string(kind_name(kind_)) + ", url: " + dt::of(url_) +
                    ", status: " + dt::of(status_) + ", detail: " + dt::quote(detail_);
  // display leaves the cause out, because for Decode its text is already the detail.
  if (cause_) out += ", source: " + cause_->failure().debug();
  return out + " }";
}

std::string_view kind_name(HttpError::Kind kind) noexcept {
  switch (kind) {
    case HttpError::Kind::Builder: return "Builder";
    case HttpError::Kind::Url: return "Url";
    case HttpError::Kind::Connect: return "Connect";
    case HttpError::Kind::Timeout: return "Timeout";
    case HttpError::Kind::Redirect: return "Redirect";
    case HttpError::Kind::Request: return "Request";
    case HttpError::Kind::Body: return "Body";
    case HttpError::Kind::Decode: return "Decode";
    case HttpError::Kind::Status: return "Status";
  }
  return "Request";
}

}  // namespace tessaron_http
