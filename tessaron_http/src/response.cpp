/*
 * Gives access to a received body, or raises the failure that broke it off. That failure is
 * stored, not thrown on arrival, so the status stays usable and each read raises the same error
 * again.
 */
#include "tessaron_http/response.hpp"

namespace tessaron_http {

const std::string& Response::text() const {
  if (body_failure_) tessaron_error::raise(*body_failure_);
  return body_;
}

std::string Response::take_text() {
  if (body_failure_) tessaron_error::raise(*body_failure_);
  // Leaves an empty body behind, so a second call returns an empty string.
  return std::exchange(body_, std::string());
}

void Response::error_for_status() const {
  if (status_ >= 400 && status_ < 600) tessaron_error::raise(HttpError::status(url_, status_));
}

tessaron_error::Error Response::decode_failure(const tessaron_error::Error& json_error) const {
  return HttpError::decode(url_, status_, json_error);
}

}  // namespace tessaron_http
