// The built-in locale list and the I18NLocale reader; jq reads the same text
// as an independent check of its content.
#include "tessaron/config/locales.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_outcome.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron::config {
namespace {

using test_support::outcome;

// The reader takes an object with its keys in any order or an array in field order. Three elements
// fail at the closing bracket, column 25; a fifth fails at the surplus element, column 31. The
// unknown "english_name" is skipped, so what gets reported is the missing "englishName".
TEST(I18NLocaleJson, Table) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {R"({"code":"de","enabled":true,"englishName":"German","name":"Deutsch","x":null})",
       R"(OK {"name":"Deutsch","englishName":"German","code":"de","enabled":true})"},
      {R"(["Deutsch","German","de",false])", R"(OK {"name":"Deutsch","englishName":"German","code":"de","enabled":false})"},
      {R"(["Deutsch","German","de"])", "ERR invalid length 3, expected struct I18NLocale with 4 elements at line 1 column 25"},
      {R"(["Deutsch","German","de",true,1])", "ERR trailing characters at line 1 column 31"},
      {R"({"name":"a","englishName":"b","code":"c"})", "ERR missing field `enabled` at line 1 column 41"},
      {R"({"name":"a","english_name":"b","code":"c","enabled":true})", "ERR missing field `englishName` at line 1 column 57"},
      {R"({"name":"a","englishName":"b","code":"c","enabled":true,"code":"d"})",
       "ERR duplicate field `code` at line 1 column 62"},
      {R"({"name":"a","englishName":"b","code":"c","enabled":"yes"})",
       "ERR invalid type: string \"yes\", expected a boolean at line 1 column 56"},
      {"null", "ERR invalid type: null, expected struct I18NLocale at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<I18NLocale>(c.input), c.expected) << c.input;
}

TEST(LocaleList, ThirtyTwoEntriesTwentyNineEnabled) {
  const std::vector<I18NLocale> locales = read_locales();
  // Stops the test on a wrong size, as the fixed positions up to 31 are read next.
  ASSERT_EQ(locales.size(), 32u);
  // The code "no" occurs twice, disabled here and enabled at 26, so a code alone does not identify
  // an entry.
  EXPECT_EQ(locales[14], (I18NLocale{.name = "Norwegian", .english_name = "Norwegian", .code = "no", .enabled = false}));
  EXPECT_EQ(locales[26], (I18NLocale{.name = "Norsk", .english_name = "Norwegian", .code = "no", .enabled = true}));
  EXPECT_EQ(locales[31].name, "Tiếng Việt");

  const std::vector<std::string> codes = enabled_locale_codes(locales);
  EXPECT_EQ(codes.size(), 29u);
  // Two entries carry this code, but the disabled one must not add a second.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "no"), 1);
  for (const char* disabled : {"pt-PT", "sk"}) EXPECT_EQ(std::count(codes.begin(), codes.end(), disabled), 0);
}

TEST(LocaleList, JqAgrees) {
  using tessaron_testing::output_of;
  EXPECT_EQ(output_of({"jq", "length"}, kLocalesJson), "32\n");
  EXPECT_EQ(output_of({"jq", "map(select(.enabled)) | length"}, kLocalesJson), "29\n");
  // keys_unsorted keeps the keys in the order written, whereas keys would sort them and hide a
  // changed order.
  EXPECT_EQ(output_of({"jq", "map(keys_unsorted == [\"name\", \"englishName\", \"code\", \"enabled\"]) | all"},
                      kLocalesJson),
            "true\n");
  std::string expected_codes;
  // Builds what jq -r prints, one bare code per line with a newline after the last, so the
  // comparison covers the order as well as the content.
  for (const std::string& code : enabled_locale_codes(read_locales())) expected_codes += code + "\n";
  EXPECT_EQ(output_of({"jq", "-r", ".[] | select(.enabled) | .code"}, kLocalesJson), expected_codes);
}

}  // namespace
}  // namespace tessaron::config
