// `ExecutableCommand`: defaults, the two exit-code fields kept apart, and the
// reader's failures.
#include "tessaron/manifest/executable_command.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::manifest {
namespace {

using test_support::outcome;

// This is the tail of an expected text, everything after the "executable" entry with the closing
// brace included. It has to follow a text ending in a comma, as `only_executable` does.
constexpr std::string_view kDefaults =
    R"("arguments":[],"completion_conditions":{"registry_keys":[]},"name":"","exit_codes":null,"requires_admin":false,"exit_code":null})";

TEST(ExecutableCommandJson, Table) {
  const std::string only_executable = R"(OK {"executable":"e",)" + std::string(kDefaults);
  // The rows separate a missing key from a null one. Only "exit_codes" and "exit_code" take null;
  // "name", "requires_admin" and "completion_conditions" may be left out but fail on null. Exit
  // codes are limited to i32: -2147483648 is kept, while 2147483648, one above the maximum, is an
  // invalid value and 1.5 an invalid type. Columns point at the end of the offending token: in the
  // 2147483648 row the number fills columns 31 to 40, so 40 is reported. A missing "executable"
  // shows only at the closing brace, hence column 106 there.
  const struct {
    std::string_view input;
    std::string expected;
  } cases[] = {
      {R"({"executable":"e"})", only_executable},
      {R"({"executable":"e","exit_codes":null,"exit_code":null})", only_executable},
      {R"({"executable":"e","completion_conditions":{}})", only_executable},
      {R"({"executable":"e","platforms":["win64"]})", only_executable},
      // Present but empty stays apart from absent.
      {R"({"executable":"e","exit_codes":[]})",
       R"(OK {"executable":"e","arguments":[],"completion_conditions":{"registry_keys":[]},"name":"","exit_codes":[],"requires_admin":false,"exit_code":null})"},
      {R"({"exit_code":-1,"exit_codes":[0,3010],"requires_admin":true,"name":"Setup","completion_conditions":{"registry_keys":[{"key":"k","value":"v"}]},"arguments":["/q"],"executable":"s.exe"})",
       R"(OK {"executable":"s.exe","arguments":["/q"],"completion_conditions":{"registry_keys":[{"key":"k","value":"v","type":null}]},"name":"Setup","exit_codes":[0,3010],"requires_admin":true,"exit_code":-1})"},
      {R"({"executable":"e","exit_code":-2147483648})",
       R"(OK {"executable":"e","arguments":[],"completion_conditions":{"registry_keys":[]},"name":"","exit_codes":null,"requires_admin":false,"exit_code":-2147483648})"},
      {R"({"executable":"e","exit_code":2147483648})",
       "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 40"},
      {R"({"executable":"e","exit_code":1.5})",
       "ERR invalid type: floating point `1.5`, expected i32 at line 1 column 33"},
      {R"({"executable":"e","exit_codes":[1,2147483648]})",
       "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 44"},
      {R"({"executable":"e","requires_admin":null})",
       "ERR invalid type: null, expected a boolean at line 1 column 39"},
      {R"({"executable":"e","name":null})",
       "ERR invalid type: null, expected a string at line 1 column 29"},
      {R"({"executable":"e","completion_conditions":null})",
       "ERR invalid type: null, expected struct CompletionConditions at line 1 column 46"},
      {R"({"arguments":[],"completion_conditions":{},"name":"n","exit_codes":[],"requires_admin":true,"exit_code":0})",
       "ERR missing field `executable` at line 1 column 106"},
      {R"({"executable":"a","executable":"b"})",
       "ERR duplicate field `executable` at line 1 column 30"},
      {R"({"executable":null})", "ERR invalid type: null, expected a string at line 1 column 18"},
  };
  // The input is streamed as the failure message because the loop has no other way to tell which
  // row went wrong.
  for (const auto& c : cases) EXPECT_EQ(outcome<ExecutableCommand>(c.input), c.expected) << c.input;
}

TEST(ExecutableCommandJson, DebugFormNamesEveryFieldAndTheNestedRecord) {
  ExecutableCommand c;
  c.executable = "s.exe";
  // An optional that holds an empty list must print as Some([]), while the untouched `exit_code`
  // prints as None. The two mean different things when a command is judged, so the debug text has
  // to keep them apart.
  c.exit_codes = std::vector<std::int32_t>{};
  EXPECT_EQ(tessaron_json::debug_string(c),
            R"(ExecutableCommand { executable: "s.exe", arguments: [], completion_conditions: )"
            R"(CompletionConditions { registry_keys: [] }, name: "", exit_codes: Some([]), )"
            R"(requires_admin: false, exit_code: None })");
}

}  // namespace
}  // namespace tessaron::manifest
