/*
 * Replaces the values of token query parameters with a marker, in a bare URL or in any text that
 * quotes one. One pass copies characters and, after a ? or &, looks for a known key followed by
 * '='; the key is kept and its value skipped.
 */
#include "tessaron_http/redact.hpp"

#include "tessaron_http/headers.hpp"

namespace tessaron_http {
namespace {

// Quotes, brackets and white space end a value too, so the words after a quoted URL survive.
bool ends_value(char c) noexcept {
  return std::string_view("&# \t\r\n\"')<>").find(c) != std::string_view::npos;
}

// The length of "key=" at `at` when a token key starts there, else 0.
std::size_t token_key_length(std::string_view text, std::size_t at) noexcept {
  for (const std::string_view key : kTokenQueryKeys) {
    // The strict comparison guarantees a character after the key, which the '=' test reads. at
    // must not exceed the text's size, or the subtraction would wrap.
    if (text.size() - at > key.size() && equals_ignore_case(text.substr(at, key.size()), key) &&
        text[at + key.size()] == '=') {
      return key.size() + 1;
    }
  }
  return 0;
}

}  // namespace

std::string redact_url(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    out += c;
    if (c != '?' && c != '&') continue;
    const std::size_t key = token_key_length(text, i);
    if (key == 0) continue;
    out.append(text.substr(i, key));
    out += kRedactedMarker;
    // The skip stops on the ending character itself, so an & is copied in the next round and can
    // introduce another token key.
    i += key;
    while (i < text.size() && !ends_value(text[i])) ++i;
  }
  return out;
}

}  // namespace tessaron_http
