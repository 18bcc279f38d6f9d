/*
 * Checks how a failed read is reported: where it is placed, how it is worded, and how it reaches
 * the caller. The texts go through from_str, which throws a tessaron_error::Error, and the
 * JsonError is then taken out of it with as<JsonError>().
 */
#include "tessaron_json/json.hpp"

#include <gtest/gtest.h>

namespace tessaron_json {
namespace {

JsonError failure_of(std::string_view text) {
  try {
    from_str<Value>(text);
  } catch (const tessaron_error::Error& e) {
    const auto* json = e.as<JsonError>();
    if (json != nullptr) return *json;
    ADD_FAILURE() << "not a JsonError: " << e.display();
  }
  ADD_FAILURE() << "no failure for " << text;
  return JsonError("", 0, 0);
}

// Lines count line feeds only; the column counts the bytes of the line read
// so far (a carriage return and every byte of a multi-byte character count).
TEST(Json, LineAndColumnCountBytes) {
  struct Case {
    const char* text;
    std::uint64_t line;
    std::uint64_t column;
  };
  // In the fourth case the bracket and quote take columns 1 and 2, the two characters take 2 and 3
  // bytes, and quote, comma and space bring the count to 10, so x is at 11.
  const Case cases[] = {
      {"", 1, 0},
      {"\n\n", 3, 0},
      {"[1,\r\n  x]", 2, 3},
      {"[\"\xC3\xA9\xE2\x82\xAC\", x]", 1, 11},
      {"\r\r[x]", 1, 4},
  };
  for (const auto& c : cases) {
    const JsonError e = failure_of(c.text);
    EXPECT_EQ(e.line(), c.line) << c.text;
    EXPECT_EQ(e.column(), c.column) << c.text;
  }
}

TEST(Json, ErrorTexts) {
  const JsonError positioned("expected value", 3, 7);
  EXPECT_EQ(positioned.display(), "expected value at line 3 column 7");
  EXPECT_EQ(positioned.debug(), "Error(\"expected value\", line: 3, column: 7)");
  const JsonError unplaced("missing field `a\"b`", 0, 0);
  EXPECT_EQ(unplaced.display(), "missing field `a\"b`");
  EXPECT_EQ(unplaced.debug(), "Error(\"missing field `a\\\"b`\", line: 0, column: 0)");
}

TEST(Json, FromStrThrowsAnErrorHoldingAJsonError) {
  try {
    from_str<std::vector<std::uint32_t>>("[1, -2]");
    FAIL();
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<JsonError>(), nullptr);
    EXPECT_STREQ(e.what(), "invalid value: integer `-2`, expected u32 at line 1 column 6");
  }
}

}  // namespace
}  // namespace tessaron_json
