/*
 * Pins the UTF-8 checks by exact result text: fixed byte strings first, then 3000 random ones
 * judged by Python's decoder. Both go through `describe`, and the Python script words its verdicts
 * the same way, so the two sides compare as plain strings. The throwing and the replacing
 * functions get fixed cases of their own.
 */
#include "tessaron_json/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "python_oracle.hpp"

namespace tessaron_json {
namespace {

// Turns the outcome into text, "OK" when there is no fault, so that kind, length and index are
// checked by one comparison.
std::string describe(std::string_view bytes) {
  const auto bad = check_utf8(bytes);
  return bad ? utf8_error_text(*bad) : "OK";
}

TEST(Utf8, Texts) {
  struct Case {
    std::string bytes;
    const char* expected;
  };
  // A sequence is incomplete only when the input ends inside a prefix that is valid so far: E2 82
  // at the end is incomplete, but E2 82 followed by `x` is an invalid run of 2 bytes. ED A0 counts
  // 1 byte, because A0 may not follow ED.
  const std::vector<Case> cases = {
      {"", "OK"},
      {"plain ascii and \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "OK"},
      {"{\"version\":1}\xE2\x82", "incomplete utf-8 byte sequence from index 13"},
      {"ab\xFF", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // beyond U+10FFFF
      {"x\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9F", "incomplete utf-8 byte sequence from index 0"},
      {std::string("0123456789abcdef\x80", 17), "invalid utf-8 sequence of 1 bytes from index 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.bytes), c.expected) << ::testing::PrintToString(c.bytes);
}

TEST(Utf8, RequireThrowsTheUtf8Failure) {
  EXPECT_EQ(require_utf8("fine"), "fine");
  try {
    require_utf8("a\xC3");
    FAIL() << "accepted";
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<Utf8Failure>(), nullptr);
    EXPECT_EQ(e.display(), "incomplete utf-8 byte sequence from index 1");
  }
}

TEST(Utf8, LossyReplacesEachInvalidSequenceOnce) {
  // The literals are split because `b` and `c` are hex digits and would be read into the escape
  // before them. F0 9F 98 gives one U+FFFD (EF BF BD), not three.
  EXPECT_EQ(lossy_utf8("a\xFF" "b\xE2\x82" "c\xF0\x9F\x98"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xEF\xBF\xBD");
  EXPECT_EQ(lossy_utf8("\xC3\xA9"), "\xC3\xA9");
}

// Python's decoder reports the same first fault (start, length, or "unexpected
// end of data" for a sequence cut off by the end) for random byte strings
// that lean towards UTF-8 lead and continuation bytes.
TEST(Utf8, AgreesWithPython) {
  const unsigned seed = std::random_device{}();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const unsigned char pool[] = {'a', 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1, 0xC2, 0xDF,
                                0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
  std::vector<std::string> samples;
  std::string input;
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    const int len = static_cast<int>(rng() % 9);
    for (int j = 0; j < len; ++j) s += static_cast<char>(pool[rng() % sizeof pool]);
    samples.push_back(s);
    // Where `char` is signed, 0x80 would be sign-extended and print as `ffffff80`, cut to `ff` by
    // the buffer.
    for (const unsigned char c : s) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", c);
      input += hex;
    }
    // Each sample ends its own line, so an empty sample stays as an empty line; the script drops
    // just the piece after the last break.
    input += '\n';
  }
  const std::string out = test::run_python(R"PY(
import sys
res = []
for line in open(sys.argv[1]).read().split("\n")[:-1]:
    b = bytes.fromhex(line)
    try:
        b.decode("utf-8")
        res.append("OK")
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data":
            res.append("incomplete utf-8 byte sequence from index %d" % e.start)
        else:
            res.append("invalid utf-8 sequence of %d bytes from index %d" % (e.end - e.start, e.start))
open(sys.argv[2], "w").write("\n".join(res))
)PY",
                                           input);
  std::istringstream lines(out);
  std::string line;
  for (const auto& s : samples) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(describe(s), line) << ::testing::PrintToString(s);
  }
}

}  // namespace
}  // namespace tessaron_json
