/*
 * Splits a callback's query into decoded pairs and picks out the login's two values. Splitting
 * comes before decoding, so an encoded "&" or "=" stays part of its value.
 */
#include "credentials/callback_query.hpp"

#include <utility>

#include "tessaron_json/utf8.hpp"

namespace tessaron::credentials::callback_query {
namespace {

// Gives -1 for a character that is not a hex digit, which `decode_component` tests before
// combining two digits.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_component(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return tessaron_json::lossy_utf8(bytes);
}

}  // namespace

tessaron_http::QueryPairs form_decode(std::string_view text) {
  tessaron_http::QueryPairs pairs;
  std::size_t start = 0;
  // Empty text makes one pass with an empty piece. After the last piece `start` is size + 1, which
  // ends the loop.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('&', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        pairs.emplace_back(decode_component(piece), std::string());
      } else {
        pairs.emplace_back(decode_component(piece.substr(0, equals)), decode_component(piece.substr(equals + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::string_view target_query(std::string_view target) {
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  const std::string_view rest = target.substr(question + 1);
  // Without a "#", `find` gives npos and `substr` takes the whole rest.
  return rest.substr(0, rest.find('#'));
}

CallbackParams callback_params(std::string_view query) {
  CallbackParams params;
  for (auto& [name, value] : form_decode(query)) {
    if (name == "code") {
      params.code = std::move(value);
    } else if (name == "state") {
      params.state = std::move(value);
    }
  }
  return params;
}

}  // namespace tessaron::credentials::callback_query
