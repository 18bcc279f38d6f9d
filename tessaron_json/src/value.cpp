/*
 * Reads arbitrary JSON into a Value tree and writes such a tree back. Reading looks at the kind of
 * the next value before it takes anything, then recurses for elements and members; writing
 * recurses in the same way over the alternative the variant holds.
 */
#include "tessaron_json/value.hpp"

#include "tessaron_json/json.hpp"

namespace tessaron_json {

Value Codec<Value>::read(Reader& r) {
  switch (r.peek()) {
    case Peek::Null:
      r.read_null_if_present();
      return Value(nullptr);
    case Peek::True:
    case Peek::False:
      return Value(r.read_bool());
    case Peek::Number: {
      const Number n = r.read_number("any valid JSON value");
      switch (n.kind) {
        case Number::Kind::U64: return Value(n.u);
        case Number::Kind::I64: return Value(n.i);
        // A double leaves the switch for the return below, while integers keep their own 64-bit
        // type, so large ones lose no digits.
        case Number::Kind::F64: break;
      }
      return Value(n.f);
    }
    case Peek::String:
      return Value(std::string(r.read_str()));
    case Peek::Array: {
      Value::Array items;
      r.begin_array();
      while (r.next_element()) items.push_back(read(r));
      r.end_array();
      return Value(std::move(items));
    }
    case Peek::Object: {
      Value::Object members;
      r.begin_object();
      std::string_view key;
      while (r.next_key(key)) {
        // The name is copied before the reader moves on, so it does not depend on the view staying
        // valid through the nested read.
        std::string owned(key);
        r.colon();
        // A repeated name keeps its last value: {"a":1,"a":2} gives a = 2.
        members.insert_or_assign(std::move(owned), read(r));
      }
      r.end_object();
      return Value(std::move(members));
    }
    default:
      r.fail_invalid_type("any valid JSON value");
  }
}

void Codec<Value>::write(Writer& w, const Value& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          w.null();
        } else if constexpr (std::is_same_v<V, bool>) {
          w.boolean(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::int64_t>) {
          w.integer(v);
        } else if constexpr (std::is_same_v<V, double>) {
          w.number(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          w.string(v);
        } else if constexpr (std::is_same_v<V, Value::Array>) {
          w.begin_array();
          for (const auto& item : v) write(w, item);
          w.end_array();
        } else {
          // Whatever is not listed above is taken as an object, so a new alternative of Value
          // needs its own branch before this one.
          w.begin_object();
          for (const auto& [k, item] : v) {
            w.key(k);
            write(w, item);
          }
          w.end_object();
        }
      },
      value.data());
}

std::string Codec<Value>::debug(const Value& value) { return to_string(value); }

}  // namespace tessaron_json
