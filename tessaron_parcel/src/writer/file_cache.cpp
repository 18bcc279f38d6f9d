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
  unsynced_bytes_ += bytes.size();
}

void FileWrapper::sync_data() {
  tessaron_error::with_path(kSyncLabel, path(), [&] { file_->sync_data(); });
  unsynced_bytes_ = 0;
}

void FileWrapper::close() {
  tessaron_error::with_path(kCloseLabel, path(), [&] { file_->close(); });
}

FileCache::FileCache(const tessaron_fs::FileSystem& file_system, absolute_path::AbsolutePath base_directory,
                     std::size_t capacity, SyncCallback sync_callback, bool follow_links)
    : file_system_(file_system),
      base_directory_(std::move(base_directory)),
      capacity_(capacity),
      sync_callback_(std::move(sync_callback)),
      follow_links_(follow_links) {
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
      Entry entry = std::move(entries_[at]);
      entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
      entries_.insert(entries_.begin(), std::move(entry));
    }
    return entries_.front().file;
  }

  const absolute_path::AbsolutePath full_path = base_directory_.join(*relative_path);
  std::unique_ptr<tessaron_fs::File> file = tessaron_error::with_path(
      kOpenLabel, full_path.path(),
      [&] {
        constexpr auto kMode = tessaron_fs::OpenMode::WriteExisting;
        return follow_links_ ? file_system_.open(full_path.path(), kMode)
                             : file_system_.open_owned(base_directory_.path(), *relative_path, kMode);
      });
  const std::uint64_t size = tessaron_error::with_path(kSizeLabel, full_path.path(), [&] { return file->size(); });
  entries_.insert(entries_.begin(), Entry{relative_path, FileWrapper(std::move(file), size)});
  return entries_.front().file;
}

void FileCache::evict_beyond_capacity() {
  while (entries_.size() > capacity_) {
    Entry entry = std::move(entries_.back());
    entries_.pop_back();
    TLOG_TRACE("[file-cache] closing least recently used file {}", entry.file.path().native());
    retire(std::move(entry));
  }
}

void FileCache::retire(Entry entry) {
  if (entry.file.unsynced_bytes() > 0) entry.file.sync_data();
  entry.file.close();
  call_sync_data_callback(entry.path, true);
}

std::optional<std::uint64_t> FileCache::sync_data(const types::SharedPath& relative_path) {
  const std::size_t at = find(relative_path);
  if (at == entries_.size()) return std::nullopt;
  FileWrapper& file = entries_[at].file;
  const std::uint64_t flushed = file.unsynced_bytes();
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
  Entry entry = std::move(entries_[at]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
  retire(std::move(entry));
  return true;
}

void FileCache::close_all() {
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
  if (sync_callback_) sync_callback_(relative_path, closed);
}

}  // namespace tessaron_parcel::writer::file_cache
