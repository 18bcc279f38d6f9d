/*
 * Renders a transfer error as text: a plain message with any extra detail after a colon, and a
 * debug form with quoted strings and the numeric code.
 */
#include "tessaron_curl_client/downloader/types.hpp"

#include <fmt/format.h>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_curl_client::downloader {

std::string TransferError::display() const {
  return extra ? description + ": " + *extra : description;
}

std::string TransferError::debug() const {
  return fmt::format("Error {{ description: {}, code: {}, extra: {} }}",
                     tessaron_error::debug_text::quote(description), code,
                     extra ? "Some(" + tessaron_error::debug_text::quote(*extra) + ")" : std::string("None"));
}

}  // namespace tessaron_curl_client::downloader
