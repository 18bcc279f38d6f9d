// `Storage` and its roots: carried unchanged, absent roots kept apart from an
// empty list.
#include "tessaron/manifest/storage.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::manifest {
namespace {

using test_support::outcome;

// Each row feeds JSON to `outcome<Storage>` and compares the rewritten value, or the error text,
// exactly. Absent and null `roots` both come back as null while `[]` stays `[]`; unknown members
// `x` and `y` are dropped, and fields come out in a fixed order whatever the input order. A
// missing field is reported at the brace that closes its object (column 31 for `patterns`), a
// duplicate at the end of the second key (column 19), before its value is read.
TEST(StorageJson, Table) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {"{}", R"(OK {"sync":false,"roots":null})"},
      {R"({"roots":null})", R"(OK {"sync":false,"roots":null})"},
      {R"({"roots":[]})", R"(OK {"sync":false,"roots":[]})"},
      {R"({"sync":true,"roots":[{"patterns":["*.sav"],"id":"r","paths":[{"path":"saves","platform":"linux","x":0}]}],"y":{}})",
       R"(OK {"sync":true,"roots":[{"id":"r","paths":[{"platform":"linux","path":"saves"}],"patterns":["*.sav"]}]})"},
      {R"({"roots":[{"id":"r","paths":[]}]})", "ERR missing field `patterns` at line 1 column 31"},
      {R"({"roots":[{}]})", "ERR missing field `id` at line 1 column 12"},
      {R"({"sync":null})", "ERR invalid type: null, expected a boolean at line 1 column 12"},
      {R"({"sync":true,"sync":true})", "ERR duplicate field `sync` at line 1 column 19"},
      {R"({"roots":[],"roots":[]})", "ERR duplicate field `roots` at line 1 column 19"},
      {R"({"roots":[{"id":"r","paths":[{"platform":"windows"}],"patterns":[]}]})",
       "ERR missing field `path` at line 1 column 51"},
      {R"({"roots":[{"id":null,"paths":[],"patterns":[]}]})",
       "ERR invalid type: null, expected a string at line 1 column 20"},
  };
  // The input is streamed so that a failure names its row; EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(outcome<Storage>(c.input), c.expected) << c.input;
}

TEST(StorageJson, DebugFormNamesEveryRecord) {
  Storage storage;
  // `sync` is left unset, so the expected text also pins its default, false.
  storage.roots = std::vector<Root>{Root{.id = "r", .paths = {RootPath{.platform = "macos", .path = "p"}}, .patterns = {}}};
  EXPECT_EQ(tessaron_json::debug_string(storage),
            R"(Storage { sync: false, roots: Some([Root { id: "r", paths: [RootPath { platform: "macos", path: "p" }], patterns: [] }]) })");
}

}  // namespace
}  // namespace tessaron::manifest
