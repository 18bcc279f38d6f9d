/*
 * Lets threads that ask at the same moment share one sync of the whole file system. Two counters
 * number the syncs: a caller waits until the sync numbered one past those begun at its call has
 * ended, and whichever waiter finds none running makes it on its own thread. The constructor
 * settles for good whether the handle is used at all, and the first failure turns this and every
 * later answer to false.
 */
#include "file_system_sync.hpp"

#include <cstring>
#include <utility>

#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::writer::file_system_sync");

namespace tessaron_parcel::writer::file_system_sync {

namespace {

// The handle when its file system's sync may stand in for the fdatasyncs of
// closed files; none otherwise. Says which in the log.
std::unique_ptr<tessaron_fs::FileSystemHandle> usable(std::unique_ptr<tessaron_fs::FileSystemHandle> handle) {
  if (!handle) return nullptr;
  const tessaron_fs::FileSystemType type = handle->type();
  if (!handle->sync_writes_back_every_file()) {
    TLOG_INFO("[parcel-writer] closed files are flushed one by one: a sync of the whole file system of type {:#x} "
              "({}) is not known to store every file.",
              type, tessaron_fs::file_system_type_name(type));
    return nullptr;
  }
  TLOG_INFO("[parcel-writer] closed files waiting together share one sync of the whole file system: its type {:#x} "
            "({}) stores every file on it.",
            type, tessaron_fs::file_system_type_name(type));
  return handle;
}

}  // namespace

FileSystemSync::FileSystemSync(std::unique_ptr<tessaron_fs::FileSystemHandle> handle)
    : handle_(usable(std::move(handle))) {}

FileSystemSync::~FileSystemSync() {
  thread_utils::MutexLock lock(mu_);
  if (ended_ > 0) {
    TLOG_DEBUG("[parcel-writer] synced the file system {} times for closed files{}.", ended_,
               failed_ ? "; the last one failed" : "");
  }
}

bool FileSystemSync::sync_after_now() {
  if (!handle_) return false;
  thread_utils::MutexLock lock(mu_);
  // The one running now (if any) is `begun_`; the first to begin after now
  // is the next.
  const std::uint64_t wanted = begun_ + 1;
  // With sync 4 running, `begun_` is 4 and `ended_` 3, so a new caller wants 5. When 4 ends it
  // loops again, and the first waiter to get the lock makes sync 5 for the others.
  while (!failed_ && ended_ < wanted) {
    if (running_) {
      done_.wait(lock);
      continue;
    }
    running_ = true;
    const std::uint64_t mine = ++begun_;
    // Unlocked during the slow call so that others can queue up meanwhile; `running_` keeps them
    // from starting a second sync, which would let `ended_` go backwards.
    lock.unlock();
    const int error = handle_->sync();
    lock.lock();
    running_ = false;
    ended_ = mine;
    if (error != 0) {
      failed_ = true;
      TLOG_WARN("[parcel-writer] syncing the file system failed ({}); closed files are flushed one by one from now on.",
                std::strerror(error));
    }
    // Wakes all of them: some are served by this sync, and one of the rest has to make the next.
    done_.notify_all();
  }
  // A caller whose own sync succeeded still gets false if a later one failed before it woke, which
  // costs only extra flushes.
  return !failed_;
}

std::uint64_t FileSystemSync::syncs() const {
  thread_utils::MutexLock lock(mu_);
  return ended_;
}

bool FileSystemSync::failed() const {
  thread_utils::MutexLock lock(mu_);
  return failed_;
}

}  // namespace tessaron_parcel::writer::file_system_sync
