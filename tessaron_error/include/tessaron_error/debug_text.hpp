// Debug-text helpers shared by every record's and failure's debug form.
//
// quote("a\"b")          -> "a\"b" (in quotes, escaped)
// of(std::optional<T>)   -> Some(<debug of T>) or None
// of(std::vector<T>)     -> [a, b]
// of(std::set<T>)        -> {a, b}
// of(bool), of(number)   -> true / 42 / 1.5
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tessaron_error::debug_text {

// The text in double quotes: tab, CR and LF as \t \r \n; backslash, single and
// double quote preceded by a backslash; other non-printable characters as
// \u{hex}. Invalid UTF-8 bytes show as U+FFFD.
std::string quote(std::string_view text);

// Replaces invalid UTF-8 sequences with U+FFFD (the display form of a path).
std::string lossy_utf8(std::string_view bytes);

// The debug form of a value of the basic types. All overloads are declared
// before any is defined, so that nested containers find each other.
inline std::string of(std::string_view text);
inline std::string of(const std::string& text);
inline std::string of(const char* text);
std::string of(bool value);
std::string of(double value);
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
std::string of(T value);
template <class T>
std::string of(const std::optional<T>& value);
template <class T>
std::string of(const std::vector<T>& items);
template <class T, class Compare>
std::string of(const std::set<T, Compare>& items);

// Elements in debug form, joined by ", " between `open` and `close`.
template <class Range>
std::string join(const Range& items, char open, char close) {
  std::string out(1, open);
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += of(item);
  }
  out += close;
  return out;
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
