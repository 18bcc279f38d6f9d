// The answer to one request: status, final URL (after redirects), the header
// fields of the final answer, and its body.
//
// `Client::execute` returns once the whole body has arrived (gzip decoded when
// the client asked for gzip), or once receiving it failed after the answer's
// headers had arrived: the response then carries that failure, and reading
// the body (`text`, `json`) throws it. A body larger than the request's limit
// is not kept: reading it throws the Body failure "the body is larger than
// the limit of N bytes". Callers that do not read the body never see these.
//
// Thread rule: a plain value; the body is read in place, any number of times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tessaron_error/failure.hpp"
#include "tessaron_http/headers.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron_http {

class Response {
 public:
  // A response with a whole body (the client's, or a test's).
  Response(std::uint16_t status, std::string url, Headers headers, std::string body)
      : status_(status), url_(std::move(url)), headers_(std::move(headers)), body_(std::move(body)) {}
  // A response whose body could not be received: `body_failure` is thrown on reading it.
  Response(std::uint16_t status, std::string url, Headers headers, tessaron_error::Error body_failure)
      : status_(status), url_(std::move(url)), headers_(std::move(headers)), body_failure_(std::move(body_failure)) {}

  std::uint16_t status() const noexcept { return status_; }
  // The URL of the final answer, exactly as requested or redirected to.
  // Put it into a failure text or log line only through `redact_url`.
  const std::string& url() const noexcept { return url_; }
  const Headers& headers() const noexcept { return headers_; }
  bool is_success() const noexcept { return status_ >= 200 && status_ < 300; }

  // The whole body.
  // Throws: the HttpError (Body) of a body that could not be received whole.
  const std::string& text() const;
  // Moves the whole body out (the response's own body is then empty).
  // Throws: as `text`.
  std::string take_text();

  // Reads the body as one T by the JSON layer's rules.
  // Throws: as `text`; HttpError (Decode) with the JSON layer's failure as its
  // cause and its exact text in the message when the body is not a T.
  template <class T>
  T json() const {
    const std::string& body = text();
    try {
      return tessaron_json::from_str<T>(body);
    } catch (const tessaron_error::Error& e) {
      throw decode_failure(e);
    }
  }

  // The failure that reading the body throws; null for a whole body.
  const tessaron_error::Error* body_failure() const noexcept { return body_failure_ ? &*body_failure_ : nullptr; }

  // Throws the HttpError (Status) of a status from 400 to 599; else nothing.
  void error_for_status() const;

 private:
  tessaron_error::Error decode_failure(const tessaron_error::Error& json_error) const;

  std::uint16_t status_;
  std::string url_;
  Headers headers_;
  std::string body_;
  std::optional<tessaron_error::Error> body_failure_;
};

}  // namespace tessaron_http
