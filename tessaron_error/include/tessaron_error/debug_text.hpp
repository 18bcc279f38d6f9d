// Debug-text helpers shared by every record's and failure's debug form.
//
// quote("a\"b")          -> "a\"b" (in quotes, escaped)
// of(std::optional<T>)   -> Some(<debug of T>) or None
// of(std::vector<T>)     -> [a, b]
// of(std::set<T>)        -> {a, b}
// join(items, '[', ']', debug) -> [a, b] with each element's text from debug
// of(bool), of(number)   -> true / 42 / 1.5 (a 128-bit number in decimal too)
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessaron_error/uint128.hpp"

namespace tessaron_error::debug_text {

// The text in double quotes: tab, CR and LF as \t \r \n; backslash, single and
// double quote preceded by a backslash; other non-printable characters as
// \u{hex}. Invalid UTF-8 bytes show as U+FFFD.
std::string quote(std::string_view text);

// Appends `text` to `out` escaped as inside `quote`, except that quotes and
// backslashes stay as they are: text that is already partly debug text (a
// log message) stays readable, and no control character gets through.
void append_unquoted(std::string& out, std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD (the display form of a path):
// one U+FFFD per Utf8Sequence that is not Valid (below).
std::string lossy_utf8(std::string_view bytes);

// One UTF-8 sequence, as decoded from the byte at `i` on: the one decoder of
// the engine (debug text, lossy text, the JSON layer's strict checks).
struct Utf8Sequence {
  enum class Status : std::uint8_t {
    Valid,
    // Not UTF-8: a byte that starts no sequence, or one that breaks off the
    // sequence started (overlong forms, surrogates and values past U+10FFFF
    // break off at their second byte).
    Invalid,
    // The bytes end inside a sequence that was valid so far.
    Truncated,
  };
  Status status;
  // The code point; U+FFFD unless Valid.
  char32_t code_point;
  // The bytes taken: the whole sequence, or the longest valid start of an
  // invalid one (at least 1), or all that is left when Truncated.
  std::size_t length;
};
// Requires: i < bytes.size().
inline Utf8Sequence decode_utf8(std::string_view bytes, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {Utf8Sequence::Status::Valid, b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;  // the range allowed for the second byte
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {Utf8Sequence::Status::Invalid, 0xFFFD, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) return {Utf8Sequence::Status::Truncated, 0xFFFD, k};
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {Utf8Sequence::Status::Invalid, 0xFFFD, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Utf8Sequence::Status::Valid, cp, len};
}

// Appends `code_point` (at most U+10FFFF, no surrogate) encoded as UTF-8.
void append_utf8(std::string& out, char32_t code_point);

// The debug form of a value of the basic types. All overloads are declared
// before any is defined, so that nested containers find each other.
inline std::string of(std::string_view text);
inline std::string of(const std::string& text);
inline std::string of(const char* text);
std::string of(bool value);
std::string of(double value);
// The decimal digits of a 128-bit number.
std::string of(uint128 value);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string of(T value);
template <class T>
std::string of(const std::optional<T>& value);
template <class T>
std::string of(const std::vector<T>& items);
template <class T, class Compare>
std::string of(const std::set<T, Compare>& items);

// Elements in the form `debug` gives them (`of` by default), joined by ", "
// between `open` and `close`.
template <class Range, class Debug>
std::string join(const Range& items, char open, char close, Debug&& debug) {
  std::string out(1, open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += debug(item);
  }
  out += close;
  return out;
}
template <class Range>
std::string join(const Range& items, char open, char close) {
  return join(items, open, close, [](const auto& item) { return of(item); });
}

inline std::string of(std::string_view text) { return quote(text); }
inline std::string of(const std::string& text) { return quote(text); }
inline std::string of(const char* text) { return quote(text); }

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string of(T value) {
  return std::to_string(value);
}

template <class T>
std::string of(const std::optional<T>& value) {
  return value ? "Some(" + of(*value) + ")" : std::string("None");
}

template <class T>
std::string of(const std::vector<T>& items) {
  return join(items, '[', ']');
}

template <class T, class Compare>
std::string of(const std::set<T, Compare>& items) {
  return join(items, '{', '}');
}

}  // namespace tessaron_error::debug_text
