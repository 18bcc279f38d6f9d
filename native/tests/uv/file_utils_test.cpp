// Whole-file reads, recursive removal and path joining.
#include "native/uv/file_utils.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace corvane::uv {
namespace {

namespace fs = std::filesystem;
using tessaron_testing::TempDir;

TEST(LoadFileSync, AReadableFileEqualsWhatCatPrints) {
  TempDir dir;
  std::string bytes;
  // Since 7 is odd, any 256 consecutive bytes contain all values, NUL included, so content cut at
  // a NUL or altered as text would show.
  for (int i = 0; i < 70000; ++i) bytes += static_cast<char>(i * 7 % 256);
  tessaron_testing::write_file(dir / "data.bin", bytes);
  const std::string path = (dir / "data.bin").string();
  EXPECT_EQ(LoadFileSync(path.c_str(), 1 << 20), tessaron_testing::output_of({"cat", path}));
  // The maximum is exclusive: one more than the file's size is the smallest limit that loads it.
  EXPECT_EQ(LoadFileSync(path.c_str(), bytes.size() + 1), bytes);
}

// An empty answer does not tell an empty file from a missing, oversized or unreadable one; callers
// that care must find out separately.
TEST(LoadFileSync, AnswersEmptyForEverythingItDoesNotRead) {
  TempDir dir;
  tessaron_testing::write_file(dir / "ten", "0123456789");
  tessaron_testing::write_file(dir / "empty", "");
  struct Case {
    const char* name;
    std::string path;
    std::size_t maximum;
  };
  // Ten bytes against a limit of 10 are already refused. The /proc file has content, but its
  // reported size of 0 decides.
  for (const Case& c : {Case{"at the maximum size", (dir / "ten").string(), 10},
                        Case{"above the maximum size", (dir / "ten").string(), 3},
                        Case{"empty", (dir / "empty").string(), 100},
                        Case{"missing", (dir / "missing").string(), 100},
                        Case{"reported size 0 (/proc)", "/proc/self/status", 1 << 20},
                        // A directory opens and reports a size, but cannot be
                        // read: no zero-filled content comes back.
                        Case{"unreadable", dir.path().string(), 1 << 20}}) {
    EXPECT_EQ(LoadFileSync(c.path.c_str(), c.maximum), "") << c.name;
  }
}

TEST(LoadFileSync, AReadThatEndsEarlyKeepsOnlyTheBytesRead) {
  // sysfs reports 4096 bytes for files that hold a short line.
  const std::string path = "/sys/kernel/mm/transparent_hugepage/enabled";
  // The file depends on the kernel's configuration, so its absence skips the test.
  if (::access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not readable here";
  const std::string expected = tessaron_testing::output_of({"cat", path});
  // Makes sure the reported size really exceeds the content; otherwise the read would not end
  // early and the next check would prove nothing.
  ASSERT_LT(expected.size(), fs::file_size(path));
  EXPECT_EQ(LoadFileSync(path.c_str(), 1 << 20), expected);
}

TEST(Rimraf, RemovesATreeOfFilesAndDirectories) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "c");
  tessaron_testing::write_file(root / "f", "x");
  tessaron_testing::write_file(root / "a" / "b" / "g", "y");
  // A directory can be removed only when it is empty, so success here means that b went before a,
  // and both a and c before root.
  EXPECT_TRUE(Rimraf(root.string()));
  EXPECT_FALSE(fs::exists(root));
  // A missing path counts as a failure, not as something already removed.
  EXPECT_FALSE(Rimraf((dir / "missing").string()));
}

TEST(Rimraf, LeavesASymbolicLinkAndFails) {
  TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "sub");
  tessaron_testing::write_file(dir / "outside", "kept");
  tessaron_testing::write_file(root / "sub" / "file", "x");
  fs::create_symlink(dir / "outside", root / "sub" / "link");
  // The link stays, so sub and root are not empty and cannot be removed either. The walk still
  // deletes the regular file beside it, whichever of the two the directory lists first, so a false
  // result can leave a partly removed tree.
  EXPECT_FALSE(Rimraf(root.string()));
  EXPECT_TRUE(fs::is_symlink(root / "sub" / "link"));
  EXPECT_FALSE(fs::exists(root / "sub" / "file"));
  // The link's target is neither deleted nor changed.
  EXPECT_EQ(tessaron_testing::read_file(dir / "outside"), "kept");
}

TEST(PathJoin, JoinsWithOneSlash) {
  // Backslashes inside the parts become slashes too, not just the separator at the joint.
  EXPECT_EQ(util::PathJoin("a\\b", "c"), "a/b/c");
  EXPECT_EQ(util::PathJoin("a/", "b"), "a/b");
  // An empty part adds no slash, so joining "" and "b" does not turn a relative path into an
  // absolute one.
  EXPECT_EQ(util::PathJoin("", "b"), "b");
  EXPECT_EQ(util::PathJoin("a", ""), "a");
  // A slash at the start of the second part is merged with the separator; it does not restart the
  // path at the root.
  EXPECT_EQ(util::PathJoin("a", "/b"), "a/b");
  EXPECT_EQ(util::PathJoin("a", "b", "c\\d"), "a/b/c/d");
  // A single part has nothing to join but still gets its backslashes converted.
  EXPECT_EQ(util::PathJoin("x\\y"), "x/y");
}

}  // namespace
}  // namespace corvane::uv
