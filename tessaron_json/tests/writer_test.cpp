/*
 * Checks the JSON writer from two sides. Compact and pretty texts of records, parsed values and
 * doubles are compared with what Python's json module writes for the same data, which makes it the
 * reference for layout, escapes and number forms. Large outputs and 64-bit integers are parsed
 * back and must equal what went in. Refusals, non-finite numbers, 128-bit values and the initial
 * depth are held against literal texts.
 */
#include "tessaron_json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "python_oracle.hpp"
#include "tessaron_json/json.hpp"

namespace writer_records {

struct Inner {
  std::string text;
  std::vector<std::int64_t> numbers;
};
// Mixes wide and narrow integers, an optional, and filled, empty and nested containers. The
// defaults matter, since a default-built `Outer` is written as a case of its own.
struct Outer {
  tessaron_json::uint128 big = 0;
  std::uint64_t u = 0;
  std::int32_t i = 0;
  double ratio = 0;
  bool flag = false;
  std::optional<std::string> absent;
  std::map<std::string, Inner> inners;
  std::vector<Inner> empty_list;
  std::map<std::string, Inner> empty_map;
  std::vector<std::vector<bool>> nested;
};

}  // namespace writer_records

namespace wr = writer_records;

template <>
struct tessaron_json::Record<wr::Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields =
      std::make_tuple(required("text", &wr::Inner::text), required("numbers", &wr::Inner::numbers));
};
template <>
struct tessaron_json::Record<wr::Outer> {
  using O = wr::Outer;
  static constexpr std::string_view name = "Outer";
  // Declared out of alphabetical order on purpose: writers keep declaration order.
  static constexpr auto fields = std::make_tuple(
      required("u", &O::u), required("big", &O::big), required("i", &O::i), required("ratio", &O::ratio),
      required("flag", &O::flag), optional("absent", &O::absent), required("inners", &O::inners),
      required("empty_list", &O::empty_list), required("empty_map", &O::empty_map),
      required("nested", &O::nested));
};

namespace tessaron_json {
namespace {

// Python re-reads our compact text and writes it back in both layouts; both
// must equal ours byte for byte.
constexpr const char* kDumpBoth = R"PY(
import json, sys
text = open(sys.argv[1], encoding="utf-8").read()
out = []
for line in text.split("\n"):
    obj = json.loads(line)
    out.append(json.dumps(obj, separators=(",", ":"), ensure_ascii=False))
    out.append(json.dumps(obj, indent=2, ensure_ascii=False))
open(sys.argv[2], "w", encoding="utf-8").write("\x00".join(out))
)PY";

// Splits on NUL, which the script puts between its texts; it cannot occur inside one, since JSON
// escapes control characters. n separators give n + 1 parts, so empty text gives one empty part.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\0', start);
    // For the last part `end` is npos, and `npos - start` is still at least the length of the
    // rest, so `substr` takes everything left.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

wr::Outer sample_record() {
  wr::Outer o;
  o.big = ~uint128{0};
  o.u = std::numeric_limits<std::uint64_t>::max();
  o.i = std::numeric_limits<std::int32_t>::min();
  o.ratio = 0.1;
  o.flag = true;
  o.inners["z \"quoted\" \\ key"] = {"tab\there\nnewline \x01\x1f\x7f é € 😀 \u2028 /", {-1, 0, 9007199254740993}};
  o.inners["a"] = {"", {}};
  o.nested = {{}, {true, false}, {}};
  return o;
}

TEST(Writer, RecordsMatchPythonInBothLayouts) {
  std::vector<std::string> compact;
  std::vector<std::string> pretty;
  auto add = [&](const auto& value) {
    compact.push_back(to_string(value));
    pretty.push_back(to_string_pretty(value));
  };
  add(sample_record());
  add(wr::Outer{});
  add(from_str<Value>(R"({"deep":{"a":[[[{}]],[[]],{"b":{"c":[1,2,{"d":null}]}}]},"e":[],"f":{}})"));
  add(from_str<Value>(R"(["\u0000\u0008\u000c\u001b\"\\/", "\ud83d\ude00", "é", -0.0, 1e5, 1e16, 1.5e-5,
                         0.0001, 123456789.125, 5e-324, 1.7976931348623157e308, -2.5, 18446744073709551615,
                         -9223372036854775808, true, false, null])"));
  add(from_str<Value>("[]"));
  add(from_str<Value>("{}"));
  add(from_str<Value>("\"just a string\""));
  add(from_str<Value>("42"));

  std::string input;
  // One text per line works because compact output has no raw line break; a break inside a string
  // is written as `\n`.
  for (std::size_t i = 0; i < compact.size(); ++i) input += (i ? "\n" : "") + compact[i];
  const auto expected = split_nul(test::run_python(kDumpBoth, input));
  // Each input line yields two texts, compact at 2i and pretty at 2i + 1. The count is asserted
  // first so that the indexing below stays in range.
  ASSERT_EQ(expected.size(), 2 * compact.size());
  for (std::size_t i = 0; i < compact.size(); ++i) {
    EXPECT_EQ(compact[i], expected[2 * i]) << "compact #" << i;
    EXPECT_EQ(pretty[i], expected[2 * i + 1]) << "pretty #" << i;
  }
}

TEST(Writer, DoublesMatchPythonRepr) {
  // Several values sit where Python's repr changes form: 9999999999999998.0 is the last double
  // below 1e16 and is written in full, 1e16 becomes `1e+16`, 1e-4 stays `0.0001` and 1e-5 becomes
  // `1e-05`.
  const std::vector<double> values = {0.0,    -0.0,   1.0,     0.1,      1e16,     1e15,    9999999999999998.0,
                                      1e-4,   1e-5,   1.5e-5,  123.456,  1e100,    1e-100,  5e-324,
                                      2.5e-7, 1e22,   1e21,    3.14159,  -1e16,    6.02e23, 1.7976931348623157e308,
                                      0.3,    2.0 / 3.0, 100.0, 1234567890123456.0, 12345678901234567.0};
  std::string input = "[";
  std::string ours = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    char buf[64];
    // 18 significant digits are enough to restore the exact double, so Python formats the same
    // value without depending on `format_double`.
    std::snprintf(buf, sizeof buf, "%.17e", values[i]);
    input += (i ? "," : "") + std::string(buf);
    ours += (i ? "," : "") + format_double(values[i]);
  }
  input += "]";
  ours += "]";
  const std::string expected = test::run_python(
      "import json,sys\nv=json.loads(open(sys.argv[1]).read())\n"
      "open(sys.argv[2],'w').write(json.dumps(v,separators=(',',':')))\n",
      input);
  EXPECT_EQ(ours, expected);
}

TEST(Writer, PrettyAtInitialDepthIndentsInnerLinesOnly) {
  const Value v = from_str<Value>(R"({"a":[1,{}],"b":{"c":true}})");
  // Depth 2 at two spaces a level puts the members at 6 spaces and the closing brace at 4. The
  // opening brace gets no indent, since it continues whatever line the caller has begun.
  EXPECT_EQ(to_string_pretty(v, 2),
            "{\n"
            "      \"a\": [\n"
            "        1,\n"
            "        {}\n"
            "      ],\n"
            "      \"b\": {\n"
            "        \"c\": true\n"
            "      }\n"
            "    }");
  EXPECT_EQ(to_string_pretty(from_str<Value>("[]"), 3), "[]");
}

TEST(Writer, RefusesTextThatIsNotUtf8) {
  Writer w;
  try {
    // C3 needs a continuation byte and 28 is `(`, so the fault covers C3 alone, at index 3.
    w.string("ok \xC3\x28 bad");
    FAIL() << "invalid UTF-8 was written";
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<JsonError>(), nullptr);
    EXPECT_EQ(e.display(),
              "cannot write a string that is not valid UTF-8 (invalid utf-8 sequence of 1 bytes from index 3)");
  }
}

TEST(Writer, NonFiniteNumbersAreWrittenAsNull) {
  Writer w;
  w.begin_array();
  w.number(std::numeric_limits<double>::infinity());
  w.number(std::nan(""));
  w.end_array();
  EXPECT_EQ(w.take(), "[null,null]");
}

// Texts past one block (and past the first room of the output string) are
// appended block by block; the joins must neither lose nor repeat a byte, for
// items that straddle a block edge too.
TEST(Writer, LargeOutputIsJoinedInOrder) {
  std::vector<std::string> items;
  // The padding of i % 37 bytes varies the item length, so block edges meet the items at different
  // offsets.
  for (int i = 0; i < 200000; ++i) items.push_back("item-" + std::to_string(i) + std::string(i % 37, 'x'));
  const std::string text = to_string(items);
  EXPECT_GT(text.size(), std::size_t{4} << 20);
  EXPECT_EQ(from_str<std::vector<std::string>>(text), items);
  // One string longer than a whole block in the middle of the text.
  const std::vector<std::string> huge = {"a", std::string(600000, 'y') + "\"", "b"};
  EXPECT_EQ(from_str<std::vector<std::string>>(to_string(huge)), huge);
  EXPECT_EQ(from_str<std::vector<std::string>>(to_string_pretty(huge, 2)), huge);
}

// Writing into a caller's string replaces its content, keeps its capacity when
// the text fits, and gives the same text as to_string, small or large.
TEST(Writer, ReusedOutputHoldsExactlyTheNewText) {
  std::map<std::string, std::vector<std::uint64_t>> big;
  for (int i = 0; i < 60000; ++i) big["key " + std::to_string(i)] = {1, 18446744073709551615ULL, std::uint64_t(i)};
  std::string out = "stale text that must go";
  to_string(big, out);
  EXPECT_EQ(out, to_string(big));
  // The same text is written again, so it is sure to fit the capacity left by the first write; an
  // unchanged address stands for a kept buffer.
  const char* storage = out.data();
  to_string(big, out);
  EXPECT_EQ(out, to_string(big));
  EXPECT_EQ(out.data(), storage) << "a text that fits was written into new memory";
  to_string(std::vector<int>{1, 2}, out);
  EXPECT_EQ(out, "[1,2]");
}

// Integers of every magnitude (each digit count, both signs, 128-bit values
// of two and three 19-digit groups) read back to themselves.
TEST(Writer, IntegersOfEveryLength) {
  std::vector<std::uint64_t> unsigned_values = {0, 18446744073709551615ULL};
  std::vector<std::int64_t> signed_values = {std::numeric_limits<std::int64_t>::min(),
                                             std::numeric_limits<std::int64_t>::max()};
  // The last p is 10^18. The step after it gives 10^19, which still fits 64 bits, so the loop ends
  // without wrapping.
  for (std::uint64_t p = 1; p <= 1000000000000000000ULL; p *= 10) {
    for (const std::uint64_t v : {p - 1, p, p + 1, 9 * p, 2 * p - 1}) {
      unsigned_values.push_back(v);
      // The remainder is at most 2^63 - 2, so neither the cast nor the negation can overflow. The
      // two signed extremes are out of its reach and are listed by hand above.
      signed_values.push_back(static_cast<std::int64_t>(v % 9223372036854775807ULL));
      signed_values.push_back(-static_cast<std::int64_t>(v % 9223372036854775807ULL));
    }
  }
  const auto u_text = to_string(unsigned_values);
  EXPECT_EQ(from_str<std::vector<std::uint64_t>>(u_text), unsigned_values) << u_text;
  const auto i_text = to_string(signed_values);
  EXPECT_EQ(from_str<std::vector<std::int64_t>>(i_text), signed_values) << i_text;

  const uint128 ten19 = 10000000000000000000ULL;
  // Lower groups must keep their leading zeros: 5 * 10^19 + 7 is the group 5 followed by
  // 0000000000000000007. 10^38 needs three groups, while 10^38 - 1 just fills two.
  const std::vector<std::pair<uint128, std::string>> wide = {
      {uint128{1} << 64, "18446744073709551616"},
      {ten19 * ten19, "100000000000000000000000000000000000000"},
      {ten19 * ten19 - 1, "99999999999999999999999999999999999999"},
      {ten19 * 5 + 7, "50000000000000000007"},
      {~uint128{0}, "340282366920938463463374607431768211455"},
  };
  for (const auto& [value, text] : wide) EXPECT_EQ(to_string(value), text);
}

}  // namespace
}  // namespace tessaron_json
