/*
 * Runs real file operations in a temporary directory through a wrapper that fails chosen calls
 * with a chosen errno. Each test plans a failure, makes calls through the wrapper or the handles
 * it opened, then compares the error, the call counts and often what is on disk. Plans and counts
 * belong to the wrapper and are shared by its handles, so a plan also reaches handles opened
 * before it was made.
 */
#include "tessaron_testing/fault_injecting_file_system.hpp"

#include <linux/magic.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_testing {
namespace {

using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_fs::OpenMode;

// The errno value `fn` fails with, or 0.
int error_of(const std::function<void()>& fn) {
  // Only Error is turned into a number; another exception escapes and fails the test. An Error
  // without an IoFailure or without an OS error number gives -1, which can't be confused with
  // success or a real errno.
  try {
    fn();
  } catch (const Error& e) {
    const auto* io = e.as<IoFailure>();
    return io && io->raw_os_error() ? *io->raw_os_error() : -1;
  }
  return 0;
}

TEST(FaultInjectingFileSystemTest, FailsTheNthCallOfAKindOnlyAndNeverReachesTheDisk) {
  TempDir dir;
  write_file(dir / "a", "a");
  FaultInjectingFileSystem faulty;
  faulty.fail_nth(FsOp::Rename, 2, EIO);
  EXPECT_EQ(error_of([&] { faulty.rename(dir / "a", dir / "b"); }), 0);
  EXPECT_EQ(error_of([&] { faulty.rename(dir / "b", dir / "c"); }), EIO);
  EXPECT_TRUE(std::filesystem::exists(dir / "b")) << "the failed rename was carried out";
  EXPECT_EQ(error_of([&] { faulty.rename(dir / "b", dir / "c"); }), 0) << "only the second call fails";
  // The refused call counts too: two renames carried out and one refused make three.
  EXPECT_EQ(faulty.calls(FsOp::Rename), 3u);
  EXPECT_EQ(faulty.calls(FsOp::Unlink), 0u);

  // Counted from the moment the failure is planned.
  faulty.fail_nth(FsOp::Rename, 1, EACCES);
  EXPECT_EQ(error_of([&] { faulty.rename(dir / "c", dir / "d"); }), EACCES);

  faulty.fail_from(FsOp::CreateDirectories, 2, EDQUOT);
  // Failing from the second call on lets folder 0 through and refuses 1, 2 and 3; the refusals
  // last until clear_faults().
  const std::vector<int> expected = {0, EDQUOT, EDQUOT, EDQUOT};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(error_of([&] { faulty.create_directories(dir / std::to_string(i)); }), expected[i]) << i;
  }
  faulty.clear_faults();
  EXPECT_EQ(error_of([&] { faulty.create_directories(dir / "after"); }), 0);
}

TEST(FaultInjectingFileSystemTest, ASyncOfTheFileSystemFailsWhileAnFdatasyncFailureIsToCome) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  FaultInjectingFileSystem faulty;
  const auto file_system = faulty.open_file_system(dir.path());
  const auto file = faulty.open(dir / "f", OpenMode::WriteExisting);
  EXPECT_EQ(file_system->sync(), 0);
  faulty.fail_nth(FsOp::SyncData, 2, EIO);
  // The planned failure is still ahead, so the file system sync reports it already, without using
  // it up or counting as a SyncData call. The first sync_data() passes, the second takes the
  // failure, and only then does this sync return 0 again.
  EXPECT_EQ(file_system->sync(), EIO);
  EXPECT_EQ(faulty.calls(FsOp::SyncData), 0u) << "a sync of the file system is no fdatasync";
  EXPECT_EQ(error_of([&] { file->sync_data(); }), 0);
  EXPECT_EQ(file_system->sync(), EIO);
  EXPECT_EQ(error_of([&] { file->sync_data(); }), EIO);
  EXPECT_EQ(file_system->sync(), 0) << "the planned failure is spent";
  faulty.fail_from(FsOp::SyncData, 1, ENOSPC);
  EXPECT_EQ(error_of([&] { file->sync_data(); }), ENOSPC);
  EXPECT_EQ(file_system->sync(), ENOSPC) << "a repeating failure never ends";
}

TEST(FaultInjectingFileSystemTest, AFileSystemHandlePresentsTheTypeItIsToldAndStillSyncs) {
  TempDir dir;
  FaultInjectingFileSystem faulty;
  const auto before = faulty.open_file_system(dir.path());
  EXPECT_EQ(before->type(), tessaron_fs::system_file_system().open_file_system(dir.path())->type())
      << "the wrapped file system's type";
  faulty.present_file_system_type(FUSE_SUPER_MAGIC);
  const auto after = faulty.open_file_system(dir.path());
  // The handle opened before the type was set must present it as well, so the type is not fixed
  // when a handle is opened.
  for (tessaron_fs::FileSystemHandle* handle : {before.get(), after.get()}) {
    EXPECT_EQ(handle->type(), FUSE_SUPER_MAGIC);
    EXPECT_FALSE(handle->sync_writes_back_every_file());
    EXPECT_EQ(handle->sync(), 0);
  }
  faulty.fail_nth(FsOp::SyncData, 1, EIO);
  EXPECT_EQ(after->sync(), EIO) << "planned failures still apply";
}

TEST(FaultInjectingFileSystemTest, FileCallsOfEveryOpenFileCount) {
  TempDir dir;
  write_file(dir / "f", "0123456789");
  FaultInjectingFileSystem faulty;
  faulty.fail_nth(FsOp::SyncData, 2, EIO);
  const auto first = faulty.open(dir / "f", OpenMode::WriteExisting);
  const auto second = faulty.open(dir / "f", OpenMode::WriteExisting);
  // The two handles share one count: this is call one, and the sync through the other handle is
  // call two, which fails.
  EXPECT_EQ(error_of([&] { first->sync_data(); }), 0);
  EXPECT_EQ(error_of([&] { second->sync_data(); }), EIO);
  EXPECT_EQ(faulty.calls(FsOp::Open), 2u);

  // A failed close still closes, and the error is the one planned.
  faulty.fail_nth(FsOp::Close, 1, EIO);
  EXPECT_EQ(error_of([&] { first->close(); }), EIO);
  faulty.fail_nth(FsOp::Open, 1, ENOSPC);
  // The refused open must not create the file, although CreateNew would otherwise do so.
  EXPECT_EQ(error_of([&] { faulty.open(dir / "g", OpenMode::CreateNew); }), ENOSPC);
  EXPECT_FALSE(std::filesystem::exists(dir / "g"));
}

TEST(FaultInjectingFileSystemTest, AWriteFailsAfterTheByteBudgetWithThePartBeforeItWritten) {
  TempDir dir;
  write_file(dir / "f", "..........");
  FaultInjectingFileSystem faulty;
  // The budget counts bytes across writes, not offsets. "abcd" uses 4 of 6, so "efgh" gets only
  // "ef" onto the disk before ENOSPC, and the last four dots stay.
  faulty.fail_writes_after(6, ENOSPC);
  const auto file = faulty.open(dir / "f", OpenMode::WriteExisting);
  file->write_at(0, "abcd");                                   // 4 of 6
  EXPECT_EQ(error_of([&] { file->write_at(4, "efgh"); }), ENOSPC);  // 2 more fit
  EXPECT_EQ(read_file(dir / "f"), "abcdef....");
  EXPECT_EQ(error_of([&] { file->write_at(8, "i"); }), ENOSPC) << "the disk stays full";
  // An empty write needs no budget, so it succeeds even when nothing is left.
  EXPECT_EQ(error_of([&] { file->write_at(8, ""); }), 0);
  // Failed and empty writes count like the others.
  EXPECT_EQ(faulty.calls(FsOp::WriteAt), 4u);
}

}  // namespace
}  // namespace tessaron_testing
