// Debug-text helpers shared by every record's and failure's debug form.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron_error::debug_text {

// The text in double quotes: tab, CR and LF as \t \r \n; backslash, single and
// double quote preceded by a backslash; other non-printable characters as
// \u{hex}. Invalid UTF-8 bytes show as U+FFFD.
std::string quote(std::string_view text);

// The debug form of a value of the basic types.
inline std::string of(std::string_view text) { return quote(text); }
inline std::string of(const std::string& text) { return quote(text); }
inline std::string of(const char* text) { return quote(text); }
std::string of(bool value);
template <class T>
  requires std::is_arithmetic_v<T>
std::string of(T value) {
  return std::to_string(value);
}

// "Some(" + debug + ")" or "None".
template <class T>
std::string of(const std::optional<T>& value) {
  return value ? "Some(" + of(*value) + ")" : std::string("None");
}

// "[a, b]" and "{a, b}".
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
template <class T>
std::string of(const std::vector<T>& items) {
  return join(items, '[', ']');
}
template <class T>
std::string of(const std::set<T>& items) {
  return join(items, '{', '}');
}

// Replaces invalid UTF-8 sequences with U+FFFD (the display form of a path).
std::string lossy_utf8(std::string_view bytes);

}  // namespace tessaron_error::debug_text
