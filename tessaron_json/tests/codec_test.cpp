/*
 * Tests how C++ records, enums and tagged variants are mapped to JSON by specialising the codec
 * templates. The first part defines sample types and their field tables; the tests then feed texts
 * to outcome<T>() and compare the rewritten JSON or the exact error with its position. Others call
 * the codec, the writers or debug_string directly. The order and kind of the table entries drive
 * the results, so changing one alters many expected strings.
 */
#include "tessaron_json/codec.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "outcome.hpp"
#include "tessaron_json/json.hpp"

namespace codec_records {

struct Settings {
  std::uint8_t version = 0;
  std::uint64_t priority = 0;
  bool should_patch = true;  // a default of true
  std::optional<std::string> icon;
  std::map<std::string, std::int32_t> codes;
  std::set<std::string> tags;
  std::string build_id;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// Two enums of the same shape, mapped in different ways below: Phase becomes an object with a type
// member, Status a plain string.
enum class Phase : std::uint8_t { Idle, AllocatingDisk, RunningScripts };
enum class Status : std::uint8_t { Ready, Broken };

struct Moving {
  Phase phase = Phase::Idle;
  std::uint64_t done = 0;
  bool paused = false;
  friend bool operator==(const Moving&, const Moving&) = default;
};
// Has no members, so any two are equal; it stands for the alternative that carries nothing but its
// tag.
struct Resting {
  friend bool operator==(const Resting&, const Resting&) = default;
};
// A tagged variant held as a class of its own.
struct State : std::variant<Moving, Resting> {
  using std::variant<Moving, Resting>::variant;
};
// Puts a tagged value inside a record, to test how the record adds a position to failures from
// within.
struct Holder {
  std::string name;
  State state;
  std::optional<Status> status;
};

}  // namespace codec_records

namespace cr = codec_records;
namespace tj = tessaron_json;

template <>
struct tessaron_json::Record<cr::Settings> {
  using S = cr::Settings;
  static constexpr std::string_view name = "Settings";
  // The order here is both the order of output and the meaning of positions in the array form. A
  // missing required field fails, a missing optional one stays empty, and a missing defaulted one
  // keeps its member initialiser, which is why should_patch comes out true.
  static constexpr auto fields = std::make_tuple(
      required("version", &S::version), defaulted("priority", &S::priority),
      defaulted("should_patch", &S::should_patch), optional("icon", &S::icon), required("codes", &S::codes),
      defaulted("tags", &S::tags), defaulted("build_id", &S::build_id));
};
template <>
struct tessaron_json::TaggedEnum<cr::Phase> {
  static constexpr std::string_view name = "Phase";
  // Each entry pairs a value with its JSON spelling and its debug spelling. Idle is written as
  // {"type":"idle"} but shown as Idle in debug text.
  static constexpr EnumName<cr::Phase> values[] = {{cr::Phase::Idle, "idle", "Idle"},
                                                   {cr::Phase::AllocatingDisk, "allocating_disk", "AllocatingDisk"},
                                                   {cr::Phase::RunningScripts, "running_scripts", "RunningScripts"}};
};
template <>
struct tessaron_json::StringEnum<cr::Status> {
  static constexpr std::string_view name = "Status";
  // The JSON spelling is matched exactly, so "ready" is refused although "READY" is accepted.
  static constexpr EnumName<cr::Status> values[] = {{cr::Status::Ready, "READY", "Ready"},
                                                    {cr::Status::Broken, "BROKEN", "Broken"}};
};
template <>
struct tessaron_json::Record<cr::Moving> {
  static constexpr std::string_view name = "Moving";
  static constexpr auto fields = std::make_tuple(required("phase", &cr::Moving::phase),
                                                 defaulted("done", &cr::Moving::done),
                                                 required("paused", &cr::Moving::paused));
};
template <>
struct tessaron_json::Record<cr::Resting> {
  static constexpr std::string_view name = "Resting";
  // With no fields known, other members of the object are ignored: {"type":"resting","phase":7}
  // reads well.
  static constexpr auto fields = std::make_tuple();
};
template <>
struct tessaron_json::Tagged<cr::State> {
  static constexpr std::string_view name = "State";
  // The tag string picks the alternative and is written first, ahead of the members of that
  // alternative.
  static constexpr auto alternatives =
      std::make_tuple(alternative<cr::Moving>("moving"), alternative<cr::Resting>("resting"));
};
template <>
struct tessaron_json::Record<cr::Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto fields = std::make_tuple(required("name", &cr::Holder::name),
                                                 required("state", &cr::Holder::state),
                                                 optional("status", &cr::Holder::status));
};

namespace tessaron_json {
namespace {

using test::Case;
using test::expect_cases;
using test::outcome;

TEST(Record, PresenceRules) {
  const std::vector<Case> cases = {
      {R"({"version":1,"codes":{}})",
       R"(OK {"version":1,"priority":0,"should_patch":true,"icon":null,"codes":{},"tags":[],"build_id":""})"},
      {R"({"codes":{"b":2,"a":1,"b":3},"tags":["y","x","y"],"version":2,"icon":"i.png","should_patch":false})",
       R"(OK {"version":2,"priority":0,"should_patch":false,"icon":"i.png","codes":{"a":1,"b":3},"tags":["x","y"],"build_id":""})"},
      {R"({"version":1,"codes":{},"icon":null})",
       R"(OK {"version":1,"priority":0,"should_patch":true,"icon":null,"codes":{},"tags":[],"build_id":""})"},
      {R"({"version":1,"codes":{},"should_patch":null})",
       "ERR invalid type: null, expected a boolean at line 1 column 43"},
      {R"({"version":1,"codes":null})", "ERR invalid type: null, expected a map at line 1 column 25"},
      {R"({"version":1,"codes":{"a":null}})", "ERR invalid type: null, expected i32 at line 1 column 30"},
      {R"({"codes":{},"priority":1})", "ERR missing field `version` at line 1 column 25"},
      {R"({})", "ERR missing field `version` at line 1 column 2"},
      {R"({"version":256,"codes":{}})", "ERR invalid value: integer `256`, expected u8 at line 1 column 14"},
      {R"({"version":1,"codes":{},"icon":1})", "ERR invalid type: integer `1`, expected a string at line 1 column 32"},
      {R"({"version":1,"codes":{},"Version":2,"\u0076ersion":3})", "ERR duplicate field `version` at line 1 column 50"},
  };
  expect_cases(cases, &outcome<cr::Settings>);
}

// The length in the message is the index of the field that could not be filled, not always the
// number of elements given. [3] has one element, but priority and should_patch take defaults and
// icon, at index 3, fails. An optional field gets no default here, unlike in the object form. An
// eighth element fails where it starts, at column 25.
TEST(Record, ArrayFormFillsDefaultsOnlyForDefaultedFields) {
  const std::vector<Case> cases = {
      {R"([3,7,false,null,{"k":1},["t"],"b"])",
       R"(OK {"version":3,"priority":7,"should_patch":false,"icon":null,"codes":{"k":1},"tags":["t"],"build_id":"b"})"},
      // Missing trailing elements: defaulted fields take their defaults, the
      // first other field fails with its index.
      {R"([3])", "ERR invalid length 3, expected struct Settings with 7 elements at line 1 column 3"},
      {R"([3,7,false,"i"])", "ERR invalid length 4, expected struct Settings with 7 elements at line 1 column 15"},
      {R"([3,7,false,"i",{}])",
       R"(OK {"version":3,"priority":7,"should_patch":false,"icon":"i","codes":{},"tags":[],"build_id":""})"},
      {R"([3,7,false,"i",{},[],"",1])", "ERR trailing characters at line 1 column 25"},
  };
  expect_cases(cases, &outcome<cr::Settings>);
}

TEST(Record, RoundTripsThroughBothWriters) {
  cr::Settings s;
  s.version = 255;
  // The largest 64-bit value, which a detour through double would round. The other values also sit
  // at limits or need care: a quote to escape, a non-ASCII letter, both ends of int32.
  s.priority = 18446744073709551615ULL;
  s.should_patch = false;
  s.icon = "\"q\"";
  // The lowest value is written as a difference because 2147483648 does not fit an int before the
  // minus sign applies.
  s.codes = {{"min", -2147483647 - 1}, {"max", 2147483647}};
  s.tags = {"b", "a"};
  s.build_id = "é";
  EXPECT_EQ(from_str<cr::Settings>(to_string(s)), s);
  EXPECT_EQ(from_str<cr::Settings>(to_string_pretty(s, 1)), s);
}

// The tag may come after other members, so those are kept until the alternative is known and read
// from there. Failures found in that second step have no position, while those in the tag or in
// the syntax of the text do. In the array form the tag comes first and is not counted:
// ["resting",1,2] has length 2. Five elements after and with "moving" make 4 fields where 3 are
// expected. In ["moving",{"type":"idle"}] done takes its default, and paused, at index 2, is
// reported as length 2.
TEST(Tagged, TagAnywhereAndFailuresWithoutPositionOfTheirOwn) {
  const std::vector<Case> cases = {
      {R"({"paused":true,"phase":{"x":[1],"type":"allocating_disk"},"type":"moving"})",
       R"(OK {"type":"moving","phase":{"type":"allocating_disk"},"done":0,"paused":true})"},
      {R"({"type":"resting","phase":7})", R"(OK {"type":"resting"})"},
      {R"({"\u0074ype":"resting"})", R"(OK {"type":"resting"})"},
      {R"(["moving",{"type":"idle"},5,false])",
       R"(OK {"type":"moving","phase":{"type":"idle"},"done":5,"paused":false})"},
      {R"(["resting"])", R"(OK {"type":"resting"})"},
      {R"(["resting",1,2])", "ERR invalid length 2, expected 0 elements in sequence"},
      {R"(["moving",{"type":"idle"}])", "ERR invalid length 2, expected struct Moving with 3 elements"},
      {R"(["moving",{"type":"idle"},1,true,9])", "ERR invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"moving","phase":{"type":"idle"}})", "ERR missing field `paused`"},
      {R"({"type":"moving","paused":1,"phase":{"type":"idle"}})",
       "ERR invalid type: integer `1`, expected a boolean"},
      {R"({"type":"moving","paused":true,"phase":{"type":"Idle"}})",
       "ERR unknown variant `Idle`, expected one of `idle`, `allocating_disk`, `running_scripts`"},
      {R"({"type":"moving","paused":true,"phase":null})",
       "ERR invalid type: null, expected internally tagged enum Phase"},
      {R"({"type":3})", "ERR invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":"other"})", "ERR unknown variant `other`, expected `moving` or `resting` at line 1 column 15"},
      {R"({"type":"resting","type":"resting"})", "ERR duplicate field `type` at line 1 column 24"},
      {R"({"a":1})", "ERR missing field `type` at line 1 column 7"},
      {R"([])", "ERR missing field `type` at line 1 column 2"},
      {R"(null)", "ERR invalid type: null, expected internally tagged enum State at line 1 column 4"},
      // The members kept for the alternative are checked as if read.
      {"{\"type\":\"resting\",\"x\":\"\xFF\"}", "ERR invalid unicode code point at line 1 column 25"},
      {R"({"type":"resting","x":1e999})", "ERR number out of range at line 1 column 27"},
      {R"({"type":"resting","x":[1,]})", "ERR trailing comma at line 1 column 26"},
  };
  expect_cases(cases, &outcome<cr::State>);
}

// The position added is where the reader stands when the failure reaches the record. In the first
// case the state ends at column 37, but the two blanks after it are already passed, giving 39. A
// failing string such as "ready" is reported at its closing quote, column 55. A map in place of
// the status string is refused before its brace is taken, hence column 48.
TEST(Tagged, FailureInsideARecordGetsTheRecordsPosition) {
  const std::vector<Case> cases = {
      {R"({"name":"n","state":{"type":"moving"}  , "status":null})", "ERR missing field `phase` at line 1 column 39"},
      {"{\"name\":\"n\",\n\"state\":{\"type\":\"resting\"},\"status\":\"READY\"}",
       R"(OK {"name":"n","state":{"type":"resting"},"status":"READY"})"},
      {R"({"name":"n","state":{"type":"resting"},"status":"ready"})",
       "ERR unknown variant `ready`, expected `READY` or `BROKEN` at line 1 column 55"},
      {R"({"name":"n","state":{"type":"resting"},"status":{"BROKEN":null}})",
       "ERR invalid type: map, expected enum Status at line 1 column 48"},
      {R"({"name":"n","state":{"type":"resting"},"status":5})",
       "ERR invalid type: integer `5`, expected enum Status at line 1 column 49"},
  };
  expect_cases(cases, &outcome<cr::Holder>);
}

// A state in array form must leave the nesting count as it found it: the
// record is one level, so 127 more inside a member read after the state are
// one too many, whichever form the state takes.
TEST(Tagged, EveryFormKeepsTheNestingLimit) {
  for (const std::string state : {R"(["resting"])", R"(["moving",["idle"],5,false])", R"({"type":"resting"})"}) {
    SCOPED_TRACE(state);
    // The member x is not a field of the record, so this also shows that skipped values count
    // towards the nesting limit.
    const std::string prefix = R"({"name":"n","state":)" + state + R"(,"x":)";
    // The record and 126 arrays make 127 levels, which still fit; the text below has one more and
    // fails at its 127th bracket.
    const std::string fits = prefix + std::string(126, '[') + std::string(126, ']') + "}";
    EXPECT_EQ(outcome<cr::Holder>(fits).substr(0, 2), "OK");
    const std::string deep = prefix + std::string(127, '[') + std::string(127, ']') + "}";
    EXPECT_EQ(outcome<cr::Holder>(deep),
              "ERR recursion limit exceeded at line 1 column " + std::to_string(prefix.size() + 127));
  }
}

// Among the members kept for a tagged alternative, a string enum also takes
// a map with a single key holding null; its failures have no position.
TEST(Tagged, StringEnumInsideTaggedMembersTakesTheKeptForms) {
  struct Case2 {
    const char* input;
    const char* expected;
  };
  for (const auto& c : std::vector<Case2>{
           {R"({"BROKEN":null})", "OK \"BROKEN\""},
           {R"({"BROKEN":1})", "ERR invalid type: integer `1`, expected unit"},
           {R"({"broken":null})", "ERR unknown variant `broken`, expected `READY` or `BROKEN`"},
           {R"({})", "ERR invalid value: map, expected map with a single key"},
           {R"(7)", "ERR invalid type: integer `7`, expected string or map"},
       }) {
    Reader r(c.input);
    // Puts the reader in the mode used for kept members, so the enum can be tested without a
    // tagged type around it. In a plain read the same map is an invalid type, as the Holder cases
    // show.
    r.enter_content_mode();
    std::string got;
    try {
      // The codec is called directly, with no record around it that could add a position to the
      // failure.
      got = "OK " + to_string(Codec<cr::Status>::read(r));
    } catch (const ReadFailure& f) {
      got = "ERR " + f.message();
      EXPECT_FALSE(f.positioned());
    }
    EXPECT_EQ(got, c.expected) << c.input;
  }
}

// Debug text and JSON use different spellings of the same value: AllocatingDisk against
// allocating_disk. The debug form also leaves out the tag and shows a type without fields by its
// name alone, with no braces.
TEST(Tagged, DebugTextAndWriting) {
  const cr::State moving = cr::Moving{cr::Phase::AllocatingDisk, 3, true};
  EXPECT_EQ(debug_string(moving), "Moving { phase: AllocatingDisk, done: 3, paused: true }");
  EXPECT_EQ(debug_string(cr::State(cr::Resting{})), "Resting");
  EXPECT_EQ(to_string_pretty(moving),
            "{\n  \"type\": \"moving\",\n  \"phase\": {\n    \"type\": \"allocating_disk\"\n  },\n"
            "  \"done\": 3,\n  \"paused\": true\n}");
  EXPECT_EQ(to_string(cr::State(cr::Resting{})), R"({"type":"resting"})");
  const auto back = from_str<cr::State>(to_string(moving));
  using Base = std::variant<cr::Moving, cr::Resting>;
  // Compared as plain variants, which are equal when both hold the same alternative with equal
  // members.
  EXPECT_TRUE(static_cast<const Base&>(back) == static_cast<const Base&>(moving));
}

// A present optional shows as Some(...), an absent one as None, and strings are quoted and
// escaped. An enum uses its debug spelling, so the status is Broken and not BROKEN.
TEST(Record, DebugText) {
  cr::Settings s;
  s.version = 1;
  s.icon = "a\"b";
  s.codes = {{"x", -1}};
  s.tags = {"t"};
  EXPECT_EQ(debug_string(s),
            "Settings { version: 1, priority: 0, should_patch: true, icon: Some(\"a\\\"b\"), "
            "codes: {\"x\": -1}, tags: {\"t\"}, build_id: \"\" }");
  cr::Holder h{"n", cr::Resting{}, cr::Status::Broken};
  EXPECT_EQ(debug_string(h), "Holder { name: \"n\", state: Resting, status: Some(Broken) }");
  // Whole doubles keep a ".0" so they differ from integers, and 1e16 appears in exponent form.
  const std::vector<std::optional<double>> numbers = {1.0, std::nullopt, 1e16, 0.5};
  EXPECT_EQ(debug_string(numbers), "[Some(1.0), None, Some(1e16), Some(0.5)]");
  // 2^100 needs more than 64 bits, so this fails if the value is narrowed on the way.
  EXPECT_EQ(debug_string(uint128{1} << 100), "1267650600228229401496703205376");
}

}  // namespace
}  // namespace tessaron_json
