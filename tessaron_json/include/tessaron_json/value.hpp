// Any JSON value, read whole: the generic form for texts whose shape no record
// fixes. Objects keep their members sorted by key; a repeated key keeps the
// later value. Numbers keep the kind they were read as (see `Number`).
//
// Thread rule: a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tessaron_json/record.hpp"

namespace tessaron_json {

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value>;
  using Data = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string,
                            Array, Object>;

  Value() = default;
  Value(Data data) : data_(std::move(data)) {}  // NOLINT(google-explicit-constructor)

  const Data& data() const noexcept { return data_; }
  Data& data() noexcept { return data_; }
  bool is_null() const noexcept { return std::holds_alternative<std::nullptr_t>(data_); }

  friend bool operator==(const Value&, const Value&) = default;

 private:
  Data data_;
};

template <>
struct Codec<Value> {
  static Value read(Reader& r);
  static void write(Writer& w, const Value& value);
  // The compact JSON text.
  static std::string debug(const Value& value);
  static std::string expected() { return "any valid JSON value"; }
};

}  // namespace tessaron_json
