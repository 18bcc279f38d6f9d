/*
 * Tests the planning and writing of generated file trees. A plan comes from a seed and a size, a
 * second plan is derived from the first, and planned bytes can be read at an offset without a file
 * on disk. The early tests work on plans in memory and compare the two versions through the second
 * plan's change lists. The last two write plans into temporary directories and compare the result
 * with what the plan says, including what stays behind when writing fails.
 */
#include "tessaron_testing/test_build_content.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_testing/files.hpp"
#include "tessaron_testing/sizes.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Reads planned bytes into a string already sized to the request. Exceptions from read_planned
// pass through, which the range test relies on when it expects std::out_of_range.
std::string bytes_of(const PlannedFile& f, std::uint64_t offset, std::uint64_t size) {
  std::string bytes(size, '\0');
  read_planned(f, offset, std::as_writable_bytes(std::span(bytes.data(), bytes.size())));
  return bytes;
}

bool has(const std::vector<std::string>& list, std::string_view path) {
  return std::find(list.begin(), list.end(), path) != list.end();
}

// Paths sorted, unique, and no file where another needs a directory.
void expect_well_formed(const TreePlan& plan) {
  // Starting at 1 keeps `i - 1` valid, and a plan with no files or one file skips the loop.
  for (std::size_t i = 1; i < plan.files.size(); ++i) {
    const std::string& before = plan.files[i - 1].path;
    const std::string& path = plan.files[i].path;
    // Strictly less checks order and uniqueness at once, because two equal paths in a row fail it.
    EXPECT_LT(before, path);
    // `rfind(x, 0)` looks at position 0 only, so it is a prefix test. For the neighbours "a" and
    // "a/b" it finds "a/" at 0 and the check fails.
    EXPECT_NE(path.rfind(before + "/", 0), 0u) << before << " is a file and a directory";
  }
}

TEST(TestBuildContentTest, PlansDependOnSeedAndSizeAlone) {
  const TreePlan a = plan_tree(42, 512 * KiB);
  EXPECT_EQ(a, plan_tree(42, 512 * KiB));
  EXPECT_EQ(plan_second_version(a), plan_second_version(plan_tree(42, 512 * KiB)));
  EXPECT_NE(a, plan_tree(43, 512 * KiB));
  // One KiB more must already give another plan, so the size has to be part of what the comparison
  // sees.
  EXPECT_NE(a, plan_tree(42, 513 * KiB));
  expect_well_formed(a);
  expect_well_formed(plan_second_version(a));
}

TEST(TestBuildContentTest, TreesScaleFromHundredsOfKibToGib) {
  struct Case {
    std::uint64_t size;
    std::size_t min_files;
    std::size_t archives;
  };
  // Only plans are built here and no content is read or written, so the 2 GiB case needs no disk
  // space.
  for (const Case& c : {Case{kMinTreeSize, 30, 1}, Case{384 * KiB, 30, 1}, Case{100 * MiB, 400, 2},
                        Case{2 * GiB, 5000, 3}}) {
    SCOPED_TRACE(c.size);
    const TreePlan plan = plan_tree(1, c.size);
    const double total = static_cast<double>(plan.size());
    // The planned total may miss the requested size by 6 percent either way: a request for 100 MiB
    // may give 94 to 106 MiB.
    EXPECT_NEAR(total / static_cast<double>(c.size), 1.0, 0.06);
    EXPECT_GE(plan.files.size(), c.min_files);
    std::set<std::string> dirs;
    std::size_t archives = 0;
    std::uint64_t largest = 0;
    for (const PlannedFile& f : plan.files) {
      dirs.insert(fs::path(f.path).parent_path().string());
      // The comparison yields 0 or 1, so this counts the paths that start with "data/pak".
      archives += f.path.rfind("data/pak", 0) == 0;
      largest = std::max(largest, f.size());
    }
    EXPECT_GE(dirs.size(), 8u);
    EXPECT_EQ(archives, c.archives);
    EXPECT_GT(static_cast<double>(largest), total * 0.15) << "a few huge files hold most bytes";

    // ASSERT rather than EXPECT, because the next line dereferences the result of the same lookup.
    ASSERT_NE(plan.find(kEmptyFile), nullptr);
    EXPECT_EQ(plan.find(kEmptyFile)->size(), 0u);
    ASSERT_NE(plan.find("bin/license.txt"), nullptr);
    EXPECT_TRUE(plan.find("bin/license.txt")->read_only);
    for (std::string_view path : {kUserSettingsFile, kUserProfileFile, kFileBecomingDirectory}) {
      EXPECT_NE(plan.find(path), nullptr) << path;
    }
  }
  // The smallest size is planned successfully in the loop above, so this pins the lower limit
  // exactly: one byte less throws.
  EXPECT_THROW(plan_tree(1, kMinTreeSize - 1), std::invalid_argument);
  EXPECT_THROW(plan_tree(1, kMaxTreeSize + 1), std::invalid_argument);
}

TEST(TestBuildContentTest, SecondVersionMakesEveryKindOfChange) {
  const TreePlan first = plan_tree(7, 2 * MiB);
  const TreePlan second = plan_second_version(first);
  const TreeChanges& c = second.changes;
  for (const auto* list : {&c.edited, &c.shifted, &c.replaced, &c.added, &c.removed, &c.mode_changed}) {
    EXPECT_FALSE(list->empty());
    EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
  }
  std::set<std::string> changed;
  for (const auto* list : {&c.edited, &c.shifted, &c.replaced, &c.added, &c.removed, &c.mode_changed}) {
    // One set spans all six lists, and `insert().second` is false for a path already there. A path
    // may therefore have one kind of change only.
    for (const std::string& path : *list) EXPECT_TRUE(changed.insert(path).second) << path << " listed twice";
  }

  for (const std::string& path : c.edited) {
    const PlannedFile *a = first.find(path), *b = second.find(path);
    ASSERT_TRUE(a && b) << path;
    // An edited file keeps its length, which is what separates it from a shifted one. Its bytes
    // must differ and its time must move forward.
    EXPECT_EQ(a->size(), b->size()) << path;
    EXPECT_NE(bytes_of(*a, 0, a->size()), bytes_of(*b, 0, b->size())) << path;
    EXPECT_GT(b->mtime_ns, a->mtime_ns) << path;
  }
  for (const std::string& path : c.shifted) {
    const PlannedFile *a = first.find(path), *b = second.find(path);
    ASSERT_TRUE(a && b) << path;
    // This must stop the test on failure: with a shorter new file the size difference below would
    // wrap around, and std::mismatch, which gets no end for its second range, could run past it.
    ASSERT_GT(b->size(), a->size()) << path;
    // The old bytes all stay, the later ones moved by the insertion.
    const std::string old_bytes = bytes_of(*a, 0, a->size()), new_bytes = bytes_of(*b, 0, b->size());
    // Finds where the versions part. Old "abcdef" and new "abXYcdef" share a prefix of 2 and
    // differ by 2 in length, so new from 4 and old from 2 are both "cdef". If the inserted bytes
    // happen to begin like the old ones that follow, the prefix gets longer and the tails still
    // match.
    const std::size_t prefix = static_cast<std::size_t>(
        std::mismatch(old_bytes.begin(), old_bytes.end(), new_bytes.begin()).first - old_bytes.begin());
    const std::size_t inserted = new_bytes.size() - old_bytes.size();
    EXPECT_EQ(new_bytes.substr(prefix + inserted), old_bytes.substr(prefix)) << path;
    EXPECT_GT(old_bytes.size() - prefix, old_bytes.size() / 8) << "the insertion leaves a tail to move";
  }
  for (const std::string& path : c.replaced) {
    const PlannedFile *a = first.find(path), *b = second.find(path);
    ASSERT_TRUE(a && b) << path;
    // Sizes are not compared here, as a replaced file may have another length.
    EXPECT_NE(bytes_of(*a, 0, a->size()), bytes_of(*b, 0, b->size())) << path;
  }
  for (const std::string& path : c.added) EXPECT_TRUE(!first.find(path) && second.find(path)) << path;
  for (const std::string& path : c.removed) EXPECT_TRUE(first.find(path) && !second.find(path)) << path;
  for (const std::string& path : c.mode_changed) {
    EXPECT_NE(first.find(path)->read_only, second.find(path)->read_only) << path;
    // Comparing extents shows that the content description is unchanged without producing any
    // bytes.
    EXPECT_EQ(first.find(path)->extents, second.find(path)->extents) << path;
  }
  // Everything else is as it was.
  for (const PlannedFile& f : second.files) {
    // Added files are in `changed` too, so they are skipped here and not looked up in the first
    // plan, where they do not exist.
    if (!changed.count(f.path)) {
      EXPECT_EQ(*first.find(f.path), f) << f.path;
    }
  }

  EXPECT_TRUE(has(c.replaced, kUserSettingsFile));
  EXPECT_TRUE(has(c.removed, kUserProfileFile));
  EXPECT_TRUE(has(c.removed, kFileBecomingDirectory));
  // The path that was a file in the first version is now a parent directory, so it appears as
  // removed while a file below it appears as added.
  EXPECT_TRUE(has(c.added, std::string(kFileBecomingDirectory) + "/readme.txt"));
  EXPECT_TRUE(has(c.removed, "locale/fr/strings_00009.txt"));
  // A second version cannot be the starting point for another one.
  EXPECT_THROW(plan_second_version(second), std::invalid_argument);
}

TEST(TestBuildContentTest, AnyRangeReadsTheSameBytesAsTheWholeFile) {
  const TreePlan second = plan_second_version(plan_tree(3, 4 * MiB));
  // Files of several extents: a zero run, overwritten ranges, an insertion.
  for (std::string_view path : {"data/pak00.pak", "bin/game.exe"}) {
    // `f` refers into `second`, which has to outlive it.
    const PlannedFile& f = *second.find(path);
    // With at least three extents, the whole file and the longer ranges can cross from one extent
    // into the next.
    ASSERT_GT(f.extents.size(), 2u) << path;
    const std::string whole = bytes_of(f, 0, f.size());
    const std::uint64_t piece = 64 * KiB;
    // The ranges cover the first byte, an unaligned start, the last byte, a stretch from the
    // middle and an empty read at the end. With a piece of 65536, {piece - 3, 7} runs from 65533
    // to 65540 and so crosses the 64 KiB mark.
    const std::uint64_t ranges[][2] = {{0, 1}, {1, piece}, {piece - 3, 7}, {piece, piece}, {f.size() - 1, 1},
                                       {f.size() / 3, f.size() / 3}, {f.size(), 0}};
    for (const auto& [offset, size] : ranges) {
      EXPECT_EQ(bytes_of(f, offset, size), whole.substr(offset, size)) << path << " at " << offset << "+" << size;
    }
    // The first read runs one byte past the end. The second asks for nothing but starts beyond the
    // end, and that throws as well, while an empty read exactly at the end is accepted above.
    EXPECT_THROW(bytes_of(f, f.size() - 1, 2), std::out_of_range);
    EXPECT_THROW(bytes_of(f, f.size() + 1, 0), std::out_of_range);
  }
}

TEST(TestBuildContentTest, WrittenTreeHoldsThePlannedBytesModesAndTimes) {
  TempDir dir;
  const TreePlan plan = plan_second_version(plan_tree(9, 256 * KiB));
  write_tree(plan, dir / "tree", 3);
  std::size_t files = 0;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir / "tree")) {
    // A plan lists files only, so directories have no entry to compare with.
    if (e.is_directory()) continue;
    // Plan paths are relative and use '/', so the path on disk is brought to that form before the
    // lookup.
    const std::string path = e.path().lexically_relative(dir / "tree").generic_string();
    const PlannedFile* f = plan.find(path);
    ASSERT_NE(f, nullptr) << path;
    ++files;
    EXPECT_EQ(read_file(e.path()), bytes_of(*f, 0, f->size())) << path;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, f->read_only ? 0444u : 0644u) << path;
    // Joins seconds and nanoseconds into one count, so 1 s and 500 ns become 1000000500. The cast
    // keeps the product in 64 bits.
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u + st.st_mtim.tv_nsec, f->mtime_ns) << path;
  }
  // The loop catches files on disk that were not planned; the count catches planned files that
  // were not written.
  EXPECT_EQ(files, plan.files.size());
}

TEST(TestBuildContentTest, WritingNeverOverwritesAndCleansUpAfterAFailure) {
  TempDir dir;
  const TreePlan plan = plan_tree(1, kMinTreeSize);

  fs::create_directories(dir / "occupied");
  write_file(dir / "occupied" / "keep.txt", "mine");
  write_file(dir / "plain-file", "mine too");
  struct Case {
    fs::path target;
    std::string message;
  };
  for (const Case& c : {Case{dir / "occupied", "is not empty"}, Case{dir / "plain-file", "not a directory"}}) {
    try {
      write_tree(plan, c.target);
      ADD_FAILURE() << c.target << ": no exception";
    } catch (const std::runtime_error& e) {
      // The message has to name the target as well as the reason.
      EXPECT_THAT(e.what(), HasSubstr(c.target.string()));
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  EXPECT_EQ(read_file(dir / "occupied" / "keep.txt"), "mine");
  EXPECT_EQ(read_file(dir / "plain-file"), "mine too");

  // A plan that needs "a" as a file and as a directory fails part way: what
  // was written goes again, the directory stays.
  TreePlan clash;
  // The order matters: "a" comes first and can be written, then "a/b" needs a directory where that
  // file now is.
  clash.files = {{"a", {{1, ContentKind::Text, 0, 10}}, 0, false}, {"a/b", {{2, ContentKind::Text, 0, 10}}, 0, false}};
  fs::create_directories(dir / "clash");
  EXPECT_THROW(write_tree(clash, dir / "clash"), std::system_error);
  EXPECT_TRUE(fs::is_directory(dir / "clash"));
  EXPECT_TRUE(fs::is_empty(dir / "clash"));

  // Hand-made plans cannot reach outside the directory.
  for (const char* path : {"", "/etc/x", "../x", "a/../../x", "a//b", "./a", "a/"}) {
    TreePlan bad;
    bad.files = {{path, {}, 0, false}};
    EXPECT_THROW(write_tree(bad, dir / "bad"), std::invalid_argument) << path;
    // The target must not even have been created, so the paths have to be checked before anything
    // is written.
    EXPECT_FALSE(fs::exists(dir / "bad")) << path;
  }
}

}  // namespace
}  // namespace tessaron_testing
