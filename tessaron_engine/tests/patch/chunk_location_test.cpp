/*
 * Fixes the debug text of a chunk location and its equality, for set and for null paths.
 */
#include "tessaron/patch/chunk_location.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace tessaron::patch {
namespace {

// Each call allocates anew, so two paths with equal text are still different pointers; the
// equality test relies on that.
SharedRelativePath path_of(const char* text) { return std::make_shared<const std::filesystem::path>(text); }

TEST(ChunkLocationTest, DebugTextNamesTheTypeAndItsFieldsInOrder) {
  EXPECT_EQ(debug_string(ChunkLocation{path_of("bin/game \"x\""), 1048576, 4096}),
            "ChunkLocation { path: \"bin/game \\\"x\\\"\", offset: 1048576, size: 4096 }");
  // A byte that is not valid UTF-8 appears as U+FFFD, the three bytes EF BF BD.
  EXPECT_EQ(debug_string(ChunkLocation{path_of("bad\xff"), 0, 0}),
            "ChunkLocation { path: \"bad\xEF\xBF\xBD\", offset: 0, size: 0 }");
  EXPECT_EQ(debug_string(ChunkLocation{}), "ChunkLocation { path: None, offset: 0, size: 0 }");
}

TEST(ChunkLocationTest, EqualityComparesPathsByValue) {
  const ChunkLocation a{path_of("a/b"), 1, 2};
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(a, (ChunkLocation{path_of("a/b"), 1, 2}));
  EXPECT_NE(a, (ChunkLocation{path_of("a/c"), 1, 2}));
  EXPECT_NE(a, (ChunkLocation{path_of("a/b"), 2, 2}));
  EXPECT_NE(a, (ChunkLocation{path_of("a/b"), 1, 3}));
  EXPECT_NE(a, (ChunkLocation{nullptr, 1, 2}));
  EXPECT_EQ((ChunkLocation{nullptr, 1, 2}), (ChunkLocation{nullptr, 1, 2}));
}

}  // namespace
}  // namespace tessaron::patch
