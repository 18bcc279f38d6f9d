/*
 * Writes the parcels of one shard on a monitored thread: each goes to its file at its offset
 * through a cache of open files, is recorded in the journal, and is then reported to the manager.
 * Making the bytes durable is left to the flush helper, which the cache is given to hand files to,
 * so writing and flushing overlap. A failure of the helper is picked up after the next parcel or
 * at the end, and ends the shard.
 */
#include "shard.hpp"

#include <chrono>
#include <utility>

#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::writer::shard");

namespace tessaron_parcel::writer::shard {

using tessaron_error::Error;


std::string thread_name(std::size_t id) { return "parcel-writer-shard-" + std::to_string(id); }

SpawnedShard spawn(const Config& config, const shard_manager::ShardManagerSender& manager,
                   std::shared_ptr<tessaron_journal::FileJournal> journal,
                   const absolute_path::AbsolutePath& base_directory, std::size_t id,
                   const tessaron_fs::FileSystem& file_system, Shared shared) {
  auto [sender, receiver] = thread_utils::channel<ShardItem>();
  // The shard and its flush helper are both constructed inside the new thread, so a helper that
  // cannot start is reported through the monitor, not thrown from `spawn`.
  tessaron_error::JoinHandle thread = tessaron_error::spawn_monitor(
      thread_name(id), std::make_unique<shard_manager::ShardManagerMessageSender>(manager),
      [config, manager, receiver = std::move(receiver), journal = std::move(journal), base_directory, id,
       &file_system, shared = std::move(shared)]() mutable {
        Shard shard(config, std::move(manager), std::move(receiver), std::move(journal), std::move(base_directory),
                    id, file_system, std::move(shared));
        shard.run();
      });
  return SpawnedShard{std::move(sender), std::move(thread)};
}

// `helper_` is built from `journal_`, `manager_` and `shared_`, as the parameters have been moved
// from by then; those members must be initialised before it.
Shard::Shard(const Config& config, shard_manager::ShardManagerSender manager, ShardReceiver receiver,
             std::shared_ptr<tessaron_journal::FileJournal> journal, absolute_path::AbsolutePath base_directory,
             std::size_t id, const tessaron_fs::FileSystem& file_system,
             Shared shared)
    : id_(id),
      autoflush_threshold_bytes_(config.autoflush_threshold_bytes),
      journal_(std::move(journal)),
      manager_(std::move(manager)),
      receiver_(std::move(receiver)),
      shared_(std::move(shared)),
      helper_(id, journal_, manager_, *shared_.table, *shared_.group_sync, shared_.max_pending_retires),
      cache_(file_system, std::move(base_directory), static_cast<std::size_t>(config.shard_file_cache_size), {},
             config.follow_links, &helper_, shared_.table.get()) {}

void Shard::run() {
  const auto started = std::chrono::steady_clock::now();
  try {
    while (true) {
      auto item = receiver_.recv();
      // Two ways to end: the channel closed, or an item without a parcel, which marks the end.
      // Parcels queued ahead of that mark are written first.
      if (!item.has_value() || !item->has_value()) break;
      const auto begin = std::chrono::steady_clock::now();
      // Counted before the parcel is moved away, so a parcel whose write fails is in the total
      // too.
      bytes_written_ += (*item)->data.size();
      write(std::move(**item));
      busy_ += std::chrono::steady_clock::now() - begin;
    }
  } catch (...) {
    // The shard ends with this failure; what it wrote safely before is still
    // flushed and committed.
    try {
      // An Error from this cleanup is only logged, so that the rethrow below still carries the
      // failure that came first.
      close_all_and_finish();
    } catch (const Error& e) {
      TLOG_ERROR("[parcel-writer-shard] shard {} could not flush its files after a failure. error={}", id_,
                 e.debug());
    }
    throw;
  }
  TLOG_DEBUG("[parcel-writer-shard] shard {} has stopped.", id_);
  // Outside the try block: a flush failure here leaves `run` directly, without a second cleanup
  // and without the figures below.
  close_all_and_finish();
  TLOG_DEBUG("[parcel-writer-shard] shard {} wrote {} bytes, busy {:.3f} s of {:.3f} s", id_, bytes_written_,
             std::chrono::duration<double>(busy_).count(),
             std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
}

void Shard::write(types::DownloadedParcel parcel) {
  const types::SharedPath path = parcel.relative_path;
  const std::uint64_t offset = parcel.offset;
  const std::uint64_t length = parcel.data.size();

  const std::uint64_t unsynced = cache_.with_file(path, [&](file_cache::FileWrapper& file) {
    file.write_all(offset, parcel.data.span());
    return file.unsynced_bytes();
  });

  bool complete = false;
  // Tracked only after `write_all` returned, because the helper commits the length the journal
  // counts; tracking earlier could commit bytes not yet written. Without a journal no file is ever
  // seen as complete here.
  if (journal_) complete = journal_->track_file_write(*path, offset, length);
  // A complete file leaves the cache, whatever its unsynced count. Otherwise the threshold must be
  // exceeded: at 100 bytes, 100 unsynced bytes wait and 101 are flushed while the file stays open.
  if (complete) {
    cache_.remove(path);
  } else if (unsynced > autoflush_threshold_bytes_) {
    cache_.sync_data(path);
  }

  // Tells the manager the parcel is written, not that it is on disk: its flush may still be queued
  // or not yet requested.
  if (!manager_.send(shard_manager::ParcelWritten{std::move(parcel).into_write_summary()})) {
    throw shard_manager::closed_channel_error();
  }
  // A flush the helper could not make ends the shard too.
  if (auto failure = helper_.failure()) throw std::move(*failure);
}

// The cache closes first because that hands the helper its last files, and a helper that has ended
// drops new jobs. `finish` joins the thread, so the failure read afterwards is final.
void Shard::close_all_and_finish() {
  cache_.close_all();
  helper_.finish();
  if (auto failure = helper_.failure()) throw std::move(*failure);
}

}  // namespace tessaron_parcel::writer::shard
