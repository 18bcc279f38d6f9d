/*
 * Pins the JSON form, the debug text and the queries of AppState, which is either Complete or a
 * Transition with a stage, five counters and a paused flag. Written text is compared exactly and
 * also read back, while hand-written JSON goes through read_result, which turns success and
 * failure alike into one string, so a plain table of texts covers both. kMembers and kReadBack
 * form a pair: the first is a transition's JSON without its tag, the second is what reading it
 * must print, so a change to one needs the same change in the other.
 */
#include "tessaron/app_state.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/testing/conformance.hpp"

namespace tessaron::application_info {
namespace {

using patch::Stage;
using tessaron_json::from_str;

// 18446744073709551615, the top of the counters' range; one more must be refused, which
// ReadingRules checks with a literal ending in 616.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// "read <debug text>" or the failure's display text.
std::string read_result(std::string_view text) { return test_support::debug_outcome<AppState>(text); }

// A transition object's members without "type"; tests place the tag around them.
constexpr std::string_view kMembers =
    R"("stage":{"type":"patching"},"disk_progress":1,"network_progress":2,)"
    R"("reader_progress":3,"progress":4,"total":5,"paused":true)";

// The counters 1 to 5 all differ, so a reader that put one member's value into another would print
// a different text.
constexpr std::string_view kReadBack =
    "read Transition { stage: Patching, disk_progress: 1, network_progress: 2, reader_progress: 3, "
    "progress: 4, total: 5, paused: true }";

// Reading back what was written proves that the two sides agree, not that the form is right; the
// exact texts are pinned by the next test.
TEST(AppStateTest, RoundTripsEveryStageFlagAndCounterExtreme) {
  // Both ways of making a complete state are listed, since a default-constructed AppState has to
  // behave like one built from Complete.
  std::vector<AppState> states = {AppState{}, AppState{Complete{}}};
  for (Stage stage : patch::kAllStages) {
    for (bool paused : {false, true}) {
      // Six transitions per stage: zeros, maxima and distinct counters, each with the flag off and
      // on. Zeros and maxima test the range but would hide two swapped counters; 1, 2, 3, 4, 5
      // would not.
      states.push_back(Transition{stage, 0, 0, 0, 0, 0, paused});
      states.push_back(Transition{stage, kMax, kMax, kMax, kMax, kMax, paused});
      states.push_back(Transition{stage, 1, 2, 3, 4, 5, paused});
    }
  }
  // The compact and the pretty form both have to read back to an equal value, so whitespace
  // between tokens must not matter to the reader.
  for (const AppState& state : states) {
    const std::string compact = tessaron_json::to_string(state);
    EXPECT_EQ(from_str<AppState>(compact), state) << compact;
    const std::string pretty = tessaron_json::to_string_pretty(state);
    EXPECT_EQ(from_str<AppState>(pretty), state) << pretty;
  }
}

// The text is compared byte for byte, so moving, renaming or leaving out a member fails here even
// when the reader would still accept the result.
TEST(AppStateTest, WritesTheTagFirstAndEveryMemberInOrder) {
  EXPECT_EQ(tessaron_json::to_string(AppState{}), R"({"type":"complete"})");
  // Zero counters and a false flag are written too.
  EXPECT_EQ(tessaron_json::to_string(AppState{Transition{Stage::AllocatingDisk, 0, 0, 0, 0, 0, false}}),
            R"({"type":"transition","stage":{"type":"allocating_disk"},"disk_progress":0,)"
            R"("network_progress":0,"reader_progress":0,"progress":0,"total":0,"paused":false})");
  // The total is the largest 64-bit value and must appear with all its digits; a writer that went
  // through a double would lose the last ones, as a double holds only 53 significant bits.
  EXPECT_EQ(tessaron_json::to_string_pretty(AppState{Transition{Stage::Patching, 1, 2, 3, 4, kMax, true}}),
            "{\n"
            "  \"type\": \"transition\",\n"
            "  \"stage\": {\n"
            "    \"type\": \"patching\"\n"
            "  },\n"
            "  \"disk_progress\": 1,\n"
            "  \"network_progress\": 2,\n"
            "  \"reader_progress\": 3,\n"
            "  \"progress\": 4,\n"
            "  \"total\": 18446744073709551615,\n"
            "  \"paused\": true\n"
            "}");
}

// The reader cannot count on the tag coming first: members met before it have to be kept until the
// tag says which alternative they belong to. Every text here must give the same value, kReadBack.
TEST(AppStateTest, FindsTheTagWhereverItStands) {
  // A std::string copy, because the literals below are joined to it with +.
  const std::string members(kMembers);
  const std::string cases[] = {
      "{\"type\":\"transition\"," + members + "}",
      "{" + members + ",\"type\":\"transition\"}",
      R"({"stage":{"type":"patching"},"disk_progress":1,"type":"transition","network_progress":2,)"
      R"("reader_progress":3,"progress":4,"total":5,"paused":true})",
      // Unknown members are skipped wherever they stand, whatever they hold.
      "{\"speed\":[1,{\"a\":null}],\"type\":\"transition\"," + members + ",\"eta\":\"soon\"}",
      // The array form: the tag, then the members in declaration order.
      R"(["transition",{"type":"patching"},1,2,3,4,5,true])",
  };
  for (const auto& text : cases) EXPECT_EQ(read_result(text), kReadBack) << text;
}

// The expected strings show which failures carry a position. Those about the tag or about the
// value as a whole end in a line and column, while those about a transition's other members, such
// as a missing `paused` or a null counter, have none when an AppState is read on its own.
TEST(AppStateTest, ReadingRules) {
  // The expected string is either "read " followed by the debug text, or the complete failure
  // text.
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string all(kMembers);
  // Columns count from 1 and point at the last character consumed. In
  // {"type":"complete","type":"complete"} the first member and its comma fill columns 1 to 19, so
  // the second "type" ends at 25. With a transition the opening part takes 21 characters, then
  // come the members, then 7 more for the comma and the quoted key. A missing tag is noticed at
  // the closing brace, hence the size of the members plus 2 for the braces.
  const Case cases[] = {
      // Complete ignores every other member.
      {R"({"type":"complete"})", "read Complete"},
      {R"({"stage":{"type":"patching"},"total":"many","type":"complete"})", "read Complete"},
      {R"({"type":"complete","paused":null})", "read Complete"},
      // reader_progress: absent reads as 0, null fails.
      {R"({"type":"transition","stage":{"type":"queued"},"disk_progress":1,"network_progress":2,)"
       R"("progress":4,"total":5,"paused":false})",
       "read Transition { stage: Queued, disk_progress: 1, network_progress: 2, reader_progress: 0, "
       "progress: 4, total: 5, paused: false }"},
      {R"({"type":"transition","stage":{"type":"queued"},"disk_progress":1,"network_progress":2,)"
       R"("reader_progress":null,"progress":4,"total":5,"paused":false})",
       "invalid type: null, expected u64"},
      // The first absent required member in declaration order is named.
      {R"({"type":"transition","stage":{"type":"patching"},"disk_progress":1,"network_progress":2,)"
       R"("reader_progress":3,"progress":4,"total":5})",
       "missing field `paused`"},
      {R"({"type":"transition","disk_progress":1,"network_progress":2,"progress":4,"paused":false})",
       "missing field `stage`"},
      {R"({"paused":true,"type":"transition"})", "missing field `stage`"},
      {R"({"type":"transition","stage":{"type":"patching"},"network_progress":2,"progress":4,)"
       R"("total":5,"paused":false})",
       "missing field `disk_progress`"},
      // Repeated members.
      {"{\"type\":\"transition\"," + all + ",\"total\":6}", "duplicate field `total`"},
      {R"({"type":"complete","type":"complete"})", "duplicate field `type` at line 1 column 25"},
      {"{\"type\":\"transition\"," + all + ",\"type\":\"transition\"}",
       "duplicate field `type` at line 1 column " + std::to_string(21 + all.size() + 7)},
      // The tag.
      {R"({})", "missing field `type` at line 1 column 2"},
      {"{" + all + "}", "missing field `type` at line 1 column " + std::to_string(all.size() + 2)},
      {R"({"type":"Complete"})",
       "unknown variant `Complete`, expected `transition` or `complete` at line 1 column 18"},
      {R"({"type":"TRANSITION"})",
       "unknown variant `TRANSITION`, expected `transition` or `complete` at line 1 column 20"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      // Not an object.
      {"null", "invalid type: null, expected internally tagged enum AppState at line 1 column 4"},
      {R"("complete")",
       "invalid type: string \"complete\", expected internally tagged enum AppState at line 1 column 10"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum AppState at line 1 column 4"},
      {"7", "invalid type: integer `7`, expected internally tagged enum AppState at line 1 column 1"},
      // Member values.
      {R"({"type":"transition","stage":{"type":"patching"},"disk_progress":1,"network_progress":2,)"
       R"("reader_progress":3,"progress":-4,"total":5,"paused":false})",
       "invalid value: integer `-4`, expected u64"},
      {R"({"type":"transition","stage":{"type":"patching"},"disk_progress":1.5,"network_progress":2,)"
       R"("reader_progress":3,"progress":4,"total":5,"paused":false})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"transition","stage":{"type":"patching"},"disk_progress":"1","network_progress":2,)"
       R"("reader_progress":3,"progress":4,"total":5,"paused":false})",
       "invalid type: string \"1\", expected u64"},
      {R"({"type":"transition","stage":{"type":"patching"},"disk_progress":18446744073709551616,)"
       R"("network_progress":2,"reader_progress":3,"progress":4,"total":5,"paused":false})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {R"({"type":"transition","stage":{"type":"patching"},"disk_progress":1,"network_progress":2,)"
       R"("reader_progress":3,"progress":4,"total":5,"paused":"no"})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"type":"transition","stage":{"type":"patching"},"disk_progress":1,"network_progress":2,)"
       R"("reader_progress":3,"progress":4,"total":5,"paused":0})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"type":"transition","stage":"patching","disk_progress":1,"network_progress":2,)"
       R"("reader_progress":3,"progress":4,"total":5,"paused":false})",
       "invalid type: string \"patching\", expected internally tagged enum Stage"},
      {R"({"type":"transition","stage":{"type":"downloading"},"disk_progress":1,"network_progress":2,)"
       R"("reader_progress":3,"progress":4,"total":5,"paused":false})",
       "unknown variant `downloading`, expected one of `queued`, `planning`, `allocating_disk`, "
       "`patching`, `finalizing`, `pausing`, `verifying`, `running_install_scripts`, `repairing`, "
       "`uninstalling`"},
  };
  // The input is printed on a mismatch, as the cases have no names to tell them apart.
  for (const auto& c : cases) EXPECT_EQ(read_result(c.text), c.expected) << c.text;
}

TEST(AppStateTest, CompleteAndPausedQueries) {
  struct Case {
    AppState state;
    bool complete;
    bool paused;
  };
  // The flag and the stage are set together in the last row; a paused transition in another stage
  // is covered by the ApplicationInfo tests, through full_record.
  const Case cases[] = {
      {AppState{}, true, false},
      {Complete{}, true, false},
      {Transition{Stage::Patching, 1, 2, 3, 4, 5, false}, false, false},
      {Transition{Stage::Pausing, 1, 2, 3, 4, 5, true}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.state));
    EXPECT_EQ(c.state.is_complete(), c.complete);
    EXPECT_EQ(c.state.is_paused(), c.paused);
    // transition() has to return null exactly when the state is complete, so callers can use the
    // pointer itself as the test.
    EXPECT_EQ(c.state.transition() == nullptr, c.complete);
  }
}

// Distinct counters show that each one lands in the member at the same position; two that changed
// places would make the values unequal.
TEST(AppStateTest, TransitionTakesTheCountersOfAProgress) {
  const Transition t = Transition::of(Stage::Verifying, patch::Progress{1, 2, 3, 4, 5}, true);
  EXPECT_EQ(t, (Transition{Stage::Verifying, 1, 2, 3, 4, 5, true}));
}

// read_result relies on this same debug format, so a change of wording here also changes the
// expected "read ..." strings above.
TEST(AppStateTest, DebugText) {
  EXPECT_EQ(debug_string(AppState{}), "Complete");
  EXPECT_EQ(debug_string(AppState{Transition{Stage::RunningInstallScripts, 1, 2, 3, 4, 5, false}}),
            "Transition { stage: RunningInstallScripts, disk_progress: 1, network_progress: 2, "
            "reader_progress: 3, progress: 4, total: 5, paused: false }");
}

// Rows of the reader conformance table, made by an independent implementation.
TEST(AppStateTest, ConformanceRows) {
  // The reader has to be added under its type name before the rows are run. The count must be
  // above zero, or the test would pass without having compared anything.
  tessaron_json::testing::Conformance table;
  table.add("AppState", tessaron_json::testing::record_reader<AppState>());
  EXPECT_GT(table.expect_registered_rows(), 0u);
}

}  // namespace
}  // namespace tessaron::application_info
