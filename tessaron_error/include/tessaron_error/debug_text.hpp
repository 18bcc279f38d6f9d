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

#include "tessaron_base/utf8.hpp"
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

// The engine's one UTF-8 codec (debug text, lossy text, the JSON layer's
// strict checks), under the names the engine has always used for it.
using Utf8Sequence = tessaron_base::utf8::Sequence;
// Requires: i < bytes.size().
inline Utf8Sequence decode_utf8(std::string_view bytes, std::size_t i) noexcept {
  return tessaron_base::utf8::decode(bytes, i);
}
// Appends `code_point` as UTF-8 (a surrogate or one past U+10FFFF as U+FFFD).
inline void append_utf8(std::string& out, char32_t code_point) { tessaron_base::utf8::append(out, code_point); }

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
