#include "file_lock/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace file_lock {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::IoFailure;

class TempDir : public tessaron_testing::TempDir {
 public:
  TempDir() : tessaron_testing::TempDir("tessaron-lock") {}
  AbsolutePath join(const std::string& name) const { return AbsolutePath::with_path(path() / name); }
};

// Exit code of util-linux `flock -n PATH true`: 0 when it could take the lock,
// 1 when the lock is held.
int flock_cli(const AbsolutePath& path) {
  const tessaron_testing::RunResult r =
      tessaron_testing::run({"flock", "-n", path.path().string(), "true"}, {}, std::chrono::seconds(20));
  EXPECT_EQ(r.err, "") << "flock -n " << path.path();
  return r.exit_code;
}

std::optional<int> os_error_of(const Error& e) {
  const auto* io = e.as<IoFailure>();
  return io ? io->raw_os_error() : std::nullopt;
}

ino_t inode_of(const AbsolutePath& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.path().c_str(), &st), 0);
  return st.st_ino;
}

TEST(FileLockTest, ExcludesOtherProcessesAndOtherHoldersAndDeletesOnRelease) {
  TempDir dir;
  const AbsolutePath path = dir.join(".lock");
  {
    FileLock lock(path);
    ASSERT_TRUE(fs::exists(path.path()));
    const ino_t inode = inode_of(path);
    EXPECT_EQ(flock_cli(path), 1) << "util-linux flock took a held lock";

    try {
      FileLock second(path);
      ADD_FAILURE() << "a second FileLock took a held lock";
    } catch (const Error& e) {
      EXPECT_EQ(os_error_of(e), EWOULDBLOCK) << e.debug();
    }
    // The failed attempt left the held lock and its file alone.
    EXPECT_EQ(inode_of(path), inode);
    EXPECT_EQ(flock_cli(path), 1);
  }
  EXPECT_FALSE(fs::exists(path.path())) << "lock file left after release";

  // Free again: a new holder recreates the file.
  {
    FileLock again(path);
    EXPECT_TRUE(fs::exists(path.path()));
  }
  EXPECT_FALSE(fs::exists(path.path()));
  EXPECT_EQ(flock_cli(path), 0);  // (flock itself leaves the file behind)
}

TEST(FileLockTest, HeldByAnotherOpenFileFailsAtOnce) {
  TempDir dir;
  const AbsolutePath path = dir.join(".lock");
  tessaron_testing::write_file(path.path(), "left by a killed holder");
  const int fd = ::open(path.path().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  try {
    FileLock lock(path);
    ADD_FAILURE() << "took a lock held by another open file";
  } catch (const Error& e) {
    EXPECT_EQ(os_error_of(e), EWOULDBLOCK) << e.debug();
  }
  ::close(fd);

  // A file left behind is locked again, neither truncated nor deleted first.
  {
    FileLock lock(path);
    EXPECT_EQ(tessaron_testing::read_file(path.path()), "left by a killed holder");
  }
  EXPECT_FALSE(fs::exists(path.path()));
}

TEST(FileLockTest, MissingDirectoryFailsWithNotFoundAndCreatesNothing) {
  TempDir dir;
  const AbsolutePath path = dir.join("missing").join(".lock");
  try {
    FileLock lock(path);
    ADD_FAILURE() << "locked inside a missing directory";
  } catch (const Error& e) {
    EXPECT_EQ(os_error_of(e), ENOENT) << e.debug();
    ASSERT_NE(e.as<IoFailure>(), nullptr);
    EXPECT_EQ(e.as<IoFailure>()->kind(), IoFailure::Kind::NotFound);
  }
  EXPECT_FALSE(fs::exists(path.parent()->path()));
}

// A symbolic link at the lock file's name leads out of the directory the
// lock guards: it is never followed (neither a dangling link's target is
// created nor an existing file locked) and stays where it is.
// Regression: a dangling link made an empty file at its target.
TEST(FileLockTest, ALinkAtTheLockFilesNameIsNotFollowed) {
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
    TempDir dir;
    TempDir elsewhere;
    const AbsolutePath path = dir.join(".lock");
    const fs::path target = elsewhere.path() / "target";
    if (!dangling) tessaron_testing::write_file(target, "someone's file");
    fs::create_symlink(target, path.path());
    try {
      FileLock lock(path);
      ADD_FAILURE() << "locked through the link";
    } catch (const Error& e) {
      EXPECT_EQ(os_error_of(e), ELOOP) << e.debug();
    }
    EXPECT_TRUE(fs::is_symlink(path.path()));
    if (dangling) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(tessaron_testing::read_file(target), "someone's file");
      EXPECT_EQ(flock_cli(AbsolutePath::with_path(target)), 0);
    }
  }
}

TEST(FileLockTest, MovedLockIsReleasedOnce) {
  TempDir dir;
  const AbsolutePath path = dir.join(".lock");
  std::optional<FileLock> outer;
  {
    FileLock lock(path);
    outer.emplace(std::move(lock));
  }
  EXPECT_TRUE(fs::exists(path.path())) << "moved-from value released the lock";
  EXPECT_EQ(flock_cli(path), 1);
  outer.reset();
  EXPECT_FALSE(fs::exists(path.path()));
}

// Many holders race for one lock file, each releasing as soon as it has it.
// Releasing by "unlock, then delete" lets a waiter lock the old file while a
// newcomer creates and locks a fresh one; both would then be inside at once.
TEST(FileLockTest, RacingHoldersNeverOverlap) {
  TempDir dir;
  const AbsolutePath path = dir.join(".lock");
  constexpr int kThreads = 8;
  constexpr int kAttempts = 4000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> acquired{0};
  std::atomic<int> unexpected{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kAttempts; ++i) {
          try {
            FileLock lock(path);
            if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
            acquired.fetch_add(1);
            std::this_thread::yield();
            inside.fetch_sub(1);
          } catch (const Error& e) {
            if (os_error_of(e) != EWOULDBLOCK) unexpected.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_FALSE(fs::exists(path.path()));
}

}  // namespace
}  // namespace file_lock
