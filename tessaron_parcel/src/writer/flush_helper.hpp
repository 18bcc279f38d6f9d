// The flush helper of one writer shard: a monitored thread, "parcel-flush-"
// and the shard's number, that makes the shard's files durable and commits
// their progress, so that the shard goes on writing while the disk flushes.
//
// Jobs, in the order the shard hands them over (one queue, so that a file's
// flushes and commits keep the order of its writes):
//   flush   fdatasync of a file the shard keeps open and goes on writing;
//   retire  fdatasync when needed (see FileCache), the shard has let go of
//           the file; closed by whoever lets go of it last.
// Each job ends in a commit of the file's position to the journal (with one).
//
// Commit rule: no position names a byte that is not on disk. Under the
// file's flush lock the helper takes the file's contiguous written length
// from the journal, then makes the fdatasync: a shard tracks a write only
// after it returned, so every byte that length counts was written before
// the fdatasync started, and that length, not the file's progress at commit
// time, is committed once the fdatasync succeeded (only when it is above the
// last one committed: helpers of different shards may finish out of order).
// A retire without an fdatasync commits the length it takes when it runs:
// the file had one writer, which wrote nothing since a flush that the queue
// order has already finished.
//
// Group commit: when the helper wakes it takes every job waiting (at most
// `kMaxBatch`), flushes and closes them one after another, and only then
// commits them all: closed files of a burst of small files share one
// wake-up instead of stopping the shard once each. With `kGroupSyncMin` or
// more closed files to flush, the helper takes their positions first and
// waits for one sync of the whole file system that began after that, shared
// with the other helpers (FileSystemSync), instead of an fdatasync each; a
// file another shard also writes is still flushed on its own, and once a
// sync of the file system failed every file is again. On a file system whose
// sync is not known to store every file (FUSE, network, unknown types) no
// such sync is made: each file gets its fdatasync.
//
// Bounds: the shard's retired files stay open until the helper is done with
// them; `retire` blocks while `max_pending_retires` of them are waiting, so
// that a shard never holds more than its cache plus that many descriptors.
// The bound is as large as the process's descriptor limit leaves room for
// (`pending_retire_bound`): while a group sync runs, a shard writing small
// files retires hundreds of them, and should not wait for it.
//
// Failures: a failed fdatasync or close is the helper's failure: the file is
// dropped (nothing is committed for it again in this writer, see
// OpenFileTable::mark_failed), the first failure is kept (`failure`) and
// sent at once to the manager, which stops the writer; the shard ends with
// it too. The helper goes on with the other jobs, so that what was written
// safely is still committed. A failed commit is only logged: the stored
// position trails.
//
// Thread rule: `flush`, `retire`, `finish` and `failure` are called by the
// shard's thread; the rest runs on the helper's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "file_cache.hpp"
#include "file_system_sync.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_journal/file_journal.hpp"
#include "tessaron_parcel/types.hpp"
#include "tessaron_parcel/writer/shard_manager_message.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron_parcel::writer::flush_helper {

// Jobs the helper takes in one wake-up.
inline constexpr std::size_t kMaxBatch = 256;
// Closed files to flush in one batch from which the batch's flushes start
// with one syncfs shared with the other helpers (FileSystemSync): below it
// the file's own fdatasync is cheaper.
inline constexpr std::size_t kGroupSyncMin = 2;
// The least and the most retired files waiting for a helper, beyond which
// `retire` blocks.
inline constexpr std::size_t kMinPendingRetires = 24;
inline constexpr std::size_t kMaxPendingRetires = 512;

// The bound of retired files waiting for each of `shards` helpers: half of
// the process's descriptor limit shared among the shards, less each shard's
// `cache_size` open files, within [kMinPendingRetires, kMaxPendingRetires].
std::size_t pending_retire_bound(std::size_t shards, std::size_t cache_size);

// "parcel-flush-" followed by `id` in decimal (the OS keeps it whole).
std::string thread_name(std::size_t id);

class FlushHelper final : public file_cache::Flusher {
 public:
  // Starts the thread. `journal` may be null (nothing is committed).
  // Throws: Error holding the OS's IoFailure when the thread cannot start.
  FlushHelper(std::size_t id, std::shared_ptr<tessaron_journal::FileJournal> journal,
              shard_manager::ShardManagerSender manager, file_cache::OpenFileTable& table,
              file_system_sync::FileSystemSync& group_sync, std::size_t max_pending_retires);
  // `finish`es.
  ~FlushHelper() override;
  FlushHelper(const FlushHelper&) = delete;
  FlushHelper& operator=(const FlushHelper&) = delete;

  void flush(const types::SharedPath& relative_path, std::shared_ptr<file_cache::FileWrapper> file) override;
  // Blocks while `max_pending_retires` retired files wait (not once the
  // helper has ended).
  void retire(const types::SharedPath& relative_path, std::shared_ptr<file_cache::FileWrapper> file,
              bool needs_sync) override;

  // Lets every job handed over so far run, then ends the thread and logs its
  // figures. Idempotent.
  void finish() noexcept;

  // The first failure of a flush or a close, if any.
  std::optional<tessaron_error::Error> failure() const;

 private:
  struct Job {
    types::SharedPath path;
    std::shared_ptr<file_cache::FileWrapper> file;  // dropped early when a later job of the batch holds it
    file_cache::FileWrapper* raw = nullptr;         // the same file while the batch runs
    bool retire = false;
    bool needs_sync = true;
    // Set while the job runs.
    bool synced = false;  // the group's sync covered the file up to `synced_position`
    std::optional<std::uint64_t> synced_position{};
    std::optional<std::uint64_t> position{};  // to commit; none after a failure
    bool closed = false;
  };

  void submit(Job job);
  void run();
  void process(std::vector<Job>& batch);
  // With enough closed files to flush in the batch, one sync of the whole
  // file system (FileSystemSync) covers them instead of an fdatasync each.
  void group_sync(std::vector<Job>& batch);
  // The file's contiguous written length, to commit once it is on disk;
  // none without a journal or when the journal fails.
  std::optional<std::uint64_t> take_position(const Job& job);
  // Flush (when the job needs it) and take the position to commit; closes
  // the file when the job holds its last reference. Requires: the file's
  // flush lock is held.
  void flush_locked(Job& job);
  // Requires: the file's flush lock is held.
  void fail(const types::SharedPath& path, file_cache::FileWrapper& file, const tessaron_error::Error& error);

  // Constant after construction.
  const std::size_t id_;
  const std::shared_ptr<tessaron_journal::FileJournal> journal_;  // may be null
  file_cache::OpenFileTable& table_;
  file_system_sync::FileSystemSync& group_sync_;
  const std::size_t max_pending_retires_;

  mutable thread_utils::Mutex mu_;
  thread_utils::CondVar work_;  // a job came, or the end
  thread_utils::CondVar room_;  // a retired file was closed, or the helper ended
  std::deque<Job> jobs_ GUARDED_BY(mu_);
  std::size_t pending_retires_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
  std::optional<tessaron_error::Error> failure_ GUARDED_BY(mu_);

  // The helper thread's own.
  shard_manager::ShardManagerSender manager_;
  std::uint64_t syncs_ = 0;
  std::uint64_t group_syncs_ = 0;
  std::chrono::steady_clock::duration busy_{};

  // Last, so that it starts once everything above exists.
  tessaron_error::JoinHandle thread_;
  bool finished_ = false;  // the shard thread's
};

}  // namespace tessaron_parcel::writer::flush_helper
