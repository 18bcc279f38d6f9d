/*
 * Checks that each patch stage keeps its names, its numeric position and its JSON form, and that
 * bad input is refused with exact messages. Stages are written and read as an object tagged by
 * `type`. One table drives the naming and round-trip checks, a second pairs input texts with the
 * outcome of reading them, and the last test runs the shared conformance rows through the same
 * reader.
 */
#include "tessaron/patch/stage.hpp"

#include <iterator>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/testing/conformance.hpp"

namespace tessaron::patch {
namespace {

using tessaron_json::from_str;

// Covers successes too: the result is "read <Stage>" when the text parses and the error's display
// text when it does not, so one string comparison serves both kinds of row.
std::string read_failure(std::string_view text) { return test_support::debug_outcome<Stage>(text); }

// Lists the JSON names in declaration order. Adding or renaming a stage changes this text as well
// as the table in the first test.
constexpr std::string_view kUnknownVariantTail =
    "expected one of `queued`, `planning`, `allocating_disk`, `patching`, `finalizing`, "
    "`pausing`, `verifying`, `running_install_scripts`, `repairing`, `uninstalling`";

TEST(StageTest, EveryValueHasItsNamesAndRoundTrips) {
  struct Case {
    Stage stage;
    std::string_view json;
    std::string_view debug;
    std::string_view display;
  };
  // Rows must stay in declaration order, because the loop compares each row's index with the
  // numeric value of its stage.
  const Case cases[] = {
      {Stage::Queued, "queued", "Queued", "Waiting for another patch to pause"},
      {Stage::Planning, "planning", "Planning", "Planning"},
      {Stage::AllocatingDisk, "allocating_disk", "AllocatingDisk", "Allocating Disk"},
      {Stage::Patching, "patching", "Patching", "Downloading"},
      {Stage::Finalizing, "finalizing", "Finalizing", "Finalizing"},
      {Stage::Pausing, "pausing", "Pausing", "Pausing"},
      {Stage::Verifying, "verifying", "Verifying", "Verifying"},
      {Stage::RunningInstallScripts, "running_install_scripts", "RunningInstallScripts",
       "Running Install Scripts"},
      {Stage::Repairing, "repairing", "Repairing", "Repairing"},
      {Stage::Uninstalling, "uninstalling", "Uninstalling", "Uninstalling"},
  };
  // Asserted rather than expected: the loop indexes kAllStages with the row number, so a longer
  // table would read past its end. It also fails when a stage is added without a row here.
  ASSERT_EQ(std::size(cases), kAllStages.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.debug);
    // The tag is the declaration order, which the stored form relies on.
    EXPECT_EQ(static_cast<std::size_t>(c.stage), i);
    EXPECT_EQ(kAllStages[i], c.stage);
    EXPECT_EQ(json_name(c.stage), c.json);
    EXPECT_EQ(debug_name(c.stage), c.debug);
    EXPECT_EQ(debug_string(c.stage), c.debug);
    EXPECT_EQ(tessaron_json::debug_string(c.stage), c.debug);
    // The display text can't be derived from the other names: Patching is shown as "Downloading".
    EXPECT_EQ(display_text(c.stage), c.display);

    const std::string compact = tessaron_json::to_string(c.stage);
    EXPECT_EQ(compact, "{\"type\":\"" + std::string(c.json) + "\"}");
    EXPECT_EQ(tessaron_json::to_string_pretty(c.stage),
              "{\n  \"type\": \"" + std::string(c.json) + "\"\n}");
    // Reads back the text just written, so the writer and reader have to agree and not merely
    // match the literals.
    EXPECT_EQ(from_str<Stage>(compact), c.stage);
  }
}

TEST(StageTest, ReadsTheObjectFormOnly) {
  struct Case {
    std::string_view text;
    std::string expected;  // "read <Stage>" or the error's display text
  };
  // Columns count from 1 and point at the last character consumed. In {"type": "Patching"} the
  // value's quotes are at 10 and 19, so the error says 19. A missing tag is only known at the
  // closing brace, and a duplicate is reported at the end of the second key, before its value is
  // read.
  const Case cases[] = {
      {R"({"type": "queued"})", "read Queued"},
      {R"({"type": "verifying", "extra": [1, 2]})", "read Verifying"},
      {R"({"extra": {"type": "queued"}, "type": "verifying"})", "read Verifying"},
      {R"(  {"a": null, "type": "uninstalling", "b": 1}  )", "read Uninstalling"},
      // Case matters; no trimming.
      {R"({"type": "Patching"})",
       "unknown variant `Patching`, " + std::string(kUnknownVariantTail) + " at line 1 column 19"},
      {R"({"type": " patching"})",
       "unknown variant ` patching`, " + std::string(kUnknownVariantTail) + " at line 1 column 20"},
      {R"({"type": ""})", "unknown variant ``, " + std::string(kUnknownVariantTail) +
                              " at line 1 column 11"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"stage": "queued"})", "missing field `type` at line 1 column 19"},
      {R"({"type": "queued", "type": "queued"})", "duplicate field `type` at line 1 column 25"},
      {R"({"type": 3})", "invalid type: integer `3`, expected variant identifier at line 1 column 10"},
      {R"({"type": null})", "invalid type: null, expected variant identifier at line 1 column 13"},
      {"null", "invalid type: null, expected internally tagged enum Stage at line 1 column 4"},
      {R"("queued")",
       "invalid type: string \"queued\", expected internally tagged enum Stage at line 1 column 8"},
      {R"({"type": "queued"} x)", "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_failure(c.text), c.expected) << c.text;
  }
}

// Rows of the reader conformance table, made by an independent implementation.
TEST(StageTest, ConformanceRows) {
  tessaron_json::testing::Conformance table;
  table.add("Stage", tessaron_json::testing::record_reader<Stage>());
  // Demands at least one row, so a table without any for this reader fails instead of passing with
  // nothing checked.
  EXPECT_GT(table.expect_registered_rows(), 0u);
}

}  // namespace
}  // namespace tessaron::patch
