/*
 * Runs JSON texts through the reader of CompletionConditions and compares the outcome: the text
 * written back after "OK", or the message and position after "ERR".
 */
#include "tessaron/manifest/completion_conditions.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::manifest {
namespace {

using test_support::outcome;

TEST(CompletionConditionsJson, Table) {
  // An empty array is accepted as an empty record, since the only field has a default. An explicit
  // null is not the same as a missing key and fails, at column 21, the last letter of `null`.
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"{}", R"(OK {"registry_keys":[]})"},
      {R"({"registry_keys":[{"key":"a","value":"1","type":"REG_DWORD"},{"value":"2","key":"b"}],"x":1})",
       R"(OK {"registry_keys":[{"key":"a","value":"1","type":"REG_DWORD"},{"key":"b","value":"2","type":null}]})"},
      {R"({"registry_keys":null})", "ERR invalid type: null, expected a sequence at line 1 column 21"},
      {R"({"registry_keys":[],"registry_keys":[]})",
       "ERR duplicate field `registry_keys` at line 1 column 35"},
      {R"({"registry_keys":[{"key":"a"}]})", "ERR missing field `value` at line 1 column 29"},
      {"[]", R"(OK {"registry_keys":[]})"},
      {"7", "ERR invalid type: integer `7`, expected struct CompletionConditions at line 1 column 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome<CompletionConditions>(c.input), c.expected) << c.input;
  }
}

}  // namespace
}  // namespace tessaron::manifest
