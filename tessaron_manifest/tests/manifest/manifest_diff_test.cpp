/*
 * Pins how two manifests are compared. `files_differ` decides whether two File records count as a
 * change, and `ManifestDiff::new_from_manifests` puts paths into added, removed or changed,
 * leaving out those whose records do not differ. The tests go from the single-record rule to whole
 * manifests, then to the edge cases of equal and empty inputs, and end with the debug text.
 * Argument order matters for the diff (old first, new second) but not for `files_differ`.
 */
#include "tessaron/manifest/manifest_diff.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/manifest_records.hpp"

namespace tessaron::manifest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

using test_support::file_with;

// Chunks are compared as an ordered list of raw values. A compressed size of 0 is not equated with
// the chunk size, so {1, 10, 0} and {1, 10, 10} differ.
TEST(FilesDiffer, ComparesReadOnlyAndChunksOnly) {
  const Chunk a{1, 10, 0};
  const Chunk b{2, 20, 7};
  const File base = file_with({a, b});
  struct Case {
    const char* what;
    File other;
    bool differ;
  };
  File mtime_only = base;
  mtime_only.mtime = 99;
  File size_only = base;
  size_only.size = 12345;
  const std::vector<Case> cases = {
      {"identical", base, false},
      {"mtime only", mtime_only, false},
      {"the File's own size only", size_only, false},
      {"read-only flip", file_with({a, b}, true), true},
      {"compressed size 0 versus an explicit value equal to the size",
       file_with({Chunk{1, 10, 10}, b}), true},
      {"chunk size", file_with({Chunk{1, 11, 0}, b}), true},
      {"chunk hash", file_with({Chunk{3, 10, 0}, b}), true},
      {"same chunks reordered", file_with({b, a}), true},
      {"one chunk more", file_with({a, b, a}), true},
      {"one chunk less", file_with({a}), true},
      {"no chunks", file_with({}), true},
  };
  // Both directions are checked, since a comparison that walks just one side's chunks could miss
  // the extra chunk on the other.
  for (const Case& c : cases) {
    EXPECT_EQ(files_differ(base, c.other), c.differ) << c.what;
    EXPECT_EQ(files_differ(c.other, base), c.differ) << c.what << " (swapped)";
  }
  EXPECT_FALSE(files_differ(file_with({}), file_with({})));
}

TEST(ManifestDiff, ClassifiesEveryPathOnceWithTheRightRecord) {
  const File old_changed = file_with({Chunk{1, 5, 0}});
  const File new_changed = file_with({Chunk{2, 5, 0}});
  const File same = file_with({Chunk{3, 5, 0}});
  const File gone = file_with({Chunk{4, 5, 0}});
  const File added = file_with({Chunk{5, 5, 0}});
  Manifest old_m;
  Manifest new_m;
  // Interleaved paths, including ones that differ only in byte order details
  // ("B" < "a", "a.b" < "a/b").
  old_m.files = {{"B", gone}, {"a.b", old_changed}, {"a/b", same}, {"z", gone}};
  // "A" and "a/c" exist only here, so they are added; "B" and "z" exist only in the old manifest,
  // so they are removed. "a.b" goes from hash 1 to hash 2 and is changed, and "a/b" is equal on
  // both sides and must show up nowhere.
  new_m.files = {{"A", added}, {"a.b", new_changed}, {"a/b", same}, {"a/c", added}};

  const ManifestDiff diff = ManifestDiff::new_from_manifests(old_m, new_m);
  EXPECT_THAT(diff.files_added, ElementsAre(Pair("A", added), Pair("a/c", added)));
  EXPECT_THAT(diff.files_removed, ElementsAre(Pair("B", gone), Pair("z", gone)));
  EXPECT_THAT(diff.files_changed, ElementsAre(Pair("a.b", new_changed)))
      << "a changed path carries the new File";
}

TEST(ManifestDiff, IdenticalAndEmptyManifestsGiveAnEmptyDiff) {
  Manifest m;
  m.files = {{"x", file_with({Chunk{1, 1, 0}})}, {"y", file_with({})}};
  EXPECT_EQ(ManifestDiff::new_from_manifests(m, m), ManifestDiff{});
  EXPECT_EQ(ManifestDiff::new_from_manifests(Manifest{}, Manifest{}), ManifestDiff{});

  // Against an empty side the whole file map moves over with its records intact, "y" without
  // chunks included.
  const ManifestDiff all_added = ManifestDiff::new_from_manifests(Manifest{}, m);
  EXPECT_EQ(all_added.files_added, m.files);
  EXPECT_THAT(all_added.files_removed, IsEmpty());
  const ManifestDiff all_removed = ManifestDiff::new_from_manifests(m, Manifest{});
  EXPECT_EQ(all_removed.files_removed, m.files);
  EXPECT_THAT(all_removed.files_added, IsEmpty());
}

TEST(ManifestDiff, DebugFormNamesTheTypeAndItsFieldsInOrder) {
  Manifest new_m;
  new_m.files = {{"p\"q", file_with({})}};
  const std::string text = debug_string(ManifestDiff::new_from_manifests(Manifest{}, new_m));
  EXPECT_THAT(text, HasSubstr("ManifestDiff { files_added: {\"p\\\"q\": File {"));
  const auto added = text.find("files_added");
  const auto removed = text.find("files_removed: {}");
  const auto changed = text.find("files_changed: {}");
  // `npos` is the largest `size_t`, so a field missing from the text would pass the order checks
  // below; these assertions stop the test first.
  ASSERT_NE(removed, std::string::npos);
  ASSERT_NE(changed, std::string::npos);
  EXPECT_LT(added, removed);
  EXPECT_LT(removed, changed);
}

}  // namespace
}  // namespace tessaron::manifest
