/*
 * Keeps header fields in a flat, ordered list where a name may repeat, and matches names without
 * regard to ASCII case. set leaves one field per name, append adds without looking, and get
 * answers with the first match. None of these check the text; invalid_field_reason does that
 * separately, and callers run it before a field goes out.
 */
#include "tessaron_http/headers.hpp"

#include <algorithm>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_http {
namespace {

// Handles ASCII alone, so the result does not depend on the locale as std::tolower's does.
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// RFC 9110 token characters.
bool is_token_char(char c) noexcept {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

bool equals_ignore_case(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

Headers::Headers(std::initializer_list<Field> fields) {
  for (const Field& f : fields) append(f.first, f.second);
}

void Headers::set(std::string_view name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& f) { return equals_ignore_case(f.first, name); });
  if (first == fields_.end()) {
    fields_.emplace_back(std::string(name), std::move(value));
    return;
  }
  // The first match keeps its place and the spelling of its name; later fields of that name are
  // dropped.
  first->second = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& f) { return equals_ignore_case(f.first, name); }),
                fields_.end());
}

void Headers::append(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equals_ignore_case(f.first, name); });
}

// The view points into the stored value and goes stale once that field is changed or removed.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equals_ignore_case(f.first, name)) return f.second;
  }
  return std::nullopt;
}

void Headers::override_with(const Headers& over) {
  // Removal finishes before anything is added, so a name that over holds twice arrives twice. In a
  // single loop the second removal would drop the first copy.
  for (const Field& f : over.fields_) remove(f.first);
  for (const Field& f : over.fields_) fields_.push_back(f);
}

std::string Headers::names_text() const {
  std::string out = "[";
  for (const Field& f : fields_) {
    if (out.size() > 1) out += ", ";
    out += '"' + f.first + '"';
  }
  return out + "]";
}

std::optional<std::string> invalid_field_reason(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), is_token_char)) {
    return "invalid header name " + tessaron_error::debug_text::quote(name);
  }
  // The explicit length keeps the NUL in the set. The message gives the header's name but not its
  // value, which may be a credential.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return "the value of header " + std::string(name) + " holds a line break or a NUL byte";
  }
  return std::nullopt;
}

}  // namespace tessaron_http
