// One writer shard: a monitored thread, "parcel-writer-shard-" and its
// number, that writes the parcels the manager routes to it, in queue order,
// through its own cache of open files (a file another shard holds open is
// shared with it, see OpenFileTable).
//
// Per parcel: a positioned write of the whole buffer at the parcel's offset;
// with a journal, `track_file_write`, then either the file is complete and
// leaves the cache (flush, close, commit), or, when more than
// `autoflush_threshold_bytes` were written to it since its last flush, it is
// flushed and its progress committed; then `ParcelWritten` goes to the
// manager. Flushes, closes and commits are handed to the shard's flush
// helper (flush_helper.hpp), so the shard goes on writing while the disk
// flushes; commits happen only after a successful flush, and a failed commit
// is logged and the shard goes on (the stored position only trails).
//
// The shard ends at an absent parcel or a closed queue (success), or at the
// first failure, its own or its helper's; either way it first hands every
// file it still holds open to the helper and waits until the helper has
// flushed, closed and committed them (on a failure, the first failure is
// what it ends with; a last flush that fails is one too).
//
// Thread rule: `Shard` lives on its thread; `spawn` is called by the manager.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "absolute_path/absolute_path.hpp"
#include "file_cache.hpp"
#include "file_system_sync.hpp"
#include "flush_helper.hpp"
#include "fs/file_system.hpp"
#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_journal/file_journal.hpp"
#include "tessaron_parcel/types.hpp"
#include "tessaron_parcel/writer/config.hpp"
#include "tessaron_parcel/writer/shard_manager_message.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron_parcel::writer::shard {

// A shard's queue item; none means stop.
using ShardItem = std::optional<types::DownloadedParcel>;
using ShardSender = thread_utils::Sender<ShardItem>;
using ShardReceiver = thread_utils::Receiver<ShardItem>;

// "parcel-writer-shard-" followed by `id` in decimal.
std::string thread_name(std::size_t id);

// What every shard of a writer shares.
struct Shared {
  // The writer's open files (a large file's regions are written by several
  // shards).
  std::shared_ptr<file_cache::OpenFileTable> table;
  // The writer's one sync of the file system for closed files.
  std::shared_ptr<file_system_sync::FileSystemSync> group_sync;
  // Retired files that may wait for a shard's flush helper.
  std::size_t max_pending_retires = flush_helper::kMinPendingRetires;
};

struct SpawnedShard {
  ShardSender sender;
  tessaron_error::JoinHandle thread;
};

// Creates the shard's queue and starts its thread under the spawn monitor,
// with a `ShardManagerMessageSender` on `manager` as its error reporter.
// Throws: Error holding the OS's IoFailure when the thread cannot start.
SpawnedShard spawn(const Config& config, const shard_manager::ShardManagerSender& manager,
                   std::shared_ptr<tessaron_journal::FileJournal> journal,
                   const absolute_path::AbsolutePath& base_directory, std::size_t id,
                   const tessaron_fs::FileSystem& file_system, Shared shared);

class Shard {
 public:
  Shard(const Config& config, shard_manager::ShardManagerSender manager, ShardReceiver receiver,
        std::shared_ptr<tessaron_journal::FileJournal> journal, absolute_path::AbsolutePath base_directory,
        std::size_t id, const tessaron_fs::FileSystem& file_system, Shared shared);

  // The shard loop. Throws the failure that ended it.
  void run();

 private:
  void write(types::DownloadedParcel parcel);
  // Hands every open file to the helper and waits for it; then the first
  // failure, the helper's, is thrown.
  void close_all_and_finish();

  // Constant after construction.
  const std::size_t id_;
  const std::uint64_t autoflush_threshold_bytes_;
  const std::shared_ptr<tessaron_journal::FileJournal> journal_;  // may be null

  shard_manager::ShardManagerSender manager_;
  ShardReceiver receiver_;
  const Shared shared_;
  // Before the cache, which hands it files until it goes.
  flush_helper::FlushHelper helper_;
  file_cache::FileCache cache_;
  // Logged when the shard ends (a benchmark reads them).
  std::uint64_t bytes_written_ = 0;
  std::chrono::steady_clock::duration busy_{};
};

}  // namespace tessaron_parcel::writer::shard
