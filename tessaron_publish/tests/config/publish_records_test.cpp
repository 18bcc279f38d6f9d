// The records of build publishing: how the request records are written and
// how the answer records are read, object and array forms.
#include "tessaron/config/publish_records.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron/config/build_config.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::api_client::responses {
namespace {

using tessaron::test_support::outcome;

// A list in the configuration is written in its own order with repeats kept: "fr-FR" goes in twice
// and comes out twice. Empty lists still appear as [].
TEST(PublishRecords, ManifestInputRefersToItsConfigurationUnchanged) {
  tessaron::config::ManifestConfig config;
  config.label = "base";
  config.dir = "content";
  config.locales = {"fr-FR", "en-US", "fr-FR"};
  EXPECT_EQ(tessaron_json::to_string(ManifestInput(config)),
            R"({"label":"base","platforms":[],"locales":["fr-FR","en-US","fr-FR"],"redistributables":[]})");
  // A reference, not a copy: a later change of the configuration shows.
  const ManifestInput input(config);
  // The input was built while this list was empty and keeps the length it saw then, so it goes on
  // showing [] while a newly built input shows ["linux"].
  config.platforms.push_back("linux");
  // One character is overwritten in place, which leaves the text where the input's label points.
  // Assigning a whole new string could move the text and would not show the same thing.
  config.label[0] = 'B';
  EXPECT_EQ(tessaron_json::to_string(ManifestInput(config)),
            R"({"label":"Base","platforms":["linux"],"locales":["fr-FR","en-US","fr-FR"],"redistributables":[]})");
  EXPECT_EQ(input.label, "Base");
  EXPECT_EQ(tessaron_json::debug_string(input),
            R"(ManifestInput { label: "Base", platforms: [], locales: ["fr-FR", "en-US", "fr-FR"], redistributables: [] })");
}

TEST(PublishRecords, CreateFileInputLeavesOutAnAbsentMd5) {
  const std::string md5 = "9e107d9d372bb6826bd81d3542a419d6";
  struct Case {
    CreateFileInput input;
    std::string json;
  };
  // An id is written as 32 upper-case hex digits, padded with zeros. In the last row 0xABCDEF has
  // 24 bits, so a shift by 104 puts it at the very top of the 128; it must be a FileId before the
  // shift, because an int is too narrow. The md5 text is escaped as JSON but not checked as a
  // hash.
  const Case cases[] = {
      {{1, std::nullopt}, R"({"id":"00000000000000000000000000000001"})"},
      {{0, md5}, R"({"id":"00000000000000000000000000000000","md5_hash":"9e107d9d372bb6826bd81d3542a419d6"})"},
      {{(FileId{0xABCDEF} << 104) | 0x12, "a\"b"}, R"({"id":"ABCDEF00000000000000000000000012","md5_hash":"a\"b"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(tessaron_json::to_string(c.input), c.json);
}

TEST(PublishRecords, FileUploadIdsAreHexNumbersOf128Bits) {
  struct Case {
    std::string json;
    std::string result;
  };
  // What limits an id is its value and not its digit count: 33 digits with a leading 0 fit, while
  // the same length starting with 1 needs a 129th bit. Errors in the id text are placed at its
  // closing quote, so "xyz", which starts after 7 characters, ends at column 11. A repeated key is
  // reported at the key itself, and a third array element at its first character.
  const Case cases[] = {
      {R"({"id":"abc","url":"u"})", R"(OK {"id":"00000000000000000000000000000ABC","url":"u"})"},
      {R"({"url":"u","id":"FfFfFfFfFfFfFfFfFfFfFfFfFfFfFfFf","extra":{"k":[1]}})",
       R"(OK {"id":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF","url":"u"})"},
      {R"({"id":"0ffffffffffffffffffffffffffffffff","url":"u"})",
       R"(OK {"id":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF","url":"u"})"},
      {R"({"id":"1ffffffffffffffffffffffffffffffff","url":"u"})",
       "ERR illegal chunk hash value: 1ffffffffffffffffffffffffffffffff at line 1 column 41"},
      {R"({"id":"","url":"u"})", "ERR illegal chunk hash value:  at line 1 column 8"},
      {R"({"id":"xyz","url":"u"})", "ERR illegal chunk hash value: xyz at line 1 column 11"},
      {R"({"id":12,"url":"u"})", "ERR invalid type: integer `12`, expected a borrowed string at line 1 column 8"},
      {R"({"id":"1","url":"u","url":"v"})", "ERR duplicate field `url` at line 1 column 25"},
      {R"({"id":"1"})", "ERR missing field `url` at line 1 column 10"},
      {R"(["abc","u"])", R"(OK {"id":"00000000000000000000000000000ABC","url":"u"})"},
      {R"(["abc"])", "ERR invalid length 1, expected struct FileUpload with 2 elements at line 1 column 7"},
      {R"(["abc","u","x"])", "ERR trailing characters at line 1 column 12"},
      {"null", "ERR invalid type: null, expected struct FileUpload at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<FileUpload>(c.json), c.result) << c.json;
}

TEST(PublishRecords, ManifestUploadAndCreateBuildData) {
  const std::string label = R"({"id":"3","name":"base","application_id":"7"})";
  const std::string label_out = R"({"id":"3","name":"base","application_id":"7"})";
  struct Case {
    std::string json;
    std::string result;
  };
  // Leaving out redistributable_label_ids gives an empty list in both forms, but an explicit null
  // is refused. The array form therefore accepts three elements, though its length error speaks of
  // 4. For the two-element row the column is 5 characters before the label, 45 of label and the
  // bracket, 51.
  const Case cases[] = {
      {R"({"id":"m","label":)" + label + R"(,"url":"u"})",
       R"(OK {"id":"m","label":)" + label_out + R"(,"url":"u","redistributable_label_ids":[]})"},
      {R"({"redistributable_label_ids":["r1","r2"],"url":"u","label":)" + label + R"(,"id":"m"})",
       R"(OK {"id":"m","label":)" + label_out + R"(,"url":"u","redistributable_label_ids":["r1","r2"]})"},
      {R"({"id":"m","label":)" + label + R"(,"url":"u","redistributable_label_ids":null})",
       "ERR invalid type: null, expected a sequence at line 1 column 106"},
      {R"({"id":"m","url":"u"})", "ERR missing field `label` at line 1 column 20"},
      {R"(["m",)" + label + R"(,"u"])",
       R"(OK {"id":"m","label":)" + label_out + R"(,"url":"u","redistributable_label_ids":[]})"},
      {R"(["m",)" + label + "]", "ERR invalid length 2, expected struct ManifestUpload with 4 elements at line 1 column 51"},
      {"7", "ERR invalid type: integer `7`, expected struct ManifestUpload at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome<ManifestUpload>(c.json), c.result) << c.json;

  const std::string build = R"({"id":"11","manifests":[],"status":"CREATED"})";
  // The two forms can be mixed: the outer record is an object while the upload inside it is an
  // array. The keys also come in the opposite order to the array form below.
  const CreateBuildData data = tessaron_json::from_str<CreateBuildData>(
      R"({"manifest_uploads":[["m",)" + label + R"(,"u",["r"]]],"build":)" + build + "}");
  EXPECT_EQ(data.build.id, "11");
  ASSERT_EQ(data.manifest_uploads.size(), 1u);
  EXPECT_EQ(data.manifest_uploads[0].redistributable_label_ids, std::vector<std::string>{"r"});
  // In array form the build comes first and the uploads second. Unlike the label ids of an upload,
  // the uploads have no default, so the rows below fail without them.
  EXPECT_EQ(tessaron_json::from_str<CreateBuildData>("[" + build + ",[]]"), (CreateBuildData{data.build, {}}));
  EXPECT_EQ(outcome<CreateBuildData>("[" + build + "]"),
            "ERR invalid length 1, expected struct CreateBuildData with 2 elements at line 1 column 47");
  EXPECT_EQ(outcome<CreateBuildData>(R"({"build":)" + build + "}"),
            "ERR missing field `manifest_uploads` at line 1 column 55");
  EXPECT_EQ(outcome<CreateBuildData>("\"x\""), "ERR invalid type: string \"x\", expected struct CreateBuildData at line 1 column 3");
}

}  // namespace
}  // namespace tessaron::api_client::responses
