// Random and mutated texts never crash the reader; whatever reads as a value
// writes back to a text that reads as the same value, and never nests deeper
// than the reader's limit, whichever forms (object or array) its records and
// tagged variants take.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "tessaron_json/json.hpp"

namespace fuzz_records {
// A leaf pairs one required text with an optional number and two defaulted members, so one record
// exercises the three ways a field can be declared.
struct Leaf {
  std::string name;
  std::optional<std::int32_t> code;
  std::vector<std::uint64_t> sizes;
  bool flag = false;
};
struct Idle {};
struct Busy {
  Leaf leaf;
  std::uint64_t total = 0;
};
using Mode = std::variant<Busy, Idle>;
// The narrow version sits beside the 128-bit big, so a few added digits take version out of range,
// while the second seed already gives big its greatest value, 2^128 - 1.
struct Root {
  std::uint8_t version = 0;
  std::map<std::string, Leaf> leaves;
  Mode mode;
  tessaron_json::uint128 big = 0;
};
}  // namespace fuzz_records

namespace fr = fuzz_records;

// The order of this tuple is also the order of the array form: ["x",-1,[7],true] fills name, code,
// sizes and flag in turn. Moving an entry changes what the array seeds mean.
template <>
struct tessaron_json::Record<fr::Leaf> {
  static constexpr std::string_view name = "Leaf";
  static constexpr auto fields = std::make_tuple(required("name", &fr::Leaf::name), optional("code", &fr::Leaf::code),
                                                 defaulted("sizes", &fr::Leaf::sizes), defaulted("flag", &fr::Leaf::flag));
};
template <>
struct tessaron_json::Record<fr::Idle> {
  static constexpr std::string_view name = "Idle";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct tessaron_json::Record<fr::Busy> {
  static constexpr std::string_view name = "Busy";
  static constexpr auto fields =
      std::make_tuple(required("leaf", &fr::Busy::leaf), required("total", &fr::Busy::total));
};
// The tag picks the alternative in both forms: as the member "type" of an object, or as the first
// element of an array, as in ["busy",["n"],1]. The first seed puts "type" after "leaf", so the tag
// may come after members of the alternative it selects.
template <>
struct tessaron_json::Tagged<fr::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr auto alternatives =
      std::make_tuple(alternative<fr::Busy>("busy"), alternative<fr::Idle>("idle"));
};
template <>
struct tessaron_json::Record<fr::Root> {
  static constexpr std::string_view name = "Root";
  static constexpr auto fields =
      std::make_tuple(required("version", &fr::Root::version), defaulted("leaves", &fr::Root::leaves),
                      required("mode", &fr::Root::mode), defaulted("big", &fr::Root::big));
};

namespace tessaron_json {
namespace {

// The 1 in the middle adds no level, so the result is exactly `levels` deep.
std::string nested(int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); }

// In the deep Root seeds the outer object is level 1, so nested(126) reaches 127 levels and
// nested(127) reaches 128. In the deep list seeds the list, the variant and the leaf take three
// levels, so nested(124) reaches 127 and nested(125) reaches 128.
const std::string kSeeds[] = {
    R"({"version":1,"leaves":{"a":{"name":"x","code":-5,"sizes":[1,2,3],"flag":true},"b":["y",null]},
        "mode":{"leaf":{"name":"\u00e9\ud83d\ude00"},"type":"busy","total":18446744073709551615},"big":1})",
    R"([2,{},["idle"],340282366920938463463374607431768211455])",
    R"({"mode":{"type":"idle","x":[1.5e3,-0,"\"\\\/\b\f\n\r\t"]},"version":0,"extra":{"deep":[[[{}]]]}})",
    R"([true,false,null,-1.25E-7,"a\u0000b",{"k":[{}],"l":{}}])",
    // Array forms of records and tagged variants, then nesting right at the
    // limit and one level past it: every form must leave the nesting count
    // as it found it.
    R"([2,{"a":["x",-1,[7],true]},["busy",["y",null,[],false],3],0])",
    R"({"mode":["idle"],"version":1,"x":)" + nested(126) + "}",
    R"({"mode":["busy",["n"],1],"version":1,"x":)" + nested(127) + "}",
    R"([["idle"],["busy",["n",null,[],false],2],{"type":"busy","leaf":{"name":"z","x":)" + nested(124) + R"(},"total":1}])",
    R"([["idle"],["idle"],{"type":"busy","leaf":{"name":"z","x":)" + nested(125) + R"(},"total":1}])",
};

// Pieces that make mutations meet the interesting paths.
const char* const kTokens[] = {"{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "null", "true",
                               "-", "0", "1e999", "18446744073709551616", "\"type\"", "\"busy\"", "\xFF",
                               "\xE2\x82", " ", "\n", "\"version\"", "1.", "e", "[[[[[[[[[[[[",
                               "[\"idle\"],", "[\"busy\",[\"x\"],1],", "]]]]]]]]]]]]"};

// The deepest nesting of arrays and objects in a text that read as a value.
int nesting_depth(std::string_view text) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// Reads the text as T and accepts either outcome: a value goes through the depth and round trip
// checks, a failure only has to be of the right type and plausibly placed.
template <class T>
void read_and_round_trip(std::string_view text) {
  try {
    const T value = from_str<T>(text);
    // A record or variant form that forgot to count its own brackets would let a text that is too
    // deep get this far.
    EXPECT_LT(nesting_depth(text), Reader::kMaxDepth) << "text: " << text;
    const std::string compact = to_string(value);
    const std::string pretty = to_string_pretty(value);
    // Values are compared by their compact text, so T needs no equality operator. The input itself
    // cannot serve, since spacing, skipped members and array forms are not kept.
    EXPECT_EQ(to_string(from_str<T>(compact)), compact) << "text: " << text;
    EXPECT_EQ(to_string(from_str<T>(pretty)), compact) << "text: " << text;
    (void)debug_string(value);
  } catch (const tessaron_error::Error& e) {
    // Every failure is a positioned or unplaced JsonError.
    ASSERT_NE(e.as<JsonError>(), nullptr) << e.display();
    const auto* json = e.as<JsonError>();
    if (json->line() > 0) {
      EXPECT_LE(json->column(), text.size());
    }
  }
}

std::string mutate(std::string text, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    // The position may equal the size, which lets an insertion land at the very end. The cases
    // that need an existing byte therefore reduce it again modulo the size.
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 5) {
      case 0:  // flip a byte
        if (!text.empty()) text[at % text.size()] = static_cast<char>(rng());
        break;
      case 1:  // delete a run
        if (!text.empty()) text.erase(at % text.size(), 1 + rng() % 8);
        break;
      case 2:  // insert a token
        text.insert(at, kTokens[rng() % std::size(kTokens)]);
        break;
      case 3:  // cut the end
        text.resize(at);
        break;
      default:  // duplicate a slice
        if (!text.empty()) {
          const std::size_t from = rng() % text.size();
          // substr makes a copy first, so inserting the text into itself is well defined; a slice
          // that runs past the end is cut short.
          text.insert(at, text.substr(from, 1 + rng() % 16));
        }
    }
  }
  return text;
}

TEST(Fuzz, MutatedDocumentsNeverCrash) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("fuzz seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // The seeds are first read unchanged as the two types the deep ones are built for. Inside this
  // loop `seed` is a text and hides the number above.
  for (const std::string& seed : kSeeds) {
    read_and_round_trip<fr::Root>(seed);
    read_and_round_trip<std::vector<fr::Mode>>(seed);
  }
  for (int i = 0; i < 20000; ++i) {
    const std::string text = mutate(kSeeds[rng() % std::size(kSeeds)], rng);
    read_and_round_trip<Value>(text);
    read_and_round_trip<fr::Root>(text);
    read_and_round_trip<fr::Mode>(text);
    read_and_round_trip<std::vector<fr::Mode>>(text);
    // An ASSERT in the helper leaves only the helper, so the loop has to stop itself; the first
    // failing text is then not buried under thousands more.
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

TEST(Fuzz, RandomBytesNeverCrash) {
  const std::uint64_t seed = std::random_device{}();
  std::printf("fuzz seed %llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Punctuation, digits and the letters of true, false and null make near-valid texts likelier
  // than uniform bytes would.
  const char alphabet[] = "{}[],:\"\\ntrufalse0123456789-+.eE \t\r\n\x01\x7F\x80\xC3\xA9\xFF";
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const std::size_t len = rng() % 48;
    for (std::size_t j = 0; j < len; ++j) {
      // One byte in four is drawn from the full byte range. The - 1 leaves out the terminating
      // zero of the alphabet.
      text += rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
    }
    read_and_round_trip<Value>(text);
    read_and_round_trip<fr::Root>(text);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

}  // namespace
}  // namespace tessaron_json
