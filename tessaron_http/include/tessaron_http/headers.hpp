// The header fields of a request or a response: (name, value) pairs in the
// order they were given or received. Names compare without regard to ASCII
// case ("content-type" names the same field as "Content-Type").
//
// Header values may be secrets (the Authorization header carries the user's
// token): nothing in the HTTP layer ever logs or reports a value; diagnostics
// show names only (`names_text`).
//
// Thread rule: a plain value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessaron_http {

// True when `a` and `b` are equal but for the case of ASCII letters.
bool equals_ignore_case(std::string_view a, std::string_view b) noexcept;

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields);

  // Makes `value` the one field named `name`: the first field of that name
  // takes the value, later ones are removed; a new name is added at the end.
  void set(std::string_view name, std::string value);
  // Adds a field at the end, keeping any of the same name.
  void append(std::string name, std::string value);
  void remove(std::string_view name);

  // The value of the first field named `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  // Every field of `over` replaces the fields of its name here (a request's
  // own headers over the client's defaults).
  void override_with(const Headers& over);

  const std::vector<Field>& fields() const noexcept { return fields_; }
  std::size_t size() const noexcept { return fields_.size(); }
  bool empty() const noexcept { return fields_.empty(); }
  auto begin() const noexcept { return fields_.begin(); }
  auto end() const noexcept { return fields_.end(); }

  // The names alone, in order, for diagnostics: ["Accept", "Authorization"].
  std::string names_text() const;

  friend bool operator==(const Headers&, const Headers&) = default;

 private:
  std::vector<Field> fields_;
};

// Why a name or value cannot go into a header field, or nullopt when it can:
// a name must be a non-empty HTTP token; a value must hold no CR, LF or NUL
// (which would let it start another field). The reason never quotes the value.
std::optional<std::string> invalid_field_reason(std::string_view name, std::string_view value);

}  // namespace tessaron_http
