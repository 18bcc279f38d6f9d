/*
 * Reads JSON texts into the records the store answers with and checks both what is accepted and
 * how each refusal is worded. Most rows pass through outcome, which turns a read into one text: OK
 * with the record written back as JSON, or ERR with the message and its position. One comparison
 * thus covers reading, defaults and writing together. Shared conformance rows run first, then
 * tables for single records, lists and maps. Typed checks follow where the JSON text cannot tell
 * two states apart, as with an absent and a null text.
 */
#include "tessaron/api_client/responses.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_json/testing/conformance.hpp"

namespace tessaron::api_client::responses {
namespace {

using tessaron::test_support::outcome;

TEST(StoreRecordsTest, ConformanceRows) {
  // A reader is found by the type text of a row, so each name added here must match the table's
  // spelling. That spelling can differ from the C++ name: DownloadSignatures is read as
  // DownloadSignatureResponses.
  tessaron_json::testing::Conformance table;
  table.add("Build", tessaron_json::testing::record_reader<Build>());
  table.add("ManifestMetadata", tessaron_json::testing::record_reader<ManifestMetadata>());
  table.add("ManifestLabel", tessaron_json::testing::record_reader<ManifestLabel>());
  table.add("Branch", tessaron_json::testing::record_reader<Branch>());
  table.add("APIError", tessaron_json::testing::record_reader<APIError>());
  table.add("DownloadSignatureResponse", tessaron_json::testing::record_reader<DownloadSignatureResponse>());
  table.add("DownloadSignatures", tessaron_json::testing::record_reader<DownloadSignatureResponses>());
  std::size_t run = 0;
  for (const auto& row : table.rows()) {
    const auto* reader = table.find(row.type);
    // Rows for types without a reader here are passed over silently, which is why the rows that do
    // run are counted.
    if (reader == nullptr) continue;
    ++run;
    EXPECT_EQ(tessaron_json::testing::run_row(row, *reader), row.expected) << "line " << row.line << ": " << row.input;
  }
  // Without this count a misspelt name above would drop its rows and the test would still pass.
  // Adding or removing a row for one of these types means changing the number.
  EXPECT_EQ(run, 15u);
}

// One input with the whole outcome text expected of it, the OK or ERR prefix included. Inputs are
// C strings, so a zero byte would end one early.
struct Case {
  const char* input;
  const char* expected;
};

// Takes the reader as a plain function pointer, so one loop serves every record type through its
// own instance of outcome. A mismatch does not stop the loop, and the printed input tells which
// row failed.
void expect_cases(const std::vector<Case>& cases, std::string (*read)(std::string_view)) {
  for (const Case& c : cases) EXPECT_EQ(read(c.input), c.expected) << c.input;
}

// Id, manifests and status are given in every accepted row; the other keys may be left out and
// then appear in the output with their defaults. The two optional texts come out as null, the
// remaining ones as empty text.
TEST(StoreRecordsTest, BuildDefaultsOptionalsAndFailures) {
  // Columns count from 1 and name the last character read when the fault was found. In {"id":1 the
  // digit is the seventh character, hence column 7. A repeated id is reported at column 14, the
  // end of the second key, before its value is read. An empty array is entered and then refused
  // for its length, while null is refused for its type.
  expect_cases(
      {
          // Absent keys with defaults: empty texts and the empty branch.
          {R"({"id":"1","manifests":[],"status":"READY"})",
           R"(OK {"id":"1","source_build_id":null,"application_id":"","manifests":[],"status":"READY","created_at":"","creation_branch":)"
           "{\"id\":\"\",\"name\":\"\",\"live_build_id\":null,\"created_at\":\"\"},\"version\":null}"},
          // Null where a default applies is no default.
          {R"({"id":"1","manifests":[],"status":"READY","application_id":null})",
           "ERR invalid type: null, expected a string at line 1 column 63"},
          {R"({"id":"1","manifests":[],"status":"READY","created_at":null})",
           "ERR invalid type: null, expected a string at line 1 column 59"},
          // Identifiers are strings, never numbers.
          {R"({"id":1,"manifests":[],"status":"READY"})", "ERR invalid type: integer `1`, expected a string at line 1 column 7"},
          {R"({"id":"1","manifests":[{"id":2,"label":{"id":"l","application_id":"a"}}],"status":"READY"})",
           "ERR invalid type: integer `2`, expected a string at line 1 column 30"},
          // A status must be one of the upper-case texts.
          {R"({"id":"1","manifests":[],"status":"ready"})",
           "ERR unknown variant `ready`, expected one of `CREATED`, `UPLOADING`, `UPLOADED`, `VALIDATING`, `READY`, "
           "`INVALID`, `CORRUPTED` at line 1 column 41"},
          {R"({"id":"1","manifests":[],"status":"Ready"})",
           "ERR unknown variant `Ready`, expected one of `CREATED`, `UPLOADING`, `UPLOADED`, `VALIDATING`, `READY`, "
           "`INVALID`, `CORRUPTED` at line 1 column 41"},
          {R"({"id":"1","manifests":[],"status":3})", "ERR invalid type: integer `3`, expected enum BuildStatus at line 1 column 35"},
          // Unknown keys at any level, with any value, are skipped.
          {R"({"x":{"y":[1,{"z":null}]},"id":"1","manifests":[{"id":"m","q":[],"label":{"id":"l","application_id":"a","n":{}}}],"status":"UPLOADED","w":true})",
           R"(OK {"id":"1","source_build_id":null,"application_id":"","manifests":[{"id":"m","label":{"id":"l","name":"","application_id":"a"},"platforms":[],"locales":[]}],"status":"UPLOADED","created_at":"","creation_branch":)"
           "{\"id\":\"\",\"name\":\"\",\"live_build_id\":null,\"created_at\":\"\"},\"version\":null}"},
          {R"({"id":"1","id":"2","manifests":[],"status":"READY"})", "ERR duplicate field `id` at line 1 column 14"},
          {R"({"id":"1","manifests":[],"status":"READY"} x)", "ERR trailing characters at line 1 column 44"},
          {R"( {"id":"1","manifests":[],"status":"READY"}  )",
           R"(OK {"id":"1","source_build_id":null,"application_id":"","manifests":[],"status":"READY","created_at":"","creation_branch":)"
           "{\"id\":\"\",\"name\":\"\",\"live_build_id\":null,\"created_at\":\"\"},\"version\":null}"},
          {"[]", "ERR invalid length 0, expected struct Build with 8 elements at line 1 column 2"},
          {"null", "ERR invalid type: null, expected struct Build at line 1 column 4"},
      },
      &outcome<Build>);
}

// The JSON output writes an absent optional text and a null one alike, so the fields are examined
// directly: both must be nullopt, while an empty text must stay a value.
TEST(StoreRecordsTest, OptionalTextsAbsentNullAndEmpty) {
  const Build absent = tessaron_json::from_str<Build>(R"({"id":"1","manifests":[],"status":"READY"})");
  const Build null = tessaron_json::from_str<Build>(
      R"({"id":"1","manifests":[],"status":"READY","source_build_id":null,"version":null})");
  const Build empty = tessaron_json::from_str<Build>(
      R"({"id":"1","manifests":[],"status":"READY","source_build_id":"","version":""})");
  EXPECT_EQ(absent.source_build_id, std::nullopt);
  EXPECT_EQ(null.version, std::nullopt);
  // An optional holding an empty text differs from nullopt, so these two checks fail if the reader
  // ever folds empty into absent.
  EXPECT_EQ(empty.source_build_id, std::optional<std::string>(""));
  EXPECT_EQ(empty.version, std::optional<std::string>(""));
  // A missing creation_branch gives a default Branch, not an optional one, so code using a Build
  // can read its fields without a check.
  EXPECT_EQ(absent.creation_branch, Branch{});
}

// Each status has two spellings: the upper-case one in JSON and a capitalised one from text_form.
// CORRUPTED counts as neither ready nor invalid, so is_invalid is no general test for a failed
// build.
TEST(StoreRecordsTest, ReadyAndInvalidFollowTheStatus) {
  struct Status {
    const char* json;
    const char* text;
    bool ready;
    bool invalid;
  };
  // The loop covers just the statuses listed, so a new status needs its own row here as well as a
  // place in the unknown variant messages above.
  const Status statuses[] = {
      {"CREATED", "Created", false, false},       {"UPLOADING", "Uploading", false, false},
      {"UPLOADED", "Uploaded", false, false},     {"VALIDATING", "Validating", false, false},
      {"READY", "Ready", true, false},            {"INVALID", "Invalid", false, true},
      {"CORRUPTED", "Corrupted", false, false},
  };
  for (const Status& s : statuses) {
    const Build b = tessaron_json::from_str<Build>(std::string(R"({"id":"1","manifests":[],"status":")") + s.json + "\"}");
    EXPECT_EQ(b.is_ready(), s.ready) << s.json;
    EXPECT_EQ(b.is_invalid(), s.invalid) << s.json;
    EXPECT_EQ(enums::text_form(b.status), s.text);
    // Writing must give back the very text that was read, in quotes, and not the capitalised form
    // checked one line earlier.
    EXPECT_EQ(tessaron_json::to_string(b.status), std::string("\"") + s.json + "\"");
  }
}

TEST(StoreRecordsTest, NestedRecordsAndLists) {
  // A list left out becomes empty, but null in its place is refused. A bad element is located by
  // its own position: the 1 in ["x",1] is at column 68, not at the start of the list.
  expect_cases(
      {
          {R"({"id":"m","label":{"id":"l","application_id":"a"}})",
           R"(OK {"id":"m","label":{"id":"l","name":"","application_id":"a"},"platforms":[],"locales":[]})"},
          {R"({"id":"m","label":{"id":"l","application_id":"a"},"locales":null})",
           "ERR invalid type: null, expected a sequence at line 1 column 64"},
          {R"({"id":"m","label":{"id":"l","application_id":"a"},"platforms":["x",1]})",
           "ERR invalid type: integer `1`, expected a string at line 1 column 68"},
      },
      &outcome<ManifestMetadata>);
  // An optional text is still a text: live_build_id may be missing or null, yet the number 7 is
  // refused just as it is for a required field.
  expect_cases(
      {
          {R"({"id":"b","name":"main","live_build_id":"7"})",
           R"(OK {"id":"b","name":"main","live_build_id":"7","created_at":""})"},
          {R"({"id":"b","name":"main","live_build_id":7})",
           "ERR invalid type: integer `7`, expected a string at line 1 column 41"},
      },
      &outcome<Branch>);
  // One bad element fails the whole list. A missing name can be known only at the closing brace,
  // so [{"id":"1"}] fails at column 11. A map in place of the list is refused before its brace is
  // consumed, which gives column 0.
  expect_cases(
      {
          {"[]", "OK []"},
          {R"([{"id":"1","name":"n"},{"id":"2","name":"m","created_at":"t"}])",
           R"(OK [{"id":"1","name":"n","live_build_id":null,"created_at":""},{"id":"2","name":"m","live_build_id":null,"created_at":"t"}])"},
          {R"([{"id":"1"}])", "ERR missing field `name` at line 1 column 11"},
          {"{}", "ERR invalid type: map, expected a sequence at line 1 column 0"},
      },
      &outcome<std::vector<Branch>>);
  expect_cases({{R"([{"id":"l","application_id":"a"}])", R"(OK [{"id":"l","name":"","application_id":"a"}])"}},
               &outcome<std::vector<ManifestLabel>>);
  // Defaults inside list elements are the same as for a build read alone, down to the empty
  // branch.
  expect_cases({{R"([{"id":"1","manifests":[],"status":"INVALID"}])",
                 R"(OK [{"id":"1","source_build_id":null,"application_id":"","manifests":[],"status":"INVALID","created_at":"","creation_branch":)"
                 "{\"id\":\"\",\"name\":\"\",\"live_build_id\":null,\"created_at\":\"\"},\"version\":null}]"}},
               &outcome<std::vector<Build>>);
}

TEST(StoreRecordsTest, IntegersOfErrorsAndSignatures) {
  // Expires takes the full signed 32-bit range, both ends included. One past the top, 2147483648,
  // is an invalid value, whereas 1.0 and 1e3 are invalid types: a number written with a point or
  // an exponent is never taken as an integer, even when it is whole.
  expect_cases(
      {
          {R"({"expires":2147483647,"signature":"s","endpoint":"e"})",
           R"(OK {"expires":2147483647,"signature":"s","endpoint":"e"})"},
          {R"({"expires":-2147483648,"signature":"s","endpoint":"e"})",
           R"(OK {"expires":-2147483648,"signature":"s","endpoint":"e"})"},
          {R"({"expires":2147483648,"signature":"s","endpoint":"e"})",
           "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 21"},
          {R"({"expires":1.0,"signature":"s","endpoint":"e"})",
           "ERR invalid type: floating point `1`, expected i32 at line 1 column 14"},
          {R"({"expires":1e3,"signature":"s","endpoint":"e"})",
           "ERR invalid type: floating point `1000`, expected i32 at line 1 column 14"},
          {R"({"expires":"1","signature":"s","endpoint":"e"})",
           "ERR invalid type: string \"1\", expected i32 at line 1 column 14"},
      },
      &outcome<DownloadSignatureResponse>);
  // Code is unsigned with 64 bits, so its largest value must survive reading and writing without
  // passing through a floating point number. The unknown key extra is absent from the output.
  expect_cases(
      {
          {R"({"code":18446744073709551615,"message":"m","extra":[1]})",
           R"(OK {"code":18446744073709551615,"message":"m"})"},
          {R"({"code":1.5,"message":"m"})", "ERR invalid type: floating point `1.5`, expected u64 at line 1 column 11"},
          {R"({"code":1,"message":null})", "ERR invalid type: null, expected a string at line 1 column 24"},
      },
      &outcome<APIError>);
  // Entries are written in key order, not input order: "2" comes first in the input and "1" first
  // in the output.
  expect_cases(
      {
          {"{}", "OK {}"},
          {R"({"2":{"expires":1,"signature":"b","endpoint":"e"},"1":{"expires":2,"signature":"a","endpoint":"f"}})",
           R"(OK {"1":{"expires":2,"signature":"a","endpoint":"f"},"2":{"expires":1,"signature":"b","endpoint":"e"}})"},
          {"[]", "ERR invalid type: sequence, expected a map at line 1 column 0"},
      },
      &outcome<DownloadSignatureResponses>);
}

TEST(StoreRecordsTest, DebugTextsNameTheRecordAndItsFields) {
  // The records are filled by position, so reordering the fields of Branch or APIError breaks
  // these lines as well as the expected texts.
  EXPECT_EQ(tessaron_json::debug_string(Branch{"b", "n", std::nullopt, ""}),
            R"(Branch { id: "b", name: "n", live_build_id: None, created_at: "" })");
  EXPECT_EQ(tessaron_json::debug_string(APIError{7, "m"}), R"(APIError { code: 7, message: "m" })");
  // Giving version but not source_build_id shows both forms of an optional in one text, Some("v")
  // and None. The status appears as Ready, its capitalised form, without quotes.
  const Build b = tessaron_json::from_str<Build>(R"({"id":"1","manifests":[],"status":"READY","version":"v"})");
  EXPECT_EQ(tessaron_json::debug_string(b),
            R"(Build { id: "1", source_build_id: None, application_id: "", manifests: [], status: Ready, )"
            R"(created_at: "", creation_branch: Branch { id: "", name: "", live_build_id: None, created_at: "" }, )"
            R"(version: Some("v") })");
}

}  // namespace
}  // namespace tessaron::api_client::responses
