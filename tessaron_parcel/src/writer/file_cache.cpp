/*
 * Keeps a shard's target files open between writes and makes sure data is flushed before progress
 * is reported. A write finds or opens its file, moves it to the front of the list, and afterwards
 * the entries past capacity are retired from the back. Without a flusher, flush, close and
 * callback run in that order on the calling thread; with one, they are handed over and only byte
 * counts are settled here. The table lets several shards share one open file through weak
 * references, so it never keeps a file open itself.
 */
#include "file_cache.hpp"

#include <fmt/format.h>

#include <utility>

#include "tessaron_error/result_ext.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::writer::file_cache");

namespace tessaron_parcel::writer::file_cache {

using tessaron_error::Error;
using tessaron_error::IoFailure;

void FileWrapper::write_all(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t end = 0;
  // A wrapped sum would look small and pass the size test, so overflow is checked first. Ending
  // exactly at the size is allowed: in a file of 100 bytes, 10 bytes at offset 90 pass and 11 are
  // refused.
  if (__builtin_add_overflow(offset, bytes.size(), &end) || end > size_) {
    // Writing past the end would extend the file: its allocation was made for
    // the target build, so such a parcel does not belong to this file.
    throw tessaron_error::annotate(
        Error(IoFailure(IoFailure::Kind::InvalidInput,
                        fmt::format("parcel of {} bytes at offset {} reaches past the end of the file "
                                    "({} bytes); the writer never extends a file",
                                    bytes.size(), offset, size_))),
        kWriteLabel, path());
  }
  tessaron_error::with_path(kWriteLabel, path(), [&] { file_->write_at(offset, bytes.data(), bytes.size()); });
  // Counted only once the write has returned, so a flush that takes this count covers bytes
  // already handed to the system.
  unsynced_bytes_.fetch_add(bytes.size());
}

void FileWrapper::sync_data() {
  flush_to_disk();
  // Storing 0 would also wipe bytes another thread counted during the flush, so this suits a file
  // with a single writer. The flusher path uses take_unsynced_bytes instead, before the flush
  // starts.
  unsynced_bytes_.store(0);
}

void FileWrapper::flush_to_disk() {
  tessaron_error::with_path(kSyncLabel, path(), [&] { file_->sync_data(); });
}

void FileWrapper::close() {
  tessaron_error::with_path(kCloseLabel, path(), [&] { file_->close(); });
}

std::shared_ptr<FileWrapper> open_file(const tessaron_fs::FileSystem& file_system,
                                       const absolute_path::AbsolutePath& base_directory,
                                       const types::SharedPath& relative_path, bool follow_links) {
  const absolute_path::AbsolutePath full_path = base_directory.join(*relative_path);
  std::unique_ptr<tessaron_fs::File> file = tessaron_error::with_path(kOpenLabel, full_path.path(), [&] {
    constexpr auto kMode = tessaron_fs::OpenMode::WriteExisting;
    return follow_links ? file_system.open(full_path.path(), kMode)
                        : file_system.open_owned(base_directory.path(), *relative_path, kMode);
  });
  const std::uint64_t size = tessaron_error::with_path(kSizeLabel, full_path.path(), [&] { return file->size(); });
  return std::make_shared<FileWrapper>(std::move(file), size);
}

OpenFileTable::OpenFileTable(const tessaron_fs::FileSystem& file_system, absolute_path::AbsolutePath base_directory,
                             bool follow_links)
    : file_system_(file_system), base_directory_(std::move(base_directory)), follow_links_(follow_links) {}

std::shared_ptr<FileWrapper> OpenFileTable::acquire(const types::SharedPath& relative_path) {
  // Held through the open as well, so two shards asking for the same path at once cannot end up
  // with two descriptors. The slot reference stays valid meanwhile, since map nodes do not move.
  thread_utils::MutexLock lock(mu_);
  std::weak_ptr<FileWrapper>& slot = open_[*relative_path];
  if (std::shared_ptr<FileWrapper> file = slot.lock()) {
    file->mark_shared();
    return file;
  }
  std::shared_ptr<FileWrapper> file;
  try {
    file = open_file(file_system_, base_directory_, relative_path, follow_links_);
  } catch (...) {
    // Indexing the map has already created the slot; without this, a failed open would leave an
    // empty entry behind.
    open_.erase(*relative_path);
    throw;
  }
  file->failed = failed_.contains(*relative_path);  // nobody else sees it yet
  slot = file;
  return file;
}

// On true the caller still holds the file and must close it; on false its pointer is null. The
// count is tested again under the second lock because others may let go in between: two holders
// can both see 2 in release_if_last, then the first drops to 1 here and the second finds itself
// last.
bool OpenFileTable::release(const types::SharedPath& relative_path, std::shared_ptr<FileWrapper>& file) {
  if (release_if_last(relative_path, file)) return true;
  thread_utils::MutexLock lock(mu_);
  // Dropped under the lock: whoever drops the one before the last sees it.
  if (file.use_count() == 1) {
    const auto found = open_.find(*relative_path);
    if (found != open_.end() && found->second.lock() == file) open_.erase(found);
    return true;
  }
  file.reset();
  return false;
}

bool OpenFileTable::release_if_last(const types::SharedPath& relative_path,
                                    const std::shared_ptr<FileWrapper>& file) {
  thread_utils::MutexLock lock(mu_);
  // Under the lock nobody can take a new reference from the table, and
  // whoever holds one besides the caller keeps the count above 1.
  if (file.use_count() != 1) return false;
  const auto found = open_.find(*relative_path);
  // Once a file has left the table, the path can be opened again as a different object; the
  // comparison keeps that newer entry from being erased.
  if (found != open_.end() && found->second.lock() == file) open_.erase(found);
  return true;
}

void OpenFileTable::mark_failed(const types::SharedPath& relative_path) {
  thread_utils::MutexLock lock(mu_);
  // Affects later opens only, through the copy made in acquire; a wrapper that is already open
  // carries its own flag.
  failed_.insert(*relative_path);
}

FileCache::FileCache(const tessaron_fs::FileSystem& file_system, absolute_path::AbsolutePath base_directory,
                     std::size_t capacity, SyncCallback sync_callback, bool follow_links, Flusher* flusher,
                     OpenFileTable* table)
    : file_system_(file_system),
      base_directory_(std::move(base_directory)),
      capacity_(capacity),
      sync_callback_(std::move(sync_callback)),
      follow_links_(follow_links),
      flusher_(flusher),
      table_(flusher != nullptr ? table : nullptr) {
  // Room for the one entry that find_or_open adds before eviction brings the list back to
  // capacity.
  entries_.reserve(capacity_ + 1);
}

FileCache::~FileCache() = default;

std::size_t FileCache::find(const types::SharedPath& relative_path) const noexcept {
  // Every parcel of a file shares one path object, so the pointer test
  // nearly always decides; the value test covers a path made twice.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].path == relative_path) return i;
  }
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (relative_path::equal(*entries_[i].path, *relative_path)) return i;
  }
  return entries_.size();
}

FileWrapper& FileCache::find_or_open(const types::SharedPath& relative_path) {
  const std::size_t at = find(relative_path);
  if (at < entries_.size()) {
    if (at != 0) {
      // Moved out before the erase, so the file keeps its owner while the list shifts. The order
      // of the other entries is unchanged.
      Entry entry = std::move(entries_[at]);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
      entries_.insert(entries_.begin(), std::move(entry));
    }
    return *entries_.front().file;
  }

  // Opened before the list is touched: when this throws, the cached entries stay as they were.
  std::shared_ptr<FileWrapper> file =
      table_ != nullptr ? table_->acquire(relative_path)
                        : open_file(file_system_, base_directory_, relative_path, follow_links_);
  entries_.insert(entries_.begin(), Entry{relative_path, std::move(file)});
  return *entries_.front().file;
}

void FileCache::evict_beyond_capacity() {
  while (entries_.size() > capacity_) {
    Entry entry = std::move(entries_.back());
    // Removed before retiring, so a file whose flush or close throws is not retried. With capacity
    // 0, each file is retired right after its operation.
    entries_.pop_back();
    TLOG_TRACE("[file-cache] closing least recently used file {}", entry.file->path().native());
    retire(std::move(entry));
  }
}

void FileCache::retire(Entry entry) {
  if (flusher_) {
    // A file written by one shard only was flushed, by its own helper and
    // in order, up to its last uncounted byte; one written by several may
    // have its last flush still running on another helper.
    const bool needs_sync = entry.file->shared() || entry.file->take_unsynced_bytes() > 0;
    flusher_->retire(entry.path, std::move(entry.file), needs_sync);
    return;
  }
  // Each step depends on the one before: a throw from the flush or the close skips the callback,
  // so unflushed progress is not reported.
  if (entry.file->unsynced_bytes() > 0) entry.file->sync_data();
  entry.file->close();
  call_sync_data_callback(entry.path, true);
}

std::optional<std::uint64_t> FileCache::sync_data(const types::SharedPath& relative_path) {
  const std::size_t at = find(relative_path);
  if (at == entries_.size()) return std::nullopt;
  FileWrapper& file = *entries_[at].file;
  const std::uint64_t flushed = file.unsynced_bytes();
  if (flusher_) {
    // Another shard writing the file may have taken the count already: its
    // flush covers these bytes.
    const std::uint64_t taken = file.take_unsynced_bytes();
    // The flusher gets its own reference, so the file stays open for it even if the cache retires
    // the entry first. A count of 0 hands over nothing.
    if (taken > 0) flusher_->flush(relative_path, entries_[at].file);
    return taken;
  }
  if (flushed > 0) {
    try {
      file.sync_data();
    } catch (const Error&) {
      // Never to be committed again: close it without the callback.
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
      throw;
    }
  }
  call_sync_data_callback(relative_path, false);
  return flushed;
}

bool FileCache::remove(const types::SharedPath& relative_path) {
  const std::size_t at = find(relative_path);
  if (at == entries_.size()) return false;
  // Taken out of the list first, so the entry is gone even when retiring throws.
  Entry entry = std::move(entries_[at]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  retire(std::move(entry));
  return true;
}

void FileCache::close_all() {
  // The list is emptied up front, so a failure leaves nothing half retired in it and a second call
  // finds nothing to do.
  std::vector<Entry> entries = std::exchange(entries_, {});
  std::optional<Error> first_failure;
  for (Entry& entry : entries) {
    try {
      retire(std::move(entry));
    } catch (const Error& e) {
      TLOG_ERROR("[file-cache] failed to flush and close a file; its progress is not committed. error={}",
                 e.debug());
      if (!first_failure) first_failure = e;
    }
  }
  if (first_failure) throw *first_failure;
}

void FileCache::call_sync_data_callback(const types::SharedPath& relative_path, bool closed) {
  // Calling an empty std::function would throw, and the callback is optional.
  if (sync_callback_) sync_callback_(relative_path, closed);
}

}  // namespace tessaron_parcel::writer::file_cache
