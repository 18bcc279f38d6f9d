// The application lock against real lock files, checked with util-linux's
// `flock` as an independent holder.
#include "tessaron/application_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::application_lock {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using ::testing::ElementsAre;

constexpr std::string_view kTarget = "tessaron::application_lock";

// What `flock -n FILE true` says: 0 when it could take the lock, 1 when the
// lock is held elsewhere.
int flock_exit_code(const fs::path& file) {
  return tessaron_testing::run({"flock", "-n", file.string(), "true"}, {}, std::chrono::seconds(20)).exit_code;
}

ino_t inode_of(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_ino;
}

class ApplicationLockTest : public ::testing::Test {
 protected:
  ApplicationLockTest() { LogCapture::instance().clear(); }

  AbsolutePath install_dir() const { return AbsolutePath::with_path(root_ / "games" / "app"); }
  fs::path lock_file() const { return root_ / "games" / "app" / ".lock"; }

  // The writability checks the lock was asked for.
  WriteabilityCheck recording_check() {
    return [this](const AbsolutePath& dir) { checked_.push_back(dir.path()); };
  }

  tessaron_testing::TempDir root_{"tessaron-application-lock"};
  std::vector<fs::path> checked_;
};

TEST_F(ApplicationLockTest, ExcludesOtherHoldersWhileHeldAndLeavesNoFileBehind) {
  {
    const file_lock::FileLock lock = get_application_lock(install_dir(), recording_check());
    EXPECT_THAT(checked_, ElementsAre(install_dir().path()));
    ASSERT_TRUE(fs::exists(lock_file()));
    // Another process cannot take it.
    EXPECT_EQ(flock_exit_code(lock_file()), 1);
  }
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(fs::is_directory(install_dir().path()));
  // Taken again once released.
  EXPECT_NO_THROW(get_application_lock(install_dir(), recording_check()));
}

TEST_F(ApplicationLockTest, ASecondLockFailsWithApplicationLockFailedAndDisturbsNothing) {
  const file_lock::FileLock first = get_application_lock(install_dir(), recording_check());
  const ino_t held = inode_of(lock_file());

  const Error e = failure_of([&] { get_application_lock(install_dir(), recording_check()); });

  EXPECT_EQ(tessaron_error::code(e), 2076);
  EXPECT_EQ(e.display(), "Application lock failed. Tessaron is already performing an operation on this application.");
  EXPECT_EQ(e.cause(), nullptr);
  EXPECT_THAT(LogCapture::instance().messages(Level::Error, kTarget),
              ElementsAre("Failed to acquire lock on path " + install_dir().debug() +
                          " error=Os { code: 11, kind: WouldBlock, message: \"Resource temporarily unavailable\" }"));
  // The first holder still has the very same file, and still holds it.
  EXPECT_EQ(inode_of(lock_file()), held);
  EXPECT_EQ(flock_exit_code(lock_file()), 1);
}

TEST_F(ApplicationLockTest, CreatesAMissingInstallDirectoryWithItsParents) {
  ASSERT_FALSE(fs::exists(root_ / "games"));
  const file_lock::FileLock lock = get_application_lock(install_dir(), recording_check());
  EXPECT_TRUE(fs::is_directory(install_dir().path()));
  EXPECT_EQ(lock.path(), AbsolutePath::with_path(lock_file()));
}

TEST_F(ApplicationLockTest, AFailedWriteabilityCheckPassesUnchangedAndCreatesNothing) {
  const WriteabilityCheck refuse = [](const AbsolutePath& dir) {
    throw Error(TessaronError::DiskPermissionDenied(dir.path().string()));
  };
  const Error e = failure_of([&] { get_application_lock(install_dir(), refuse); });
  EXPECT_EQ(tessaron_error::code(e), 2023);
  EXPECT_EQ(e.display(), "Permission denied. path=" + install_dir().path().string());
  EXPECT_FALSE(fs::exists(root_ / "games"));
}

TEST_F(ApplicationLockTest, AnInstallDirectoryThatCannotBeCreatedNamesItself) {
  tessaron_testing::write_file(root_ / "games", "a file where a directory should be");
  const Error e = failure_of([&] { get_application_lock(install_dir(), recording_check()); });
  EXPECT_EQ(e.display(), "[tessaron::application_lock:20] " + install_dir().path().string() +
                             ": Not a directory (os error 20)");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->display(), "Not a directory (os error 20)");
}

TEST_F(ApplicationLockTest, ALockFileThatCannotBeOpenedIsReportedAsALockFailure) {
  fs::create_directories(lock_file());  // ".lock" is a directory: opening it for writing fails
  const Error e = failure_of([&] { get_application_lock(install_dir(), recording_check()); });
  EXPECT_EQ(tessaron_error::code(e), 2076);
  EXPECT_THAT(LogCapture::instance().messages(Level::Error, kTarget),
              ElementsAre("Failed to acquire lock on path " + install_dir().debug() +
                          " error=Os { code: 21, kind: Other, message: \"Is a directory\" }"));
  EXPECT_TRUE(fs::is_directory(lock_file()));
}

// A symbolic link at ".lock" is not the engine's lock file: nothing is
// created or locked where it points, it stays, and the failure names it
// (the application is not busy: a retry would meet the same link).
// Regression: a dangling link made an empty file at its target, outside the
// library.
TEST_F(ApplicationLockTest, ALinkAtTheLockFilesNameIsRefusedNamingIt) {
  fs::create_directories(install_dir().path());
  const fs::path target = root_ / "outside" / "made-through-the-link";
  fs::create_directories(target.parent_path());
  fs::create_symlink(target, lock_file());
  const Error e = failure_of([&] { get_application_lock(install_dir(), recording_check()); });
  EXPECT_EQ(tessaron_error::code(e), 2054) << e.debug();
  EXPECT_EQ(e.display(), "Disk preparation failed. inner=[tessaron::application_lock:30] " + lock_file().string() +
                             ": a symbolic link to \"" + target.string() +
                             "\" stands where the application lock file goes; it is neither followed nor removed");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_TRUE(fs::is_symlink(lock_file()));
}

}  // namespace
}  // namespace tessaron::application_lock
