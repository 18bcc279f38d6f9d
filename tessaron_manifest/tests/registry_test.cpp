// `RegistryKey` JSON, and the registry operations, which have no effect on
// this platform.
#include "tessaron/registry.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::registry {
namespace {

using test_support::outcome;

// Members may come in any order, but output is always key, value, type, and only `type` may be
// absent or null. With several fields missing, the first in that order is named, so `{}` reports
// `key`. The array form is positional and stricter: `["k", "v"]` is refused at its closing
// bracket, column 10, because even a null type must be written out.
TEST(RegistryKeyJson, Table) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {R"({"key": "k", "value": "v"})", R"(OK {"key":"k","value":"v","type":null})"},
      {R"({"type":"REG_SZ","value":"v","key":"k"})", R"(OK {"key":"k","value":"v","type":"REG_SZ"})"},
      {R"({"key": "k", "value": "v", "type": null, "extra": [1, 2]})",
       R"(OK {"key":"k","value":"v","type":null})"},
      {R"({"value": "v"})", "ERR missing field `key` at line 1 column 14"},
      {R"({"key": "k"})", "ERR missing field `value` at line 1 column 12"},
      {"{}", "ERR missing field `key` at line 1 column 2"},
      {R"({"key": 1, "value": "v"})", "ERR invalid type: integer `1`, expected a string at line 1 column 9"},
      {R"({"key":"k","value":"v","type":7})",
       "ERR invalid type: integer `7`, expected a string at line 1 column 31"},
      {R"({"key":"k","key":"k","value":"v"})", "ERR duplicate field `key` at line 1 column 16"},
      {R"(["k", "v", null])", R"(OK {"key":"k","value":"v","type":null})"},
      {R"(["k", "v"])", "ERR invalid length 2, expected struct RegistryKey with 3 elements at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<RegistryKey>(c.input), c.expected) << c.input;
}

// The debug form uses the C++ member name `typ`, not the JSON name `type`, and escapes the quote
// inside the value.
TEST(RegistryKeyJson, DebugForm) {
  EXPECT_EQ(tessaron_json::debug_string(RegistryKey{.key = "k", .value = "v\"", .typ = "REG_SZ"}),
            R"(RegistryKey { key: "k", value: "v\"", typ: Some("REG_SZ") })");
}

// Callers rely on these answers: an empty completion value counts as met, and
// nothing is kept between calls.
TEST(RegistryOnThisPlatform, EveryOperationSucceedsWithoutEffect) {
  // Read before the `set` as well as after it, so the second empty answer shows that the write
  // stored nothing.
  EXPECT_EQ(posix::get("HKLM\\Software\\X"), "");
  EXPECT_NO_THROW(posix::set("HKLM\\Software\\X", "value"));
  EXPECT_EQ(posix::get("HKLM\\Software\\X"), "");
  // Deleting a value that reads as empty must not throw either.
  EXPECT_NO_THROW(posix::delete_value("HKLM\\Software\\X"));
  // The path need not exist: the call still has to return normally.
  EXPECT_NO_THROW(posix::set_keys({RegistryKey{.key = "k", .value = "v", .typ = std::nullopt}}, "/nonexistent"));
  EXPECT_NO_THROW(application::register_application({.id = "a", .name = "n", .install_path = "/x"}));
  // Uses the id registered just above; only the absence of an exception is checked.
  EXPECT_NO_THROW(application::unregister("a"));
}

}  // namespace
}  // namespace tessaron::registry
