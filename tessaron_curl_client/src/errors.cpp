/*
 * Builds the errors this client raises, each a foreign failure with a type name, a display text
 * and a debug text.
 */
#include "tessaron_curl_client/errors.hpp"

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_curl_client::errors {

tessaron_error::Error client_error(std::string message) {
  // Copied before the move below empties the message; both texts are the same.
  std::string debug = message;
  return tessaron_error::Error(
      tessaron_error::ForeignFailure("tessaron_curl_client::Error", std::move(message), std::move(debug)));
}

// For "curl_multi_wait", 3 and "out of memory", the display text is "curl_multi_wait failed: out
// of memory (code 3)".
tessaron_error::Error curl_error(std::string what, int code, std::string text) {
  std::string display = fmt::format("{} failed: {} (code {})", what, text, code);
  std::string debug = fmt::format("CurlError {{ call: {}, code: {}, description: {} }}",
                                  tessaron_error::debug_text::quote(what), code,
                                  tessaron_error::debug_text::quote(text));
  return tessaron_error::Error(
      tessaron_error::ForeignFailure("curl::Error", std::move(display), std::move(debug)));
}

}  // namespace tessaron_curl_client::errors
