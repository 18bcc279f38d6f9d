// One sync of the whole file system shared by the flush helpers of a writer:
// the group commit of closed files.
//
// A closed file's fdatasync waits for a commit of the file system's journal
// and a flush of the disk's cache, and a build of thousands of small files
// closes thousands of them: one after another on each helper, while the
// shards wait for room to retire more files. One syncfs writes back every
// dirty page of the file system and commits its journal once, for all of
// them.
//
// It stands in for the files' fdatasyncs only where it stores what they
// would: on the file system types known to write back and commit every
// file on a sync of the whole file system
// (tessaron_fs::sync_writes_back_every_file: ext4, XFS, Btrfs, F2FS, tmpfs
// and the like). Elsewhere, FUSE above all (whose sync of the file system
// reports success without reaching a daemon that does not handle it), a
// network or an unknown file system, it is never made and each closed file
// gets its own fdatasync. The writer logs once which it does, and why.
//
// And only because it reports failure as they would: through a handle
// opened before any of the files was written, syncfs reports every
// write-back failure of the file system since (Linux 5.8 and later; before,
// the handle says it cannot tell and no sync is made). It cannot say whose bytes were lost, so after the first failure
// it answers no for good, and the helpers flush each file on its own again:
// the failing fdatasync then names the file, and nothing is committed that
// is not on disk.
//
// Callers at the same time share one sync: each waits for one that began
// after it called (one already running may have missed its writes), and of
// those waiting for the next, one makes it while the others wait.
//
// Thread rule: any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "fs/file_system.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron_parcel::writer::file_system_sync {

class FileSystemSync {
 public:
  // Without a handle, or with one whose file system's sync is not known to
  // write back every file, it never syncs. Logs which (once, at info level).
  explicit FileSystemSync(std::unique_ptr<tessaron_fs::FileSystemHandle> handle);
  // Logs how many syncs were made, when there were any.
  ~FileSystemSync();
  FileSystemSync(const FileSystemSync&) = delete;
  FileSystemSync& operator=(const FileSystemSync&) = delete;

  // True when a sync that began after this call succeeded, and none failed
  // before it: every byte written before the call is on disk. False once
  // one failed, and always without a usable handle.
  bool sync_after_now();

  // Syncs made, and whether one failed.
  std::uint64_t syncs() const;
  bool failed() const;

 private:
  const std::unique_ptr<tessaron_fs::FileSystemHandle> handle_;  // null when the group sync is not used

  mutable thread_utils::Mutex mu_;
  thread_utils::CondVar done_;
  std::uint64_t begun_ GUARDED_BY(mu_) = 0;  // syncs begun
  std::uint64_t ended_ GUARDED_BY(mu_) = 0;  // of them, ended (one at a time, in order)
  bool running_ GUARDED_BY(mu_) = false;
  bool failed_ GUARDED_BY(mu_) = false;
};

}  // namespace tessaron_parcel::writer::file_system_sync
