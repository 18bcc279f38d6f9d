#include "tessaron_error/debug_text.hpp"

#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

namespace tessaron_error::debug_text {
namespace {

// Characters shown escaped in debug text: controls, invisible format
// characters and combining marks (which would otherwise attach themselves to
// the quote or the character before them and hide in a log line).
bool printable(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  static constexpr Range kHidden[] = {
      {0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x0300, 0x036F},
      {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0600, 0x0605}, {0x061C, 0x061C},
      {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x180E, 0x180E}, {0x1AB0, 0x1AFF},
      {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064},
      {0x2066, 0x206F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xE0100, 0xE01EF},
  };
  for (const Range& r : kHidden) {
    if (cp < r.first) return true;
    if (cp <= r.last) return false;
  }
  return true;
}

// Appends `text` with what debug text escapes escaped; quotes and backslashes
// too when `quoting`.
void append_escaped(std::string& out, std::string_view text, bool quoting) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\\': out += quoting ? "\\\\" : "\\"; continue;
        case '\'': out += quoting ? "\\'" : "'"; continue;
        case '"': out += quoting ? "\\\"" : "\""; continue;
        default: break;
      }
      if (printable(c)) {
        out += static_cast<char>(c);
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
        out += buf;
      }
      continue;
    }
    const Utf8Sequence sequence = decode_utf8(text, i);
    i += sequence.length;
    const char32_t cp = sequence.code_point;
    if (printable(cp)) {
      append_utf8(out, cp);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, true);
  out += '"';
  return out;
}

void append_unquoted(std::string& out, std::string_view text) { append_escaped(out, text, false); }

std::string of(bool value) { return value ? "true" : "false"; }

std::string of(uint128 value) {
  char digits[40];  // 2^128 has 39 digits
  char* first = digits + sizeof digits;
  do {
    *--first = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  return std::string(first, digits + sizeof digits);
}

std::string of(double value) {
  // The shortest text that reads back as the same number, and always with a
  // decimal point for finite whole numbers (1.0, not 1), so a float never
  // reads as an integer in a log line.
  std::string out = fmt::format("{}", value);
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      out += bytes[i++];
      continue;
    }
    const Utf8Sequence sequence = decode_utf8(bytes, i);
    i += sequence.length;
    append_utf8(out, sequence.code_point);
  }
  return out;
}

}  // namespace tessaron_error::debug_text
