#include "shard.hpp"

#include <utility>

#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::writer::shard");

namespace tessaron_parcel::writer::shard {

using tessaron_error::Error;

namespace {

// Commits a file's progress once the cache has flushed it. A failed commit
// only leaves the stored position behind the data, which a resumed patch
// writes again: it does not end the shard.
file_cache::SyncCallback commit_callback(std::shared_ptr<tessaron_journal::FileJournal> journal,
                                         std::size_t id) {
  if (!journal) return {};
  return [journal = std::move(journal), id](const types::SharedPath& relative_path, bool /*closed*/) {
    try {
      journal->commit_file_progress(*relative_path);
    } catch (const Error& e) {
      TLOG_WARN("[shard={}] Failed to commit file progress during file sync callback. error={}", id, e.debug());
    }
  };
}

}  // namespace

std::string thread_name(std::size_t id) { return "parcel-writer-shard-" + std::to_string(id); }

SpawnedShard spawn(const Config& config, const shard_manager::ShardManagerSender& manager,
                   std::shared_ptr<tessaron_journal::FileJournal> journal,
                   const absolute_path::AbsolutePath& base_directory, std::size_t id,
                   const tessaron_fs::FileSystem& file_system) {
  auto [sender, receiver] = thread_utils::channel<ShardItem>();
  tessaron_error::JoinHandle thread = tessaron_error::spawn_monitor(
      thread_name(id), std::make_unique<shard_manager::ShardManagerMessageSender>(manager),
      [config, manager, receiver = std::move(receiver), journal = std::move(journal), base_directory, id,
       &file_system]() mutable {
        Shard shard(config, std::move(manager), std::move(receiver), std::move(journal), std::move(base_directory),
                    id, file_system);
        shard.run();
      });
  return SpawnedShard{std::move(sender), std::move(thread)};
}

Shard::Shard(const Config& config, shard_manager::ShardManagerSender manager, ShardReceiver receiver,
             std::shared_ptr<tessaron_journal::FileJournal> journal, absolute_path::AbsolutePath base_directory,
             std::size_t id, const tessaron_fs::FileSystem& file_system)
    : id_(id),
      autoflush_threshold_bytes_(config.autoflush_threshold_bytes),
      journal_(std::move(journal)),
      manager_(std::move(manager)),
      receiver_(std::move(receiver)),
      cache_(file_system, std::move(base_directory), static_cast<std::size_t>(config.shard_file_cache_size),
             commit_callback(journal_, id), config.follow_links) {}

void Shard::run() {
  try {
    while (true) {
      auto item = receiver_.recv();
      if (!item.has_value() || !item->has_value()) break;
      write(std::move(**item));
    }
  } catch (...) {
    // The shard ends with this failure; what it wrote safely before is still
    // flushed and committed.
    try {
      cache_.close_all();
    } catch (const Error& e) {
      TLOG_ERROR("[parcel-writer-shard] shard {} could not flush its files after a failure. error={}", id_,
                 e.debug());
    }
    throw;
  }
  TLOG_DEBUG("[parcel-writer-shard] shard {} has stopped.", id_);
  cache_.close_all();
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
  if (journal_) complete = journal_->track_file_write(*path, offset, length);
  if (complete) {
    cache_.remove(path);
  } else if (unsynced > autoflush_threshold_bytes_) {
    cache_.sync_data(path);
  }

  if (!manager_.send(shard_manager::ParcelWritten{std::move(parcel).into_write_summary()})) {
    throw shard_manager::closed_channel_error();
  }
}

}  // namespace tessaron_parcel::writer::shard
