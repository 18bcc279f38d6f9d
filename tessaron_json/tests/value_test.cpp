/*
 * Parses JSON into `Value` and pins which number alternative is held, the key order and the text
 * written back.
 */
#include "tessaron_json/value.hpp"

#include <gtest/gtest.h>

#include "tessaron_json/json.hpp"

namespace tessaron_json {
namespace {

TEST(Value, KeepsTheKindOfEachNumber) {
  // Non-negative integers are held unsigned, so `-0` becomes 0 and 9223372036854775808, one past
  // the signed maximum, still fits. A fraction or exponent makes a double, so `1e2` comes back as
  // `100.0`.
  const Value v = from_str<Value>("[0, -0, 7, -7, 18446744073709551615, -9223372036854775808, 1.0, 1e2, 9223372036854775808]");
  const auto& items = std::get<Value::Array>(v.data());
  ASSERT_EQ(items.size(), 9u);
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(items[0].data()));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(items[1].data()));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(items[2].data()));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(items[3].data()));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(items[4].data()));
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(items[5].data()));
  EXPECT_TRUE(std::holds_alternative<double>(items[6].data()));
  EXPECT_TRUE(std::holds_alternative<double>(items[7].data()));
  EXPECT_TRUE(std::holds_alternative<std::uint64_t>(items[8].data()));
  EXPECT_EQ(to_string(v), "[0,0,7,-7,18446744073709551615,-9223372036854775808,1.0,100.0,9223372036854775808]");
}

TEST(Value, ObjectsAreSortedAndTheLaterOfTwoKeysWins) {
  // The second `b` replaces the first outright: 1 gives way to the object.
  const Value v = from_str<Value>(R"({"b":1,"a":{"y":[],"x":null},"b":{"c":true}})");
  EXPECT_EQ(to_string(v), R"({"a":{"x":null,"y":[]},"b":{"c":true}})");
  EXPECT_EQ(debug_string(v), to_string(v));
  EXPECT_EQ(from_str<Value>(to_string_pretty(v)), v);
}

}  // namespace
}  // namespace tessaron_json
