/*
 * Checks the reader against exact outcomes: what a text reads as, or the message and position of
 * its failure. Most tests are tables that pass each text through outcome<T>, which turns a value
 * or an error into one string to compare. The record Checked, with its own reading rule for one
 * field, shows how failures inside records and lists are placed. Two tests drive a Reader by hand,
 * to look at the views it returns and at the byte offset of a raw failure.
 */
#include "tessaron_json/reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "outcome.hpp"
#include "tessaron_json/json.hpp"

namespace reader_records {

// A text field whose value must be "ok": its failure is found after the value
// was read, so it is placed where the enclosing record or list ends.
struct MustBeOk {
  // The field's own rule runs on the decoded text, after read_str has passed the closing quote.
  // The view is copied into a string because the field stores its own text.
  static std::string read(tessaron_json::Reader& r) {
    std::string text(r.read_str());
    if (text != "ok") r.fail_custom("not ok: " + text);
    return text;
  }
  static void write(tessaron_json::Writer& w, const std::string& v) { w.string(v); }
  static std::string debug(const std::string& v) { return v; }
};

// One required and one defaulted field are enough to tell a missing member that fails from one
// that is filled in: ["ok"] reads with n as 0, while {"n":1} is refused.
struct Checked {
  std::string h;
  std::uint64_t n = 0;
};

}  // namespace reader_records

// Passing MustBeOk to required replaces the usual string reading of h; n keeps the reading of its
// own type. The order here is also that of the array form, so h comes first in ["ok",1].
template <>
struct tessaron_json::Record<reader_records::Checked> {
  static constexpr std::string_view name = "Checked";
  static constexpr auto fields = std::make_tuple(
      required("h", &reader_records::Checked::h, reader_records::MustBeOk{}),
      defaulted("n", &reader_records::Checked::n));
};

namespace tessaron_json {
namespace {

using test::Case;
using test::expect_cases;
using test::outcome;

// The column includes the byte that caused the failure: in [1 2] the 2 is byte 4, so column 4 is
// reported. When the text ends too early, the column is the number of bytes on the line so far.
TEST(Reader, MalformedTextFailsWithPosition) {
  // Some rows pin less obvious rules. Bad UTF-8 in a key is reported at its closing quote, column
  // 5, not at the bad byte. A number too small for a double becomes a signed zero, while one too
  // large fails. Digits and exponent are weighed together, so a 1 with thirty zeros and e-20 gives
  // 10000000000.0. For a plain Value the later of two equal keys wins, whereas a record refuses a
  // repeated field.
  expect_cases(
      {
          {"", "ERR EOF while parsing a value at line 1 column 0"},
          {"   ", "ERR EOF while parsing a value at line 1 column 3"},
          {"nux", "ERR expected ident at line 1 column 3"},
          {"tru", "ERR EOF while parsing a value at line 1 column 3"},
          {"[1 2]", "ERR expected `,` or `]` at line 1 column 4"},
          {"[1", "ERR EOF while parsing a list at line 1 column 2"},
          {"[,1]", "ERR expected value at line 1 column 2"},
          {"{\"a\"", "ERR EOF while parsing an object at line 1 column 4"},
          {"{\"a\":1", "ERR EOF while parsing an object at line 1 column 6"},
          {"{\"a\":1,}", "ERR trailing comma at line 1 column 8"},
          {"{,}", "ERR key must be a string at line 1 column 2"},
          {"{\"a\":1,,}", "ERR key must be a string at line 1 column 8"},
          {"1.", "ERR EOF while parsing a value at line 1 column 2"},
          {"-x", "ERR invalid number at line 1 column 2"},
          {"1e+", "ERR EOF while parsing a value at line 1 column 3"},
          {"1e400", "ERR number out of range at line 1 column 5"},
          {"1e-400", "OK 0.0"},
          {"-1e-400", "OK -0.0"},
          {"0.0000000000000000000000000001e-400", "OK 0.0"},
          {"1000000000000000000000000000000e-20", "OK 10000000000.0"},
          {"\"\\u12G4\"", "ERR invalid escape at line 1 column 6"},
          {"\"\\uZ234\"", "ERR invalid escape at line 1 column 4"},
          {"\"\\ud800", "ERR EOF while parsing a string at line 1 column 7"},
          {"\"\\ud800\\", "ERR EOF while parsing a string at line 1 column 8"},
          {"\"\\ud800\\x", "ERR unexpected end of hex escape at line 1 column 9"},
          {"\"\\ud800\\ud800\"", "ERR lone leading surrogate in hex escape at line 1 column 13"},
          {"\"a\\", "ERR EOF while parsing a string at line 1 column 3"},
          {"{\"\\q\":1}", "ERR invalid escape at line 1 column 4"},
          {"{\"\xC3\x28\":1}", "ERR invalid unicode code point at line 1 column 5"},
          {"\"\\ud83d\\ude00 \xE2\x82\xAC\"", "OK \"\xF0\x9F\x98\x80 \xE2\x82\xAC\""},
          {"\"\\u00e9\\u0041\"", "OK \"\xC3\xA9\x41\""},
          {"\r\n\t 7 \r\n", "OK 7"},
          {"{\"a\":1,\"a\":2}", "OK {\"a\":2}"},
          {"[1]\r\n]", "ERR trailing characters at line 2 column 1"},
          {"\"caf\xC3\xA9\" x", "ERR trailing characters at line 1 column 9"},
      },
      &outcome<Value>);
}

TEST(Reader, NestingLimitCountsEveryLevel) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(outcome<Value>(deep_ok), "OK " + deep_ok);
  // Mixed brackets, and levels inside a skipped member of a record, count alike.
  std::string mixed;
  // Each round adds two levels in six bytes. The 63 full rounds take 378 bytes and 126 levels, the
  // next bracket is level 127, and the brace at byte 380 is level 128, which is refused.
  for (int i = 0; i < 64; ++i) mixed += "[{\"k\":";
  EXPECT_EQ(outcome<Value>(mixed), "ERR recursion limit exceeded at line 1 column 380");
  // The record itself is level 1 and its text before the brackets is 14 bytes long, so the 127th
  // bracket is level 128 at column 14 + 127 = 141.
  const std::string skipped = "{\"h\":\"ok\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(outcome<reader_records::Checked>(skipped), "ERR recursion limit exceeded at line 1 column 141");
}

TEST(Reader, IntegersHaveExactRanges) {
  // Each row carries its own reading function, so one table can mix target types.
  struct IntCase {
    std::string (*run)(std::string_view);
    const char* input;
    const char* expected;
  };
  // A wrong scalar is read to its end before it is refused, so null is reported at column 4. An
  // array or object is refused before its bracket is taken, hence column 2 for "  [5]" and column
  // 0 for {}. A fraction or exponent makes a number floating point even when it is whole, as with
  // 1.0 and 1e2. For a double, -0 loses its sign but -0.0 keeps it. Above the greatest u128 the
  // message is "number out of range" instead of an invalid value.
  const std::vector<IntCase> cases = {
      {&outcome<std::uint8_t>, "255", "OK 255"},
      {&outcome<std::uint8_t>, "256", "ERR invalid value: integer `256`, expected u8 at line 1 column 3"},
      {&outcome<std::uint8_t>, "-1", "ERR invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {&outcome<std::int8_t>, "-128", "OK -128"},
      {&outcome<std::int8_t>, "-129", "ERR invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {&outcome<std::int8_t>, "128", "ERR invalid value: integer `128`, expected i8 at line 1 column 3"},
      {&outcome<std::uint16_t>, "65536", "ERR invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {&outcome<std::int16_t>, "-32769", "ERR invalid value: integer `-32769`, expected i16 at line 1 column 6"},
      {&outcome<std::uint32_t>, "4294967295", "OK 4294967295"},
      {&outcome<std::uint32_t>, "4294967296",
       "ERR invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {&outcome<std::int32_t>, "2147483647", "OK 2147483647"},
      {&outcome<std::int32_t>, " -2147483649 ",
       "ERR invalid value: integer `-2147483649`, expected i32 at line 1 column 12"},
      {&outcome<std::uint64_t>, "18446744073709551615", "OK 18446744073709551615"},
      // Integers too wide for any 64-bit type are still integers out of range,
      // named with the digits as written (not rounded, not as floating point).
      {&outcome<std::uint64_t>, "18446744073709551616",
       "ERR invalid value: integer `18446744073709551616`, expected u64 at line 1 column 20"},
      {&outcome<std::uint64_t>, "-18446744073709551617",
       "ERR invalid value: integer `-18446744073709551617`, expected u64 at line 1 column 21"},
      {&outcome<std::uint64_t>, "123456789012345678901234567890",
       "ERR invalid value: integer `123456789012345678901234567890`, expected u64 at line 1 column 30"},
      {&outcome<std::uint32_t>, "99999999999999999999",
       "ERR invalid value: integer `99999999999999999999`, expected u32 at line 1 column 20"},
      {&outcome<std::int32_t>, "-99999999999999999999",
       "ERR invalid value: integer `-99999999999999999999`, expected i32 at line 1 column 21"},
      {&outcome<std::uint64_t>, "18446744073709551616.0",
       "ERR invalid type: floating point `18446744073709552000`, expected u64 at line 1 column 22"},
      {&outcome<std::uint64_t>, "-1", "ERR invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {&outcome<std::uint64_t>, "-0", "OK 0"},
      {&outcome<std::int32_t>, "-0", "OK 0"},
      {&outcome<double>, "-0", "OK 0.0"},
      {&outcome<double>, "-0.0", "OK -0.0"},
      {&outcome<std::uint64_t>, "1.0", "ERR invalid type: floating point `1`, expected u64 at line 1 column 3"},
      {&outcome<std::uint64_t>, "1e2", "ERR invalid type: floating point `100`, expected u64 at line 1 column 3"},
      {&outcome<std::uint64_t>, "1e-7",
       "ERR invalid type: floating point `0.0000001`, expected u64 at line 1 column 4"},
      {&outcome<std::uint64_t>, "\"5\"", "ERR invalid type: string \"5\", expected u64 at line 1 column 3"},
      {&outcome<std::uint64_t>, "null", "ERR invalid type: null, expected u64 at line 1 column 4"},
      {&outcome<std::uint64_t>, "true", "ERR invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {&outcome<std::uint64_t>, "  [5]", "ERR invalid type: sequence, expected u64 at line 1 column 2"},
      {&outcome<std::uint64_t>, "{}", "ERR invalid type: map, expected u64 at line 1 column 0"},
      {&outcome<std::uint64_t>, "x", "ERR expected value at line 1 column 1"},
      {&outcome<std::int64_t>, "-9223372036854775808", "OK -9223372036854775808"},
      {&outcome<std::int64_t>, "9223372036854775808",
       "ERR invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {&outcome<std::int64_t>, "-9223372036854775809",
       "ERR invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
      {&outcome<std::uint64_t>, "-9223372036854775809",
       "ERR invalid value: integer `-9223372036854775809`, expected u64 at line 1 column 20"},
      {&outcome<uint128>, "340282366920938463463374607431768211455", "OK 340282366920938463463374607431768211455"},
      {&outcome<uint128>, "340282366920938463463374607431768211456", "ERR number out of range at line 1 column 39"},
      {&outcome<uint128>, "-5", "ERR invalid value: integer `-5`, expected u128 at line 1 column 2"},
      {&outcome<uint128>, "-18446744073709551616",
       "ERR invalid value: integer `-18446744073709551616`, expected u128 at line 1 column 21"},
      {&outcome<uint128>, "1.5", "ERR invalid type: floating point `1.5`, expected u128 at line 1 column 3"},
      {&outcome<double>, "18446744073709551616", "OK 1.8446744073709552e+19"},
      {&outcome<double>, "-3", "OK -3.0"},
      {&outcome<double>, "\"1\"", "ERR invalid type: string \"1\", expected f64 at line 1 column 3"},
      {&outcome<bool>, "1", "ERR invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {&outcome<std::string>, "\"a\\\"b\"", "OK \"a\\\"b\""},
      {&outcome<std::string>, "\"tab\\there\"", "OK \"tab\\there\""},
      {&outcome<std::string>, "1.25", "ERR invalid type: floating point `1.25`, expected a string at line 1 column 4"},
      {&outcome<std::string>, "\"it's\\u0001\"x",
       "ERR trailing characters at line 1 column 13"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(c.input), c.expected) << "input: " << c.input;
}

// After the failure, spaces are passed over and a closing bracket that follows is counted too. In
// {"h":"bad"} the value ends at column 10 and the brace makes it 11. With " ," after the value,
// the space makes it 11 and the comma is left out. A repeated key works alike: it is reported at
// 19 right after the key, or at 20 when a space comes before the colon.
TEST(Reader, FailureAfterAValueIsPlacedWhereItsContainerEnds) {
  expect_cases(
      {
          {R"({"h":"bad"})", "ERR not ok: bad at line 1 column 11"},
          {"{\"h\":\"bad\"  \n }", "ERR not ok: bad at line 2 column 2"},
          {R"({"h":"bad" , "n":1})", "ERR not ok: bad at line 1 column 11"},
          {R"({"n":1,"h":"ok","n":2})", "ERR duplicate field `n` at line 1 column 19"},
          {R"({"n":1,"h":"ok","n" : 2})", "ERR duplicate field `n` at line 1 column 20"},
          {R"({"n":1})", "ERR missing field `h` at line 1 column 7"},
          {R"(["bad"])", "ERR not ok: bad at line 1 column 7"},
          {R"(["ok",1,2])", "ERR trailing characters at line 1 column 9"},
          {R"(["ok",1,])", "ERR trailing comma at line 1 column 9"},
          {R"([])", "ERR invalid length 0, expected struct Checked with 2 elements at line 1 column 2"},
          {R"(["ok"])", "OK {\"h\":\"ok\",\"n\":0}"},
          {R"(null)", "ERR invalid type: null, expected struct Checked at line 1 column 4"},
          {R"("x")", "ERR invalid type: string \"x\", expected struct Checked at line 1 column 3"},
      },
      &outcome<reader_records::Checked>);
  // The innermost record places the failure and the list around it does not move it. The first
  // record ends at column 11 and the comma is 12, so the second spans 13 to 23 and its brace gives
  // 23.
  expect_cases(
      {
          {R"([{"h":"ok"},{"h":"bad"}])", "ERR not ok: bad at line 1 column 23"},
          {R"([{"h":"ok"},{"n":1},3])", "ERR missing field `h` at line 1 column 19"},
      },
      &outcome<std::vector<reader_records::Checked>>);
}

// Also shows the order of calls a hand-driven read needs: next_element before each element, once
// more to learn that none is left, then end_array, and finish at the end of the text.
TEST(Reader, StringsWithoutEscapesAreViewsIntoTheBuffer) {
  const std::string text = R"(["plain", "esc\"aped"])";
  Reader r(text);
  r.begin_array();
  ASSERT_TRUE(r.next_element());
  const std::string_view plain = r.read_str();
  EXPECT_EQ(plain, "plain");
  // The pointer has to lie inside the input, which proves that no copy was made. The escaped
  // string below is checked by content alone, since its decoded text differs from the bytes in the
  // buffer.
  EXPECT_TRUE(plain.data() >= text.data() && plain.data() < text.data() + text.size());
  ASSERT_TRUE(r.next_element());
  EXPECT_EQ(r.read_str(), "esc\"aped");
  ASSERT_FALSE(r.next_element());
  r.end_array();
  r.finish();
}

// A string with an escape has no run of input bytes equal to its decoded text, so it cannot be
// lent out as a view.
TEST(Reader, BorrowedStringRefusesEscapes) {
  const std::string text = R"(["a\u0062"])";
  Reader r(text);
  r.begin_array();
  ASSERT_TRUE(r.next_element());
  try {
    r.read_borrowed_str("a borrowed string");
    FAIL() << "an escaped string was accepted";
  } catch (const ReadFailure& f) {
    // The message quotes the decoded text, ab, not the escape as written. The offset counts bytes
    // from the start of the text: the closing quote is byte 9, so 10 is the place just after it.
    EXPECT_EQ(f.message(), "invalid type: string \"ab\", expected a borrowed string");
    EXPECT_EQ(f.offset(), 10u);
  }
}

// The first row would fail if x were kept: read as a Value, a number such as 1e400 is out of range
// and a broken UTF-8 sequence is an error. The other rows show that skipping still reports the
// exact place, as in the last one, where the 1 found instead of a colon is byte 20.
TEST(Reader, SkippedValuesAreCheckedForSyntaxButNotDecoded) {
  // Unknown members of a record are skipped: their strings are not checked
  // as UTF-8 and their numbers may exceed every range, but their syntax must hold.
  expect_cases(
      {
          {"{\"h\":\"ok\",\"x\":[\"\xFF\",1e999,{\"\xFE\":-0}]}", "OK {\"h\":\"ok\",\"n\":0}"},
          {R"({"h":"ok","x":[1,]})", "ERR trailing comma at line 1 column 18"},
          {R"({"h":"ok","x":"\u12"})", "ERR invalid escape at line 1 column 20"},
          {R"({"h":"ok","x":01})", "ERR invalid number at line 1 column 16"},
          {R"({"h":"ok","x":{"a" 1}})", "ERR expected `:` at line 1 column 20"},
      },
      &outcome<reader_records::Checked>);
}

}  // namespace
}  // namespace tessaron_json
