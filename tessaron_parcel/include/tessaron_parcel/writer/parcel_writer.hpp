// The parcel writer: writes the completed parcels of a transfer into their
// target files in the "downloading" directory and records every write in the
// patch journal, so that a stopped or killed patch resumes where its data is
// known to be on disk.
//
// Threads: one manager thread, "parcel-writer-shard-manager", which routes
// each parcel to one of N shard threads, "parcel-writer-shard-0" ... (N is the
// processor count clamped to [min_shards, max_shards], 2..16 by default),
// and beside each shard its flush helper, "parcel-flush-0" ..., which
// flushes, closes and commits the shard's files while the shard goes on
// writing. With `shard_region_bytes` set, a file is cut into regions: its first
// region goes to the shard of its path (SipHash-1-3), each next one to the
// next shard, so a file within one region is written by one thread and a
// large one by all of them side by side. Shards that write one file share
// one open handle (the writer's open-file table).
//
// Writes: positioned writes into files that already exist at their final
// size; the writer never creates, truncates or extends a file. A parcel that
// would reach past its file's size is refused before anything is written.
//
// Durability: a file's position is committed to the journal only after the
// file's data has been flushed with fdatasync: when more than
// `autoflush_threshold_bytes` were written to the file since its last flush,
// when the file is complete, when it leaves a shard's cache of open files,
// and when the shard ends (also after a failure). The position committed is
// the file's contiguous written length taken before the fdatasync began, so
// it names only bytes that flush covered; commits of closed files may wait
// for their helper and go together. A file whose flush failed is never
// committed again by this writer. So after a crash or a power loss, every
// position in the journal is backed by the bytes on disk. When the writer
// has ended (`join`), every flush and commit has been made.
//
// Back-pressure: the manager counts the bytes of parcels handed to shards and
// not yet written; reaching `enqueued_write_bytes_high_watermark` calls the
// reporter's high-watermark report (pause the reader), falling below the low
// watermark afterwards the low-watermark report (resume it). `write_parcel`
// itself never blocks.
//
// Failures: every failure of the writer (a file that cannot be opened,
// written or flushed, a parcel past the end of its file, a range the journal
// refuses, a failed report, a crash of any of its threads as `ThreadPanic`)
// ends it: the manager stops and joins every shard, each shard flushes and
// commits what it safely can, and the one error goes to the reporter's
// failure reporter (`get_failure_reporter`), on the manager thread. `stop`
// and `join` do not report it. A failure that happens while the writer stops
// (a last flush) is reported the same way, before `join` returns.
//
// Ownership: the owner holds the `ParcelWriter`; handles are cheap copies of a
// queue sender. The `FileSystem` and the journal must outlive the writer; the
// reporter is moved into the manager thread and released there.
#pragma once

#include <memory>
#include <utility>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_journal/file_journal.hpp"
#include "tessaron_parcel/traits.hpp"
#include "tessaron_parcel/types.hpp"
#include "tessaron_parcel/writer/config.hpp"
#include "tessaron_parcel/writer/shard_manager_message.hpp"

namespace tessaron_parcel::writer {

// What the reader holds: sends parcels to the writer.
// Thread rule: a copy per thread; copies are cheap.
class ParcelWriterHandle {
 public:
  // Queues the parcel for writing; never blocks.
  // Throws: Error "sending on a closed channel" when the writer has ended
  // (the parcel is then dropped).
  void write_parcel(types::DownloadedParcel parcel) const;

 private:
  friend class ParcelWriter;
  explicit ParcelWriterHandle(shard_manager::ShardManagerSender sender) : sender_(std::move(sender)) {}
  shard_manager::ShardManagerSender sender_;
};

// Thread rule: the owner's thread calls `get_handle`, `stop` and `join`.
class ParcelWriter {
 public:
  // Starts the manager thread, which starts the shards. `journal` may be
  // null (an operation without a journal: nothing is tracked or committed,
  // and files stay open until evicted or the writer stops).
  // Requires: `reporter` is not null.
  // Throws: Error holding the OS's IoFailure when the manager thread cannot
  // be started. A shard that cannot be started ends the writer through the
  // failure reporter instead.
  ParcelWriter(Config config, std::unique_ptr<traits::ParcelWriterProgressReporter> reporter,
               absolute_path::AbsolutePath downloading_directory,
               std::shared_ptr<tessaron_journal::FileJournal> journal,
               const tessaron_fs::FileSystem& file_system = tessaron_fs::system_file_system());

  ParcelWriter(ParcelWriter&&) noexcept = default;
  ParcelWriter& operator=(ParcelWriter&&) = delete;
  ParcelWriter(const ParcelWriter&) = delete;
  ParcelWriter& operator=(const ParcelWriter&) = delete;
  // A writer that was not joined is stopped and joined here; errors are
  // dropped (they went to the failure reporter).
  ~ParcelWriter();

  ParcelWriterHandle get_handle() const { return ParcelWriterHandle(sender_); }

  // Asks the writer to end once every parcel queued before is written. Does
  // not wait.
  // Throws: Error "sending on a closed channel" when the writer has already
  // ended.
  void stop();

  // Waits for the manager thread (which waits for its shards). The writer's
  // own failure went to the failure reporter and does not fail `join`.
  // Throws: Error `ThreadPanic` naming the manager thread when the thread
  // ended abnormally outside its monitored body (its failure reporter
  // crashed). A second call does nothing.
  void join();

 private:
  ParcelWriter(std::pair<shard_manager::ShardManagerSender, shard_manager::ShardManagerReceiver> queue,
               Config config, std::unique_ptr<traits::ParcelWriterProgressReporter> reporter,
               absolute_path::AbsolutePath downloading_directory,
               std::shared_ptr<tessaron_journal::FileJournal> journal, const tessaron_fs::FileSystem& file_system);

  shard_manager::ShardManagerSender sender_;
  tessaron_error::JoinHandle thread_;
};

}  // namespace tessaron_parcel::writer
