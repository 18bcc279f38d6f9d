/*
 * Encodes text as application/x-www-form-urlencoded: ASCII letters, digits and * - . _ stay, a
 * space becomes +, and other bytes become %XX. The pair overload builds on this, so {"a b", "c&d"}
 * gives a+b=c%26d.
 */
#include "tessaron_http/form_urlencoded.hpp"

namespace tessaron_http {

void append_form_encoded(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and index outside kHex.
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}

std::string form_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_form_encoded(out, text);
  return out;
}

std::string form_encode(const QueryPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // A written pair holds at least its '=', so out is empty only before the first one.
    if (!out.empty()) out += '&';
    append_form_encoded(out, name);
    out += '=';
    append_form_encoded(out, value);
  }
  return out;
}

}  // namespace tessaron_http
