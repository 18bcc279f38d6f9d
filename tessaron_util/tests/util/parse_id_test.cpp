/*
 * Feeds parse_id a table of texts and checks either the 64-bit value or the thrown error, then
 * checks the exact wording of the refusal.
 */
#include "tessaron/util/parse_id.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"

namespace tessaron::util {
namespace {

TEST(ParseIdTest, AcceptsDecimalDigitsWithOptionalPlus) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;  // nullopt: refused
  };
  // The largest value is 18446744073709551615; one more is refused and does not wrap to 0. Leading
  // zeros do not count towards overflow, however many there are. The last entry gives its length
  // explicitly, since otherwise the view would end before the zero byte.
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"007", 7},
      {"123456789", 123456789},
      {"18446744073709551615", UINT64_MAX},
      {"+18446744073709551615", UINT64_MAX},
      {"000000000000000000000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {"١", std::nullopt},  // a digit of another script
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    // Tests whether a value is present, not whether it is nonzero, so "0" is still compared.
    if (c.value) {
      EXPECT_EQ(parse_id(c.text), *c.value);
    } else {
      EXPECT_THROW(parse_id(c.text), tessaron_error::Error);
    }
  }
}

TEST(ParseIdTest, RefusalNamesTheTextInItsDebugForm) {
  // The message escapes quotes, backslashes and line breaks, so a refused text stays on one line.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "Failed to parse id. id=\"abc\""},
      {"", "Failed to parse id. id=\"\""},
      {"a\"b\\c\n", "Failed to parse id. id=\"a\\\"b\\\\c\\n\""},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_id(text);
      ADD_FAILURE() << "accepted " << text;
    } catch (const tessaron_error::Error& e) {
      EXPECT_EQ(e.display(), message);
    }
  }
}

}  // namespace
}  // namespace tessaron::util
