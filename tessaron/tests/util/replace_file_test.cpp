/*
 * Checks on real files that a replacement either puts the whole new content in place or keeps the
 * old, and leaves no temporary file behind. The tests call replace_file, then look at content,
 * mode and the number of directory entries. The failing write runs in a child process that reports
 * through its exit status.
 */
#include "tessaron/util/replace_file.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::util {
namespace {

namespace fs = std::filesystem;
using tessaron_testing::read_file;
using tessaron_testing::TempDir;
using tessaron_testing::write_file;

// Uses lstat, so a link would be judged itself and not its target; the mask drops the file type
// bits.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Counts hidden names too, so a leftover temporary file, whose name starts with a dot, shows up.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(ReplaceFileTest, NewFileGetsTheUmaskModeAndAnExistingOneKeepsItsMode) {
  TempDir dir;
  const mode_t old_umask = ::umask(022);
  const fs::path fresh = dir.path() / "fresh.json";
  replace_file(fresh, "{}");
  ::umask(old_umask);
  EXPECT_EQ(read_file(fresh), "{}");
  EXPECT_EQ(mode_of(fresh), 0644u);

  const fs::path existing = dir.path() / "existing.json";
  // Much longer than the new content, so writing over it in place without truncation would leave a
  // visible tail.
  write_file(existing, std::string(5000, 'o'));
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  replace_file(existing, "new");
  EXPECT_EQ(read_file(existing), "new");
  EXPECT_EQ(mode_of(existing), 0640u);

  replace_file(existing, "");
  EXPECT_EQ(read_file(existing), "");
  EXPECT_EQ(entries(dir.path()), 2u);
}

TEST(ReplaceFileTest, ALinkAtTheTargetIsReplacedNotFollowed) {
  TempDir dir;
  write_file(dir.path() / "real", "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  replace_file(dir.path() / "link", "new");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(read_file(dir.path() / "link"), "new");
  EXPECT_EQ(read_file(dir.path() / "real"), "real");
}

TEST(ReplaceFileTest, ConcurrentReplacementsLeaveOneWholeContent) {
  TempDir dir;
  const fs::path target = dir.path() / "state.json";
  std::set<std::string> contents;
  // Each content has its own letter and length, 100000 to 100005 bytes, so a mixed or cut file
  // equals none of them.
  for (int t = 0; t < 6; ++t) contents.insert(std::string(100000 + t, static_cast<char>('a' + t)));
  {
    // Leaving the block joins the threads, so the checks below run after the last replacement.
    std::vector<std::jthread> threads;
    for (const std::string& content : contents) {
      threads.emplace_back([&target, &content] {
        for (int i = 0; i < 20; ++i) replace_file(target, content);
      });
    }
  }
  EXPECT_TRUE(contents.count(read_file(target)));
  EXPECT_EQ(entries(dir.path()), 1u);
}

// A write that fails halfway (here: the file size limit, as a full disk would)
// leaves the old content whole and no temporary file. Run in a child process
// because the limit is process-wide.
int failed_write_status(const fs::path& dir) {
  const fs::path target = dir / "application_info.json";
  write_file(target, "old record");
  ::signal(SIGXFSZ, SIG_IGN);  // report EFBIG instead of killing the process
  // The 10-byte old record fits under 4096 bytes and the 100000-byte new one does not, so the
  // write fails before the rename is reached.
  const rlimit limit{4096, 4096};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
  int status = 0;
  try {
    replace_file(target, std::string(100000, 'n'));
    std::cerr << "no failure\n";
    status = 3;
  } catch (const tessaron_error::Error& e) {
    const auto* io = e.as<tessaron_error::IoFailure>();
    if (io == nullptr || io->raw_os_error() != EFBIG) {
      std::cerr << "unexpected failure: " << e.debug() << "\n";
      status = 4;
    }
  }
  if (read_file(target) != "old record") {
    std::cerr << "old record damaged\n";
    status = 5;
  }
  if (entries(dir) != 1) {
    std::cerr << "temporary file left behind\n";
    status = 6;
  }
  return status;
}

void failed_write_keeps_the_old_file() {
  int status;
  {
    // The inner scope removes the directory first, because std::exit does not destroy local
    // objects.
    TempDir dir;
    status = failed_write_status(dir.path());
  }
  std::exit(status);
}

TEST(ReplaceFileTest, FailedWriteKeepsTheOldFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(failed_write_keeps_the_old_file(), testing::ExitedWithCode(0), "");
}

TEST(ReplaceFileTest, MissingDirectoryFailsWithNotFound) {
  TempDir dir;
  try {
    // The temporary file is created beside the target, so the missing parent already fails that
    // step; only EEXIST would be retried.
    replace_file(dir.path() / "no" / "file", "x");
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<tessaron_error::IoFailure>(), nullptr);
    EXPECT_EQ(e.as<tessaron_error::IoFailure>()->raw_os_error(), ENOENT);
  }
}

}  // namespace
}  // namespace tessaron::util
