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
  EXPECT_EQ(of(uint128{0}), "0");
  EXPECT_EQ(of(~uint128{0}), "340282366920938463463374607431768211455");
  EXPECT_EQ(of(uint128{1} << 64), "18446744073709551616");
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

// The one decoder: what each kind of sequence gives, how far it reaches, and
// that encoding a decoded code point gives the bytes back.
TEST(DebugTextTest, DecodeUtf8) {
  using S = Utf8Sequence::Status;
  struct Case {
    std::string bytes;
    S status;
    char32_t code_point;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"A", S::Valid, U'A', 1},
      {"\xC3\xA9x", S::Valid, 0xE9, 2},
      {"\xE2\x82\xAC", S::Valid, 0x20AC, 3},
      {"\xF0\x9F\x98\x80", S::Valid, 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", S::Valid, 0x10FFFF, 4},
      {"\x80", S::Invalid, 0xFFFD, 1},          // a continuation byte alone
      {"\xC0\xAF", S::Invalid, 0xFFFD, 1},      // overlong lead byte
      {"\xE0\x80\x80", S::Invalid, 0xFFFD, 1},  // overlong three-byte form
      {"\xED\xA0\x80", S::Invalid, 0xFFFD, 1},  // a surrogate
      {"\xF4\x90\x80\x80", S::Invalid, 0xFFFD, 1},  // past U+10FFFF
      {"\xF5", S::Invalid, 0xFFFD, 1},
      {"\xE2\x82x", S::Invalid, 0xFFFD, 2},     // broken off at the third byte
      {"\xF0\x9F\x98x", S::Invalid, 0xFFFD, 3},
      {"\xE2\x82", S::Truncated, 0xFFFD, 2},
      {"\xF0", S::Truncated, 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    const Utf8Sequence got = decode_utf8(c.bytes, 0);
    EXPECT_EQ(got.status, c.status) << quote(c.bytes);
    EXPECT_EQ(static_cast<std::uint32_t>(got.code_point), static_cast<std::uint32_t>(c.code_point)) << quote(c.bytes);
    EXPECT_EQ(got.length, c.length) << quote(c.bytes);
    if (got.status == S::Valid) {
      std::string encoded;
      append_utf8(encoded, got.code_point);
      EXPECT_EQ(encoded, c.bytes.substr(0, c.length));
    }
  }
}

}  // namespace
}  // namespace tessaron_error::debug_text
