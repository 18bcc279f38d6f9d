/*
 * Pins how manifests are combined. `merge` folds a later manifest into an earlier one with a rule
 * per field: some are replaced, some appended, some recomputed. `merge_many` first orders its
 * inputs by priority and first id and then lets the manifests further back win, so the tests of
 * its order watch which File ends up at a shared path. The last tests cover the translation of
 * redistributable label ids, first with a table of their own and then with the built-in one, whose
 * entries are checked as data.
 */
#include "tessaron/manifest/manifest_merge.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "support/manifest_records.hpp"
#include "tessaron_error/error.hpp"

namespace tessaron::manifest {
namespace {

using deprecated_redistributable_ids::DEPRECATED_TO_CURRENT;
using deprecated_redistributable_ids::LabelIdMap;
using ::testing::ElementsAre;
using ::testing::Pair;

// The single chunk has the size of the whole file, and its hash tells apart files that stand at
// the same path in different manifests.
File file_of(std::uint64_t size, ChunkHash hash, std::uint64_t mtime = 0) {
  File f;
  f.mtime = mtime;
  f.size = size;
  f.chunks = {Chunk{hash, size, 0}};
  return f;
}

using test_support::command;

Manifest manifest(std::uint64_t priority, std::vector<std::string> ids) {
  Manifest m;
  m.priority = priority;
  m.ids = std::move(ids);
  return m;
}

// Gives the two sides different values in nearly every field, so that the result shows which side
// a value came from. `earlier` and `later` mean argument order only: the later priority 3 replaces
// 7, although `merge_many` would have sorted these two the other way round.
TEST(ManifestMerge, FoldsEveryFieldOfTwoManifests) {
  Manifest earlier = manifest(7, {"e1", "shared"});
  earlier.version = 1;
  earlier.size = 999;  // stale: the merge recomputes it
  // "both" is also in the later manifest with another size, hash and mtime, so a merge that mixed
  // the two records instead of taking the later one whole would show.
  earlier.files = {{"a", file_of(10, 1)}, {"both", file_of(20, 2, 111)}};
  earlier.registry_keys = {{"k1", "v1", std::nullopt}};
  earlier.redistributable_label_ids = {"20", "3", "20"};
  // The "win32" entry has no counterpart in the later map and must vanish; a merge by key would
  // keep it.
  earlier.launch_commands = {{"win32", command("old32.exe")}, {"win64", command("old64.exe")}};
  earlier.launch_options = {LaunchOption{}};
  earlier.launch_options[0].name = "first";
  earlier.post_install_scripts = {{"win64", {command("A")}}};
  earlier.file_properties = {{"saves/*", {"user_data"}}};
  earlier.should_patch = true;
  // Set explicitly because the later side has a non-empty id: a rule of "first non-empty wins"
  // would give "later-build".
  earlier.build_id = "";

  Manifest later = manifest(3, {"shared", "l1"});
  later.version = 2;
  later.size = 1;
  later.files = {{"both", file_of(30, 3, 222)}, {"c", file_of(40, 4)}};
  later.registry_keys = {{"k2", "v2", "REG_SZ"}};
  later.redistributable_label_ids = {"100"};
  later.launch_commands = {{"win64", command("new64.exe")}};
  later.launch_options = {LaunchOption{}};
  later.launch_options[0].name = "second";
  later.post_install_scripts = {{"win64", {command("B")}}, {"macos", {command("C")}}};
  later.file_properties = {{"*.cfg", {"other"}}};
  later.should_patch = false;
  later.build_id = "later-build";

  const Manifest merged = merge(std::move(earlier), std::move(later));

  EXPECT_EQ(merged.version, 2);
  EXPECT_EQ(merged.priority, 3u);
  EXPECT_THAT(merged.files, ElementsAre(Pair("a", file_of(10, 1)), Pair("both", file_of(30, 3, 222)),
                                        Pair("c", file_of(40, 4))));
  EXPECT_EQ(merged.size, 10u + 30u + 40u) << "the shared path counts once, with the later size";
  // Ids are appended without removing repeats, so "shared" stays twice, unlike the label ids
  // below.
  EXPECT_THAT(merged.ids, ElementsAre("e1", "shared", "shared", "l1"));
  ASSERT_EQ(merged.registry_keys.size(), 2u);
  EXPECT_EQ(merged.registry_keys[0].key, "k1");
  EXPECT_EQ(merged.registry_keys[1].key, "k2");
  EXPECT_THAT(merged.redistributable_label_ids, ElementsAre("100", "20", "3"))
      << "sorted bytewise, not numerically, and deduplicated";
  EXPECT_THAT(merged.launch_commands, ElementsAre(Pair("win64", command("new64.exe"))))
      << "a non-empty later map replaces the earlier one whole";
  ASSERT_EQ(merged.launch_options.size(), 2u);
  EXPECT_EQ(merged.launch_options[0].name, "first");
  EXPECT_EQ(merged.launch_options[1].name, "second");
  // Scripts are joined per platform, unlike launch commands: "win64" runs through A and then B,
  // and "macos" comes in from the later side alone.
  EXPECT_THAT(merged.post_install_scripts,
              ElementsAre(Pair("macos", ElementsAre(command("C"))),
                          Pair("win64", ElementsAre(command("A"), command("B")))));
  ASSERT_EQ(merged.file_properties.size(), 2u);
  EXPECT_EQ(merged.file_properties[0].install_path, "saves/*");
  EXPECT_EQ(merged.file_properties[1].install_path, "*.cfg");
  EXPECT_FALSE(merged.should_patch);
  EXPECT_EQ(merged.build_id, "") << "the earlier build id survives, even empty";
  EXPECT_EQ(merged.storage, std::nullopt);
}

// The counterpart of the replacement above: an empty later map does not wipe out the earlier
// commands.
TEST(ManifestMerge, EmptyLaterLaunchCommandsKeepTheEarlierMap) {
  Manifest earlier;
  earlier.launch_commands = {{"win32", command("a.exe")}, {"win64", command("b.exe")}};
  const Manifest merged = merge(earlier, Manifest{});
  EXPECT_EQ(merged.launch_commands, earlier.launch_commands);
}

// A single manifest that says false is enough to turn patching off, whichever side it is on.
TEST(ManifestMerge, ShouldPatchIsTrueOnlyWhenBothAre) {
  struct Case {
    bool earlier, later, expected;
  };
  for (const Case& c : std::vector<Case>{{true, true, true}, {true, false, false},
                                         {false, true, false}, {false, false, false}}) {
    Manifest earlier;
    earlier.should_patch = c.earlier;
    Manifest later;
    later.should_patch = c.later;
    EXPECT_EQ(merge(earlier, later).should_patch, c.expected) << c.earlier << " " << c.later;
  }
}

// Sync and roots follow different rules when both sides have a storage: sync comes from the later
// one, while roots come from the later one only if it has a list. An absent list and an empty list
// are therefore different inputs: {true, [r1]} with {false, absent} gives {false, [r1]}, but with
// {true, []} it gives {true, []}.
TEST(ManifestMerge, StorageTable) {
  const Root r1{"r1", {{"windows", "${HOME}/a"}}, {"*.sav"}};
  const Root r2{"r2", {}, {}};
  struct Case {
    const char* what;
    std::optional<Storage> earlier, later, expected;
  };
  const std::vector<Case> cases = {
      {"both absent", std::nullopt, std::nullopt, std::nullopt},
      {"only earlier: kept as is, sync included", Storage{true, std::vector{r1}}, std::nullopt,
       Storage{true, std::vector{r1}}},
      {"only later", std::nullopt, Storage{false, std::nullopt}, Storage{false, std::nullopt}},
      {"later without roots keeps earlier roots, takes later sync", Storage{true, std::vector{r1}},
       Storage{false, std::nullopt}, Storage{false, std::vector{r1}}},
      {"later roots replace earlier roots", Storage{false, std::vector{r1}},
       Storage{true, std::vector{r2}}, Storage{true, std::vector{r2}}},
      {"an empty later list is present and wins", Storage{true, std::vector{r1}},
       Storage{true, std::vector<Root>{}}, Storage{true, std::vector<Root>{}}},
      {"neither has roots", Storage{true, std::nullopt}, Storage{true, std::nullopt},
       Storage{true, std::nullopt}},
  };
  for (const Case& c : cases) {
    Manifest earlier;
    earlier.storage = c.earlier;
    Manifest later;
    later.storage = c.later;
    EXPECT_EQ(merge(earlier, later).storage, c.expected) << c.what;
  }
}

// One manifest that owns `path` with a File that identifies it.
Manifest owner(std::uint64_t priority, std::vector<std::string> ids, ChunkHash marker) {
  Manifest m = manifest(priority, std::move(ids));
  m.files = {{"shared", file_of(1, marker)}};
  return m;
}

// Gives the marker of the manifest whose File survived at "shared". `at` throws if the path or its
// chunk got lost, so the test fails instead of reading a default.
ChunkHash winner(const Manifest& m) { return m.files.at("shared").chunks.at(0).hash; }

// Inputs are ordered by ascending priority, then by ascending first id, and the last in that order
// wins. Priorities 5 and 1 thus merge as 1, 5: the ids come out as z, b and the File of priority 5
// stays.
TEST(ManifestMergeMany, OrdersByPriorityThenFirstIdStably) {
  struct Case {
    const char* what;
    std::vector<Manifest> inputs;
    ChunkHash expected_winner;
    std::vector<std::string> expected_ids;
  };
  // The `UINT64_MAX` row would turn around under a signed comparison, where that value is -1 and
  // sorts before 1.
  const std::vector<Case> cases = {
      {"higher priority wins although its first id sorts first",
       {owner(5, {"b"}, 1), owner(1, {"z"}, 2)}, 1, {"z", "b"}},
      {"equal priority: bytewise first id, '10' before '9'",
       {owner(0, {"9"}, 1), owner(0, {"10"}, 2)}, 1, {"10", "9"}},
      {"equal keys keep list order: the last listed wins",
       {owner(0, {"x", "p"}, 1), owner(0, {"x", "q"}, 2)}, 2, {"x", "p", "x", "q"}},
      {"ids concatenate in sorted order", {owner(0, {"b"}, 1), owner(0, {"a"}, 2)}, 1, {"a", "b"}},
      {"priority compares as an unsigned 64-bit number",
       {owner(UINT64_MAX, {"a"}, 1), owner(1, {"b"}, 2)}, 1, {"b", "a"}},
      {"a manifest without ids sorts first among its priority",
       {owner(0, {"a"}, 1), owner(0, {}, 2)}, 1, {"a"}},
      {"a proper prefix sorts first", {owner(0, {"ab"}, 1), owner(0, {"a"}, 2)}, 1, {"a", "ab"}},
  };
  for (const Case& c : cases) {
    const Manifest merged = merge_many(c.inputs);
    EXPECT_EQ(winner(merged), c.expected_winner) << c.what;
    EXPECT_EQ(merged.ids, c.expected_ids) << c.what;
  }
}

TEST(ManifestMergeMany, ManyEqualKeysKeepTheirListOrder) {
  // Enough elements that an unstable sort would reorder them.
  std::vector<Manifest> inputs;
  std::vector<std::string> expected_ids;
  // Even numbers get priority 3 and odd ones priority 1, which makes two groups of 20 with equal
  // keys. The number is the second id and must not take part in the order; if it did, "10" would
  // come before "2".
  for (int i = 0; i < 40; ++i) {
    Manifest m = manifest(i % 2 == 0 ? 3 : 1, {i % 2 == 0 ? "same" : "other", std::to_string(i)});
    inputs.push_back(m);
  }
  // Priority 1 sorts first, so the expected ids list the odd numbers (pass 1) before the even ones
  // (pass 0), each group in ascending input order.
  for (int pass : {1, 0}) {
    for (int i = 0; i < 40; ++i) {
      if (i % 2 == pass) {
        expected_ids.push_back(i % 2 == 0 ? "same" : "other");
        expected_ids.push_back(std::to_string(i));
      }
    }
  }
  EXPECT_EQ(merge_many(std::move(inputs)).ids, expected_ids);
}

// One input is returned without passing through the fold, so a stale size and unsorted label ids
// survive. Code after `merge_many` cannot count on sorted, unique label ids in this case.
TEST(ManifestMergeMany, ASingleManifestComesBackUntouched) {
  Manifest only = manifest(4, {"x"});
  only.size = 12345;  // would be recomputed to 1 by a merge
  only.files = {{"f", file_of(1, 9)}};
  only.redistributable_label_ids = {"3", "20", "3"};  // would be sorted and deduplicated
  EXPECT_EQ(merge_many({only}), only);
}

// With no inputs there is no manifest to return, and an empty default would hide the caller's
// mistake, so the call throws.
TEST(ManifestMergeMany, NoManifestsIsAnError) {
  try {
    merge_many({});
    FAIL() << "expected NoManifestsToMerge";
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<tessaron_error::TessaronError>(), nullptr);
    EXPECT_EQ(tessaron_error::code(e), 2075);
    EXPECT_EQ(e.display(), "No manifests to merge.");
  }
}

// The table is handed in, so these rows do not depend on the built-in entries. Ids are mapped one
// by one and in place, without the sorting and deduplication that `merge` applies.
TEST(RedistributableLabelIds, TranslatesThroughAnInjectedTable) {
  const LabelIdMap table = {{"100000000000000001", "200000000000000001"},
                            {"100000000000000002", "200000000000000002"}};
  struct Case {
    const char* what;
    std::vector<std::string> ids, expected;
  };
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"unknown ids pass unchanged", {"5", "300000000000000000"}, {"5", "300000000000000000"}},
      {"order, length and duplicates kept",
       {"100000000000000002", "7", "100000000000000001", "100000000000000002"},
       {"200000000000000002", "7", "200000000000000001", "200000000000000002"}},
      {"keys match whole texts only", {"10000000000000000", "1000000000000000010"},
       {"10000000000000000", "1000000000000000010"}},
  };
  for (const Case& c : cases) {
    Manifest m;
    m.redistributable_label_ids = c.ids;
    EXPECT_EQ(redistributable_label_ids(m, table), c.expected) << c.what;
    EXPECT_EQ(m.redistributable_label_ids, c.ids) << "the manifest is not changed";
  }
}

// The expectation is looked up in the built-in table itself, so the test holds whatever entries
// that table has.
TEST(RedistributableLabelIds, DefaultTableIsUsedWhenNoneIsGiven) {
  Manifest m;
  m.redistributable_label_ids = {"123456789012345678", "1"};
  std::vector<std::string> expected;
  for (const std::string& id : m.redistributable_label_ids) {
    auto it = DEPRECATED_TO_CURRENT->find(id);
    expected.push_back(it == DEPRECATED_TO_CURRENT->end() ? id : it->second);
  }
  EXPECT_EQ(redistributable_label_ids(m), expected);
}

// Guards whoever fills in the store's ids: one lookup must give the final id.
TEST(DeprecatedToCurrent, EntriesAreEighteenDigitIdsAndNoValueIsAKey) {
  // A map keeps one entry per key, so a key listed twice in the array makes the map smaller than
  // the array.
  const LabelIdMap& table = DEPRECATED_TO_CURRENT.get();
  EXPECT_EQ(table.size(), deprecated_redistributable_ids::kDeprecatedToCurrentEntries.size())
      << "no key is listed twice";
  // The lambda takes `unsigned char` because `std::isdigit` is undefined for negative values,
  // which a plain `char` can hold.
  auto is_label_id = [](const std::string& id) {
    return id.size() == 18 &&
           std::all_of(id.begin(), id.end(), [](unsigned char ch) { return std::isdigit(ch); });
  };
  for (const auto& [deprecated, current] : table) {
    EXPECT_TRUE(is_label_id(deprecated)) << deprecated;
    EXPECT_TRUE(is_label_id(current)) << current;
    // If A led to B and B to C, a single lookup of A would stop at B, an id that is itself
    // deprecated.
    EXPECT_EQ(table.count(current), 0u) << current << " is both a value and a key";
  }
  // The same address on a second `get` shows that the references handed out earlier stay valid and
  // that the map is not rebuilt.
  EXPECT_EQ(&DEPRECATED_TO_CURRENT.get(), &table) << "built once";
}

}  // namespace
}  // namespace tessaron::manifest
