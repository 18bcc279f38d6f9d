/*
 * Checks how the journal's record types compare for equality and print in debug form.
 */
#include "tessaron_journal/model.hpp"

#include <gtest/gtest.h>

namespace tessaron_journal::model {
namespace {

// Order and repeats do not count: {8, 7} equals {7, 8, 7}. A different build id or a missing
// manifest id does.
TEST(ModelTest, PatchIntentsCompareTheirIdsAsASet) {
  const PatchIntent a{"1", "2", "3", {"8", "7"}};
  const PatchIntent b{"1", "2", "3", {"7", "8", "7"}};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, (PatchIntent{"1", "2", "4", {"7", "8"}}));
  EXPECT_NE(a, (PatchIntent{"1", "2", "3", {"7"}}));
}

// Manifest ids print sorted, so equal intents give equal text, and quotes are escaped.
TEST(ModelTest, DebugForms) {
  EXPECT_EQ(debug_string(PatchIntent{"1", "br\"anch", "3", {"8", "7"}}),
            "PatchIntent { application_id: \"1\", branch_id: \"br\\\"anch\", build_id: \"3\", manifest_ids: "
            "{\"7\", \"8\"} }");
  EXPECT_EQ(debug_string(PatchIntent{}),
            "PatchIntent { application_id: \"\", branch_id: \"\", build_id: \"\", manifest_ids: {} }");
  EXPECT_EQ(debug_string(FileIntent{"a/b.bin"}),
            "FileIntent { relative_path: \"a/b.bin\", committed: false, position: 0 }");
  EXPECT_EQ(debug_string(JournalVersion{"0003"}), "JournalVersion { version: \"0003\" }");
}

}  // namespace
}  // namespace tessaron_journal::model
