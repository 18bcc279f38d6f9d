// The failure of the HTTP layer: not a TessaronError kind (a report of it
// carries the code 9001), always inside a tessaron_error::Error.
//
// Kinds and display texts (URL = the request's URL through `redact_url`):
//   Builder   "failed to build the HTTP client: DETAIL"
//   Url       "invalid URL (URL): DETAIL"              nothing was sent
//   Connect   "error sending request for url (URL): DETAIL"   no connection
//   Timeout   "error sending request for url (URL): DETAIL"   time limit, before an answer
//   Redirect  "error sending request for url (URL): DETAIL"   too many or a refused redirect
//   Request   "error sending request for url (URL): DETAIL"   any other transport failure
//   Body      "error reading response body from url (URL): DETAIL"
//                                          the answer's body could not be received whole;
//                                          `body_reason` says why
//   Decode    "error decoding response body from url (URL): JSON TEXT"
//                                          the body is not the expected record; the
//                                          JSON layer's failure is the cause
//   Status    "HTTP status client error (404) for url (URL)" / "... server error (503) ..."
// DETAIL is libcurl's description of the failure (through `redact_url` too).
// Debug: HttpError { kind: K, url: Some("..."), status: Some(404), detail: "..." }.
//
// Thread rule: immutable after construction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron_error/failure.hpp"

namespace tessaron_http {

class HttpError final : public tessaron_error::Failure {
 public:
  enum class Kind : std::uint8_t { Builder, Url, Connect, Timeout, Redirect, Request, Body, Decode, Status };

  // Why the body of a Body failure could not be received whole.
  enum class BodyReason : std::uint8_t {
    Other,     // the connection broke or closed mid-body, or memory ran out
    TooLarge,  // it grew past the request's limit (counted after decoding)
    TimedOut,  // the request's time limit passed before it ended
  };

  static tessaron_error::Error builder(std::string detail);
  static tessaron_error::Error invalid_url(std::string_view url, std::string detail);
  // Requires: kind is Connect, Timeout, Redirect or Request.
  static tessaron_error::Error transport(Kind kind, std::string_view url, std::string detail);
  static tessaron_error::Error body(std::string_view url, std::optional<std::uint16_t> status, std::string detail,
                                    BodyReason reason = BodyReason::Other);
  static tessaron_error::Error decode(std::string_view url, std::uint16_t status, tessaron_error::Error json_error);
  static tessaron_error::Error status(std::string_view url, std::uint16_t status);

  std::string display() const override;
  std::string debug() const override;
  std::string_view name() const override { return "tessaron_http::HttpError"; }
  const tessaron_error::Error* cause() const override;

  Kind kind() const noexcept { return kind_; }
  // The request's URL, redacted; none for a Builder failure.
  const std::optional<std::string>& url() const noexcept { return url_; }
  std::optional<std::uint16_t> status_code() const noexcept { return status_; }
  const std::string& detail() const noexcept { return detail_; }
  bool is_timeout() const noexcept { return kind_ == Kind::Timeout; }
  bool is_connect() const noexcept { return kind_ == Kind::Connect; }
  // Other for every kind but Body.
  BodyReason body_reason() const noexcept { return body_reason_; }

 private:
  HttpError(Kind kind, std::optional<std::string> url, std::optional<std::uint16_t> status, std::string detail,
            std::optional<tessaron_error::Error> cause, BodyReason body_reason = BodyReason::Other);

  Kind kind_;
  std::optional<std::string> url_;
  std::optional<std::uint16_t> status_;
  std::string detail_;
  std::optional<tessaron_error::Error> cause_;
  BodyReason body_reason_;
};

std::string_view kind_name(HttpError::Kind kind) noexcept;

}  // namespace tessaron_http
