/*
 * Feeds JSON texts to the reader of FileProperty and checks what is written back, or which error
 * is reported and at which column.
 */
#include "tessaron/manifest/file_property.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::manifest {
namespace {

using test_support::outcome;

TEST(FilePropertyJson, Table) {
  // "User_Data" and "user_data" both survive because words are compared with case, and the capital
  // U sorts before the small u. The raw literals leave the doubled backslash for the JSON reader,
  // so the stored pattern is `saves\*.sav` with a single one.
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {R"({"install_path":"p","attributes":[]})", R"(OK {"install_path":"p","attributes":[]})"},
      // A repeated word counts once; words are written sorted; the pattern is
      // kept exactly, backslashes included.
      {R"({"attributes":["user_data","User_Data","user_data"],"install_path":"saves\\*.sav","x":[]})",
       R"(OK {"install_path":"saves\\*.sav","attributes":["User_Data","user_data"]})"},
      {"{}", "ERR missing field `install_path` at line 1 column 2"},
      {R"({"install_path":"p"})", "ERR missing field `attributes` at line 1 column 20"},
      {R"({"install_path":null,"attributes":[]})",
       "ERR invalid type: null, expected a string at line 1 column 20"},
      {R"({"install_path":"p","attributes":null})",
       "ERR invalid type: null, expected a sequence at line 1 column 37"},
      {R"({"install_path":"p","install_path":"q","attributes":[]})",
       "ERR duplicate field `install_path` at line 1 column 34"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<FileProperty>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tessaron::manifest
