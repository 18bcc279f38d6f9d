#include "tessaron_error/debug_text.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaron_error::debug_text {
namespace {

TEST(DebugTextTest, QuoteEscapes) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"tab\there", R"("tab\there")"},
      {"cr\rlf\n", R"("cr\rlf\n")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"it's", R"("it\'s")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {std::string("nul\0x", 5), R"("nul\u{0}x")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},                  // NEL, a C1 control
      // Invisible format characters and combining marks would hide in a log line.
      {"\xc2\xad\xcc\x81\xe2\x80\x8b\xef\xbb\xbf", R"("\u{ad}\u{301}\u{200b}\u{feff}")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xae\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},           // invalid UTF-8 shows as U+FFFD
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.text), c.quoted) << c.quoted;
  }
}

// Expected texts agree with Python's bytes.decode("utf-8", "replace").
TEST(DebugTextTest, LossyUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const std::vector<Case> cases = {
      {"/data/app", "/data/app"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x8e\xae", "\xf0\x9f\x8e\xae"},
      {"a\xff" "b", "a" + r + "b"},
      {"a\xc3", "a" + r},                    // truncated at the end
      {"a\xe2\x82" "b", "a" + r + "b"},      // truncated in the middle
      {"\xc0\xaf", r + r},                   // overlong encoding of '/'
      {"\xed\xa0\x80", r + r + r},           // a surrogate
      {"\xe0\x80\x80", r + r + r},           // overlong three-byte form
      {"\xf0\x9f\x8e", r},                   // a four-byte sequence cut short
      {"\xf4\x90\x80\x80", r + r + r + r},   // beyond U+10FFFF
      {"\x80", r},                           // a lone continuation byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
  }
}

TEST(DebugTextTest, ValuesOptionalsAndCollections) {
  EXPECT_EQ(of(true), "true");
  EXPECT_EQ(of(false), "false");
  EXPECT_EQ(of(42), "42");
  EXPECT_EQ(of(-7LL), "-7");
  EXPECT_EQ(of(std::uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(of(1.5), "1.5");
  EXPECT_EQ(of(1.0), "1.0");
  EXPECT_EQ(of(std::string("a\"b")), R"("a\"b")");
  EXPECT_EQ(of("text"), R"("text")");
  EXPECT_EQ(of(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(of(std::optional<int>()), "None");
  EXPECT_EQ(of(std::vector<std::string>{}), "[]");
  EXPECT_EQ(of(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(of(std::vector<int>{1, -2}), "[1, -2]");
  EXPECT_EQ(of(std::set<std::string>{"b", "a"}), R"({"a", "b"})");
  EXPECT_EQ(of(std::set<std::string>{}), "{}");
  // Nested containers find each other's forms.
  EXPECT_EQ(of(std::vector<std::optional<std::string>>{"a", std::nullopt}), R"([Some("a"), None])");
  EXPECT_EQ(of(std::vector<std::vector<int>>{{1}, {}}), "[[1], []]");
  EXPECT_EQ(of(std::optional<std::vector<std::string>>(std::vector<std::string>{"x"})), R"(Some(["x"]))");
}

}  // namespace
}  // namespace tessaron_error::debug_text
