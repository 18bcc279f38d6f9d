/*
 * Tests how two manifests and a content directory become work lists, how a chunk index is built
 * from a file map, and when two manifests count as the same build. The work list tests share one
 * scenario of small files, each differing in a single respect. They place chosen files on disk
 * before calling the code, because the lists depend on what exists there as well as on the diff.
 * The index tests use no disk: they build an index from a map and look up hashes through one
 * helper that turns the results into comparable pairs.
 */
#include "tessaron/manifest/patch_utils.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/manifest_records.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::manifest {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using patch_utils::compute_files_to_patch_or_remove;
using patch_utils::compute_files_to_repair;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// A content directory in a fresh temporary directory, removed afterwards.
class PatchWorkLists : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "content"); }

  AbsolutePath content() const { return AbsolutePath::with_path(root_ / "content"); }
  void put(const std::string& relative) const {
    const fs::path p = root_ / "content" / relative;
    // Creates parents such as "saves" first, since opening a stream does not make directories.
    fs::create_directories(p.parent_path());
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the code under test looks at the disk.
    std::ofstream(p) << "user bytes";
  }

  tessaron_testing::TempDir root_{"tessaron-patch-utils"};
};

using test_support::file_with;

// Builds a property whose attribute is exactly "user_data", the word that makes its pattern count.
FileProperty user_data(std::string pattern) { return FileProperty{std::move(pattern), {"user_data"}}; }

// Returns the paths in the map's own order, which is sorted bytewise. The tests can therefore
// check with ElementsAre, and uppercase comes before lowercase.
std::vector<std::string> keys(const std::map<std::string, File>& files) {
  std::vector<std::string> out;
  for (const auto& entry : files) out.push_back(entry.first);
  return out;
}

// An update from `old_m` to `new_m` that exercises every rule of the work
// lists at once, against a real content directory.
struct UpdateScenario {
  Manifest old_m;
  Manifest new_m;
};

// Each path is named for the one thing it tests. Nothing is put on disk here, so each test decides
// which of the marked files exist, and the same manifests give different lists.
UpdateScenario update_scenario() {
  const Chunk c1{1, 100, 0};
  const Chunk c2{2, 200, 150};
  UpdateScenario s;
  // Puts a path in both manifests, so that it can only be unchanged or patched, never removed.
  auto both = [&](const std::string& path, File old_f, File new_f) {
    s.old_m.files[path] = std::move(old_f);
    s.new_m.files[path] = std::move(new_f);
  };
  both("unchanged", file_with({c1, c2}), file_with({c1, c2}));
  // Only the last argument differs, 1 against 2, and the expected lists leave this path out: such
  // a difference alone is no reason to patch.
  both("mtime_only", file_with({c1}, false, 1), file_with({c1}, false, 2));
  both("ro_flip", file_with({c1, c2}), file_with({c1, c2}, true));
  // Hash and size are equal and only the third chunk field differs, 0 against 100. That is still
  // enough to have the file patched.
  both("csize", file_with({Chunk{1, 100, 0}}), file_with({Chunk{1, 100, 100}}));
  // The same two chunks in another order make different file contents, so the chunk lists must be
  // compared in sequence.
  both("reordered", file_with({c1, c2}), file_with({c2, c1}));
  both("saves/changed_present.sav", file_with({c1}), file_with({c2}));
  // From here on, paths exist in one manifest only: those in the new one are candidates for
  // patching, those in the old one for removal.
  s.new_m.files["new_plain"] = file_with({c2});
  s.new_m.files["saves/present.sav"] = file_with({c1});
  s.new_m.files["saves/absent.sav"] = file_with({c1});
  s.new_m.files["saves/dangling.sav"] = file_with({c1});
  s.old_m.files["removed_plain"] = file_with({c1});
  s.old_m.files["saves/old_present.sav"] = file_with({c1});
  s.old_m.files["saves/old_absent.sav"] = file_with({c1});
  s.old_m.files["sub/deep.cfg"] = file_with({c1});
  s.old_m.files["old_ud/x"] = file_with({c1});
  s.old_m.files["Saves/x"] = file_with({c1});

  s.new_m.file_properties = {
      FileProperty{"*", {"other_word"}},  // marks nothing
      user_data("saves/*"),
      user_data("*.cfg"),                 // crosses "/": matches sub/deep.cfg
      FileProperty{"new_plain", {"User_Data"}},  // wrong case marks nothing
  };
  // The installed build's patterns keep what they mark from removal only.
  s.old_m.file_properties = {user_data("old_ud/*")};
  return s;
}

TEST_F(PatchWorkLists, UpdateWorkListsFollowTheDiffAndTheUserDataRules) {
  const UpdateScenario s = update_scenario();
  put("saves/present.sav");
  put("saves/changed_present.sav");
  put("saves/old_present.sav");
  put("sub/deep.cfg");
  put("old_ud/x");
  // The link's target does not exist, so the path counts as absent and is patched despite its user
  // data mark. The earlier put calls have already made the "saves" directory that the link needs.
  fs::create_symlink(root_ / "nowhere", root_ / "content" / "saves" / "dangling.sav");

  const auto lists = compute_files_to_patch_or_remove(s.old_m, s.new_m, content());

  // "saves/changed_present.sav" is missing here although its chunks changed: it is marked and
  // present on disk, so the user's copy stays.
  EXPECT_THAT(keys(lists.files_to_patch),
              ElementsAre("csize", "new_plain", "reordered", "ro_flip", "saves/absent.sav",
                          "saves/dangling.sav"));
  for (const auto& [path, file] : lists.files_to_patch) {
    EXPECT_EQ(file, s.new_m.files.at(path)) << path << " carries the new manifest's File";
  }
  // "old_ud/x" was the user's under the installed build: an update that
  // drops the path and its marking must not take the user's file with it.
  EXPECT_THAT(lists.paths_to_remove, ElementsAre("Saves/x", "removed_plain"));
}

TEST_F(PatchWorkLists, RepairSkipsOnlyUserDataThatExists) {
  const UpdateScenario s = update_scenario();
  put("saves/present.sav");
  put("saves/changed_present.sav");
  fs::create_symlink(root_ / "nowhere", root_ / "content" / "saves" / "dangling.sav");

  // Repair gets no installed manifest, so there is no diff to narrow the list. Even "unchanged"
  // and "mtime_only" are expected in it.
  const auto files = compute_files_to_repair(s.new_m, content());
  std::vector<std::string> expected;
  for (const auto& entry : s.new_m.files) {
    if (entry.first != "saves/present.sav" && entry.first != "saves/changed_present.sav") {
      expected.push_back(entry.first);
    }
  }
  EXPECT_EQ(keys(files), expected);
  for (const auto& [path, file] : files) EXPECT_EQ(file, s.new_m.files.at(path));
}

// With the marks gone, presence on disk no longer matters: both present saves are patched, and
// "saves/old_absent.sav" is listed for removal though it was never there.
TEST_F(PatchWorkLists, WithoutUserDataPropertiesTheDiffDecidesAlone) {
  UpdateScenario s = update_scenario();
  s.new_m.file_properties.clear();
  s.old_m.file_properties.clear();
  put("saves/present.sav");
  put("saves/changed_present.sav");

  const auto lists = compute_files_to_patch_or_remove(s.old_m, s.new_m, content());
  EXPECT_THAT(keys(lists.files_to_patch),
              ElementsAre("csize", "new_plain", "reordered", "ro_flip", "saves/absent.sav",
                          "saves/changed_present.sav", "saves/dangling.sav", "saves/present.sav"));
  EXPECT_THAT(lists.paths_to_remove,
              ElementsAre("Saves/x", "old_ud/x", "removed_plain", "saves/old_absent.sav",
                          "saves/old_present.sav", "sub/deep.cfg"));
  EXPECT_EQ(compute_files_to_repair(s.new_m, content()), s.new_m.files);
}

TEST_F(PatchWorkLists, IdenticalManifestsGiveNothingToDo) {
  const UpdateScenario s = update_scenario();
  // The content directory is empty, yet nothing is listed: a file that is equal in both manifests
  // is not patched merely because it is missing on disk. Finding such files is left to repair.
  const auto lists = compute_files_to_patch_or_remove(s.new_m, s.new_m, content());
  EXPECT_THAT(lists.files_to_patch, IsEmpty());
  EXPECT_THAT(lists.paths_to_remove, IsEmpty());
}

TEST_F(PatchWorkLists, AFreshInstallPatchesEverythingButExistingUserData) {
  const UpdateScenario s = update_scenario();
  put("saves/present.sav");
  // An empty old manifest stands for no installed build, so every file is new and nothing can be
  // removed.
  const auto lists = compute_files_to_patch_or_remove(Manifest{}, s.new_m, content());
  std::map<std::string, File> expected = s.new_m.files;
  expected.erase("saves/present.sav");
  EXPECT_EQ(lists.files_to_patch, expected);
  EXPECT_THAT(lists.paths_to_remove, IsEmpty());
}

TEST_F(PatchWorkLists, ABadUserDataPatternFailsBeforeAnyList) {
  UpdateScenario s = update_scenario();
  // Added at the end so that back() below reaches this same property and can change its attribute
  // while keeping the pattern.
  s.new_m.file_properties.push_back(user_data("a**/b"));
  EXPECT_THROW(compute_files_to_patch_or_remove(s.old_m, s.new_m, content()), tessaron_error::Error);
  EXPECT_THROW(compute_files_to_repair(s.new_m, content()), tessaron_error::Error);

  // The same pattern without the user-data word is never compiled.
  s.new_m.file_properties.back().attributes = {"other"};
  EXPECT_NO_THROW(compute_files_to_patch_or_remove(s.old_m, s.new_m, content()));
}

// A name longer than any disk holds fails the work lists, naming its path
// (the beginning of a path too long to show), so that nothing of the patch
// or repair is recorded or written for it; the file system's own "File name
// too long" would come only once earlier files had been allocated.
TEST_F(PatchWorkLists, ANameNoDiskCanHoldFailsTheWorkListsNamingItsPath) {
  const std::string name255(255, 'n');
  const std::string name256(256, 'n');
  // 4096 bytes in names of 255: "ddd.../ddd.../...", and one byte more.
  std::string path4096;
  // Each full pass adds 256 bytes after the first 255, so sixteen names reach 255 + 15 * 256 =
  // 4095. The last pass adds the separator, and min then yields 4096 - 4096 = 0 more letters. The
  // extra "x" below thus starts a short name of its own, and path4097 can fail only for its total
  // length.
  while (path4096.size() < 4096) {
    if (!path4096.empty()) path4096 += '/';
    path4096 += std::string(std::min<std::size_t>(255, 4096 - path4096.size()), 'd');
  }
  ASSERT_EQ(path4096.size(), 4096u);
  const std::string path4097 = path4096 + "x";
  // A path that, cut after 300 bytes, would end inside a two-byte character.
  const std::string wide = std::string(299, 'w') + "\xC3\xA9/w";
  const struct {
    const char* name;
    std::string path;
    std::string shown;  // empty: accepted
  } cases[] = {
      {"a name of 255 bytes", "saves/" + name255, ""},
      {"a path of 4096 bytes", path4096, ""},
      {"a name of 256 bytes", "saves/" + name256 + "/slot.sav", "saves/" + name256 + "/slot.sav"},
      {"a name of 256 bytes after a backslash", "saves\\" + name256, "saves\\" + name256},
      {"a path of 4097 bytes", path4097, path4096.substr(0, 300) + "..."},
      {"a long path cut at a whole character", wide, std::string(299, 'w') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest target;
    // A file with an acceptable path that sorts before the others. The error must name the long
    // path and not simply the first one.
    target.files["a/first.bin"] = file_with({Chunk{1, 10, 0}});
    target.files[c.path] = file_with({Chunk{2, 10, 0}});
    if (c.shown.empty()) {
      EXPECT_EQ(compute_files_to_patch_or_remove(Manifest{}, target, content()).files_to_patch.size(), 2u);
      EXPECT_EQ(compute_files_to_repair(target, content()).size(), 2u);
      continue;
    }
    // Both functions must refuse the path with the same code and the same text.
    for (const bool repair : {false, true}) {
      const tessaron_error::Error e = tessaron_error::testing::failure_of([&] {
        if (repair) {
          (void)compute_files_to_repair(target, content());
        } else {
          (void)compute_files_to_patch_or_remove(Manifest{}, target, content());
        }
      });
      EXPECT_EQ(tessaron_error::code(e), 2072) << e.debug();
      EXPECT_EQ(e.display(), "File name is too long. name=" + tessaron_error::debug_text::quote(c.shown));
    }
  }
  // Only the files to write count: an unchanged one is the installed build's.
  Manifest installed;
  installed.files["saves/" + name256] = file_with({Chunk{1, 10, 0}});
  EXPECT_THAT(compute_files_to_patch_or_remove(installed, installed, content()).files_to_patch, IsEmpty());
}

// --- chunk index ------------------------------------------------------------

std::vector<std::pair<std::string, std::uint64_t>> places(const RawChunkIndex& index,
                                                          ChunkHash hash) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  for (const ChunkLocation& location : index.find(hash)) {
    out.emplace_back(location.path->string(), location.offset);
  }
  return out;
}

// Offsets restart at 0 in each file and add up the second chunk field: "a" gives 0, 10, 30. The
// third field, even 999, must have no effect.
TEST(RawChunkIndex, OffsetsAreRunningSumsOfUncompressedSizes) {
  std::map<std::string, File> files;
  files["a"] = file_with({Chunk{1, 10, 3}, Chunk{2, 20, 0}, Chunk{3, 30, 999}});
  files["z"] = file_with({Chunk{4, 5, 0}, Chunk{5, 0, 0}, Chunk{6, 7, 0}, Chunk{7, 1, 0}});
  const RawChunkIndex index = get_raw_chunk_index(files);
  EXPECT_THAT(places(index, 1), ElementsAre(Pair("a", 0u)));
  EXPECT_THAT(places(index, 2), ElementsAre(Pair("a", 10u)));
  EXPECT_THAT(places(index, 3), ElementsAre(Pair("a", 30u)));
  EXPECT_THAT(places(index, 4), ElementsAre(Pair("z", 0u)));
  EXPECT_THAT(places(index, 5), ElementsAre(Pair("z", 5u))) << "a zero-size chunk shares the next offset";
  EXPECT_THAT(places(index, 6), ElementsAre(Pair("z", 5u)));
  EXPECT_THAT(places(index, 7), ElementsAre(Pair("z", 12u)));
  EXPECT_EQ(index.size(), 7u);
}

TEST(RawChunkIndex, EveryOccurrenceIsListedInPathThenFileOrder) {
  // Uses both halves of the hash, so an index that kept only 64 bits would not match it.
  const ChunkHash shared = (ChunkHash{0xABCDEF} << 64) | 42;
  // Inserted out of order on purpose: the places must come out sorted by path, and by offset
  // within a path. In "a" the second shared chunk starts at 4096 + 1 = 4097.
  std::map<std::string, File> files;
  files["b"] = file_with({Chunk{shared, 4096, 0}});
  files["a"] = file_with({Chunk{shared, 4096, 0}, Chunk{9, 1, 0}, Chunk{shared, 4096, 0}});
  files["b/empty"] = file_with({});
  files["c"] = file_with({Chunk{9, 4096, 0}, Chunk{shared, 4096, 0}});
  const RawChunkIndex index = get_raw_chunk_index(files);
  EXPECT_THAT(places(index, shared),
              ElementsAre(Pair("a", 0u), Pair("a", 4097u), Pair("b", 0u), Pair("c", 4096u)));
  EXPECT_THAT(places(index, 9), ElementsAre(Pair("a", 4096u), Pair("c", 0u)));
  // The size counts distinct hashes, not the six chunks that were added.
  EXPECT_EQ(index.size(), 2u);
  EXPECT_THAT(index.hashes(), UnorderedElementsAre(shared, ChunkHash{9}));
  EXPECT_FALSE(index.contains(0));
  EXPECT_TRUE(index.find(0).empty()) << "a hash the index does not hold";
}

TEST(RawChunkIndex, LocationsOfOneFileShareOnePath) {
  std::map<std::string, File> files;
  files["one"] = file_with({Chunk{1, 1, 0}, Chunk{2, 1, 0}, Chunk{3, 1, 0}});
  files["two"] = file_with({Chunk{4, 1, 0}});
  const RawChunkIndex index = get_raw_chunk_index(files);
  const auto path_one = index.find(1)[0].path;
  // Compares the pointers themselves, so equal text in separate path objects would not pass.
  EXPECT_EQ(index.find(2)[0].path, path_one);
  EXPECT_EQ(index.find(3)[0].path, path_one);
  EXPECT_NE(index.find(4)[0].path, path_one);
  EXPECT_EQ(*path_one, fs::path("one")) << "relative, joined to no directory";
}

TEST(RawChunkIndex, EmptyFilesGiveAnEmptyIndex) {
  // Covers no files, a file without chunks, and a default-constructed index. Lookups must work on
  // each of them, though there is nothing to probe.
  for (const RawChunkIndex& index :
       {get_raw_chunk_index({}), get_raw_chunk_index({{"a", file_with({})}}), RawChunkIndex()}) {
    EXPECT_TRUE(index.empty());
    EXPECT_EQ(index.size(), 0u);
    EXPECT_FALSE(index.contains(0));
    EXPECT_TRUE(index.find(0).empty());
  }
}

// Many hashes that share their low or high half, so that probing runs long
// and wraps around the slots; every one must still be found, with its places.
TEST(RawChunkIndex, AgreesWithAPlainMapOnCollidingHashes) {
  std::map<std::string, File> files;
  std::map<ChunkHash, std::vector<std::pair<std::string, std::uint64_t>>> expected;
  for (int f = 0; f < 50; ++f) {
    // Starting at 1000 keeps the numbers at four digits, so sorted path order equals loop order.
    // The expected places, appended in loop order, can then be compared directly.
    const std::string path = "f" + std::to_string(1000 + f);
    std::vector<Chunk> chunks;
    std::uint64_t offset = 0;
    for (int c = 0; c < 40; ++c) {
      // The three forms fill only the low half, only the high half, or both. Over 50 files this
      // gives 2000 chunks but just 80 distinct hashes. Hash 0 is among them, from c = 0 and c =
      // 22, so zero must work as an ordinary key.
      const ChunkHash hash = (c % 3 == 0) ? ChunkHash(c % 7)
                             : (c % 3 == 1) ? (ChunkHash(c % 11) << 64)
                                            : ((ChunkHash(f % 5) << 64) | ChunkHash(c));
      // Sizes cycle through 0, 1, 2, 3, so every fourth chunk is empty and shares its offset with
      // the next one: c = 0 and c = 1 both start at 0.
      const std::uint64_t size = static_cast<std::uint64_t>(c % 4);
      chunks.push_back(Chunk{hash, size, 0});
      expected[hash].emplace_back(path, offset);
      offset += size;
    }
    files[path] = file_with(chunks);
  }
  const RawChunkIndex index = get_raw_chunk_index(files);
  EXPECT_EQ(index.size(), expected.size());
  for (const auto& [hash, want] : expected) EXPECT_EQ(places(index, hash), want);
  // Neither half occurs in the index, so the search has to end without a match.
  EXPECT_TRUE(index.find(ChunkHash(12345) << 64 | 6789).empty());

  const RawChunkIndex copy = index;
  for (const auto& [hash, want] : expected) EXPECT_EQ(places(copy, hash), want) << "copies are whole";
}

TEST(IsUpToDate, ComparesIdsAsMultisets) {
  struct Case {
    std::vector<std::string> a, b;
    bool expected;
  };
  // The third case has equal lengths and the same distinct ids but different counts, which a
  // comparison of sets and sizes would wrongly accept.
  const std::vector<Case> cases = {
      {{"2", "1"}, {"1", "2"}, true},
      {{"1", "1"}, {"1"}, false},
      {{"1", "1", "2"}, {"1", "2", "2"}, false},
      {{}, {}, true},
      {{}, {"1"}, false},
      {{"a"}, {"A"}, false},
      {{"10", "9"}, {"9", "10"}, true},
  };
  for (const Case& c : cases) {
    Manifest a;
    a.ids = c.a;
    Manifest b;
    b.ids = c.b;
    // The files, build id and patch flag are made to differ in every case, so that a result of
    // true shows that only the ids are compared.
    b.files["only-in-b"] = file_with({Chunk{1, 1, 0}});
    b.build_id = "other";
    b.should_patch = false;
    EXPECT_EQ(is_up_to_date(a, b), c.expected) << ::testing::PrintToString(c.a) << " vs "
                                               << ::testing::PrintToString(c.b);
    EXPECT_EQ(is_up_to_date(b, a), c.expected) << "symmetric";
  }
}

}  // namespace
}  // namespace tessaron::manifest
