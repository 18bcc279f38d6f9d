/*
 * Tests the sharing of whole-file-system syncs among threads, with a fake handle in place of a
 * real disk. The handle counts its syncs in a state shared with the test, which can hold a sync in
 * flight or make syncs fail from a given one on. The tests check that a caller is covered only by
 * a sync that began after its call, that a failure is final, and that the file system's type
 * decides whether syncs are made at all.
 */
#include "writer/file_system_sync.hpp"

#include <linux/magic.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_logging/testing/log_capture.hpp"

namespace tessaron_parcel::writer::file_system_sync {
namespace {

// The log target the captured messages are filtered by; it must match the one the code under test
// logs under.
constexpr std::string_view kTarget = "tessaron_parcel::writer::file_system_sync";

// A file system whose syncs count, may be held until the test lets them go,
// and fail from a given one on.
struct Disk {
  // Guards the fields below. Threads read and change them while a sync is running.
  std::mutex mu;
  // Serves two waits: the test waiting for a sync to begin, and a sync waiting to be let go. Hence
  // notify_all throughout.
  std::condition_variable cv;
  bool held = false;
  // Also numbers the syncs from 1, which is what fail_from is compared with.
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;
  int running = 0;
  // The highest number of syncs seen running at once; above 1 means that two overlapped.
  int most_running = 0;
  std::uint64_t fail_from = 0;  // 0: never

  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
};

// The sync group owns the handle, so the counters live in a shared Disk that the test can still
// read.
class FakeHandle final : public tessaron_fs::FileSystemHandle {
 public:
  explicit FakeHandle(std::shared_ptr<Disk> disk, tessaron_fs::FileSystemType type = EXT4_SUPER_MAGIC)
      : disk_(std::move(disk)), type_(type) {}

  tessaron_fs::FileSystemType type() const noexcept override { return type_; }

  // Reports failure by its result, an errno value or 0, as it must not throw.
  int sync() noexcept override {
    std::unique_lock lock(disk_->mu);
    const std::uint64_t mine = ++disk_->begun;
    disk_->most_running = std::max(disk_->most_running, ++disk_->running);
    disk_->cv.notify_all();
    // Waiting gives up the mutex, so an overlapping sync could enter and be counted in
    // most_running. The time limit keeps a broken test from hanging.
    disk_->cv.wait_for(lock, std::chrono::seconds(20), [&] { return !disk_->held; });
    --disk_->running;
    ++disk_->ended;
    // With fail_from = 2, sync 1 returns 0 and sync 2 and later ones return EIO.
    return disk_->fail_from != 0 && mine >= disk_->fail_from ? EIO : 0;
  }

 private:
  std::shared_ptr<Disk> disk_;
  tessaron_fs::FileSystemType type_;
};

TEST(FileSystemSyncTest, CallersAtOnceShareSyncsThatBeganAfterTheyCalled) {
  auto disk = std::make_shared<Disk>();
  FileSystemSync group(std::make_unique<FakeHandle>(disk));
  // Needs no lock, as no other thread has started yet.
  disk->held = true;
  // The first caller's sync runs (held) while the others call: none of them
  // may take it, as it may have missed their writes.
  std::thread first([&] { EXPECT_TRUE(group.sync_after_now()); });
  {
    std::unique_lock lock(disk->mu);
    // Once begun is 1 the first sync is in flight, so the callers started below are sure to arrive
    // after it began.
    ASSERT_TRUE(disk->cv.wait_for(lock, std::chrono::seconds(20), [&] { return disk->begun == 1; }));
  }
  constexpr int kCallers = 15;
  std::vector<std::thread> others;
  std::atomic<int> returned = 0;
  for (int i = 0; i < kCallers; ++i) {
    others.emplace_back([&] {
      std::uint64_t begun_before = 0;
      {
        std::lock_guard lock(disk->mu);
        // Read before the call, so a sync numbered above this value began after it was read.
        begun_before = disk->begun;
      }
      EXPECT_TRUE(group.sync_after_now());
      std::lock_guard lock(disk->mu);
      // Syncs run one at a time, so ended passes begun_before only when a later sync is done. A
      // caller that read 1 must see at least 2: the held sync alone does not do.
      EXPECT_GT(disk->ended, begun_before) << "returned before a sync that began after the call ended";
      ++returned;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the others wait for the held sync
  // Holds however slowly the threads start, since no sync can end before the release.
  EXPECT_EQ(returned.load(), 0);
  disk->release();
  first.join();
  for (std::thread& t : others) t.join();
  EXPECT_EQ(disk->most_running, 1);
  // A sync for each caller would make 1 + 15 = 16; sharing must bring the count below that.
  EXPECT_LT(disk->begun, 1u + kCallers) << "the callers waiting together did not share a sync";
  EXPECT_EQ(group.syncs(), disk->ended);
  EXPECT_FALSE(group.failed());
}

TEST(FileSystemSyncTest, AfterAFailedSyncEveryCallerIsToldNoAndNoneIsMade) {
  auto disk = std::make_shared<Disk>();
  disk->fail_from = 2;
  FileSystemSync group(std::make_unique<FakeHandle>(disk));
  EXPECT_TRUE(group.sync_after_now());
  EXPECT_FALSE(group.sync_after_now());
  EXPECT_FALSE(group.sync_after_now());
  // The third call is refused without reaching the disk: a sync that succeeded after a failed one
  // would not prove that the earlier writes were stored.
  EXPECT_EQ(disk->begun, 2u);
  EXPECT_TRUE(group.failed());
}

TEST(FileSystemSyncTest, OnlyAFileSystemWhoseSyncStoresEveryFileIsSyncedAndTheChoiceIsLoggedOnce) {
  struct Case {
    tessaron_fs::FileSystemType type;
    bool synced;
    std::string log;
  };
  const std::vector<Case> cases = {
      {EXT4_SUPER_MAGIC, true,
       "[parcel-writer] closed files waiting together share one sync of the whole file system: its type 0xef53 "
       "(ext2/ext3/ext4) stores every file on it."},
      {TMPFS_MAGIC, true,
       "[parcel-writer] closed files waiting together share one sync of the whole file system: its type 0x1021994 "
       "(tmpfs) stores every file on it."},
      // A FUSE daemon without a sync handler is never asked to store anything
      // by a sync of the file system, which succeeds all the same.
      {FUSE_SUPER_MAGIC, false,
       "[parcel-writer] closed files are flushed one by one: a sync of the whole file system of type 0x65735546 "
       "(fuse) is not known to store every file."},
      {NFS_SUPER_MAGIC, false,
       "[parcel-writer] closed files are flushed one by one: a sync of the whole file system of type 0x6969 (nfs) "
       "is not known to store every file."},
      {0x1234abcd, false,
       "[parcel-writer] closed files are flushed one by one: a sync of the whole file system of type 0x1234abcd "
       "(unknown) is not known to store every file."},
  };
  // The capture is shared by the whole process, so it is cleared for each case.
  auto& logs = tessaron_logging::testing::LogCapture::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    logs.clear();
    auto disk = std::make_shared<Disk>();
    {
      FileSystemSync group(std::make_unique<FakeHandle>(disk, c.type));
      EXPECT_EQ(group.sync_after_now(), c.synced);
      // The second call shows that the choice is not logged again.
      EXPECT_EQ(group.sync_after_now(), c.synced);
      // A type that is not synced is no failure: the calls return false, but failed() stays false.
      EXPECT_FALSE(group.failed());
    }
    // Calls made one after the other cannot share a sync, so two calls make two.
    EXPECT_EQ(disk->begun, c.synced ? 2u : 0u);
    EXPECT_THAT(logs.messages(tessaron_logging::Level::Info, kTarget), ::testing::ElementsAre(c.log));
  }
}

// Having no handle is treated like an unsuitable type: callers are told no, and no sync is
// counted.
TEST(FileSystemSyncTest, WithoutAHandleNothingIsEverCoveredBySync) {
  FileSystemSync group(nullptr);
  EXPECT_FALSE(group.sync_after_now());
  EXPECT_EQ(group.syncs(), 0u);
}

}  // namespace
}  // namespace tessaron_parcel::writer::file_system_sync
