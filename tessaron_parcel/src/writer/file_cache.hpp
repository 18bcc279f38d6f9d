// The open files of one writer shard: at most `capacity` of them between
// parcels, the least recently used closed first.
//
// Every file is opened for writing only, never created, truncated or
// extended: a missing file fails to open, and a write that would reach past
// the file's size (taken when it is opened) is refused before any byte is
// written. Unless links are to be followed, files are opened with no
// symbolic link followed from the base directory's own name down; a link
// found there is removed and the file counts as missing, so nothing is
// written through it.
//
// Durability: a file leaves the cache (completion, eviction, the end of the
// shard) only after its data has been flushed with fdatasync when it has
// unsynced bytes; the sync callback, through which the shard commits the
// file's progress to the journal, runs only after a successful flush (and
// close). A file whose flush or close fails is dropped from the cache
// without its callback, so nothing is ever committed for it again here: after
// a failed fdatasync the kernel may have dropped the dirty pages, and a later
// flush could succeed without them.
//
// Failures are thrown path-annotated ("[label] full path: cause") with the
// OS's I/O failure as the cause, so ENOSPC/EDQUOT still classify as a full
// disk.
//
// Thread rule: owned by its shard's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::writer::file_cache {

// Operation labels of the path-annotated failures.
inline constexpr std::string_view kOpenLabel = "tessaron_parcel::writer::file_cache:152";
inline constexpr std::string_view kSizeLabel = "tessaron_parcel::writer::file_cache:157";
inline constexpr std::string_view kWriteLabel = "tessaron_parcel::writer::file_cache:188";
inline constexpr std::string_view kSyncLabel = "tessaron_parcel::writer::file_cache:214";
inline constexpr std::string_view kCloseLabel = "tessaron_parcel::writer::file_cache:231";

// One open file.
class FileWrapper {
 public:
  // `size` is the file's length when it was opened.
  FileWrapper(std::unique_ptr<tessaron_fs::File> file, std::uint64_t size) noexcept
      : file_(std::move(file)), size_(size) {}

  // Writes all of `bytes` at `offset` (a positioned write: no file cursor,
  // no seek). On success `unsynced_bytes` grows by their number.
  // Throws: the bounds failure (nothing written) when offset + size passes
  // the file's size; the OS's failure otherwise (some bytes may be written,
  // none counted).
  void write_all(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // fdatasync, then `unsynced_bytes` is 0. Throws the OS's failure,
  // annotated; `unsynced_bytes` then stays.
  void sync_data();

  // Closes the file. Throws the close's failure, annotated; the descriptor
  // is gone either way.
  void close();

  std::uint64_t unsynced_bytes() const noexcept { return unsynced_bytes_; }
  std::uint64_t size() const noexcept { return size_; }
  const std::filesystem::path& path() const noexcept { return file_->path(); }

 private:
  std::unique_ptr<tessaron_fs::File> file_;
  std::uint64_t size_;
  std::uint64_t unsynced_bytes_ = 0;
};

// Called with (relative path, closed) after a file was flushed and stays open
// (closed false), or after it was flushed and closed (closed true).
using SyncCallback = std::function<void(const types::SharedPath& relative_path, bool closed)>;

class FileCache {
 public:
  // `sync_callback` may be empty. `follow_links`: as the writer's Config.
  FileCache(const tessaron_fs::FileSystem& file_system, absolute_path::AbsolutePath base_directory,
            std::size_t capacity, SyncCallback sync_callback, bool follow_links = false);
  // Files still open (only after a failure that skipped `close_all`) are
  // closed without a flush and without the callback.
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // Finds the file, or opens base directory / `relative_path`, makes it the
  // most recently used and applies `op` (FileWrapper&) -> R to it. After a
  // successful `op`, the least recently used files beyond `capacity` are
  // retired (flushed, closed, callback).
  // Throws: the open failure under kOpenLabel; `op`'s failure (the file
  // stays open); a failure retiring an evicted file.
  template <class Op>
  auto with_file(const types::SharedPath& relative_path, Op&& op) {
    auto result = std::forward<Op>(op)(find_or_open(relative_path));
    evict_beyond_capacity();
    return result;
  }

  // For an open file: flushes it when it has unsynced bytes, then calls the
  // callback (path, false), and gives the bytes flushed. None for a file that
  // is not open.
  // Throws the flush's failure; the file is then dropped (see above).
  std::optional<std::uint64_t> sync_data(const types::SharedPath& relative_path);

  // For an open file: flushes (when needed) and closes it, then calls the
  // callback (path, true); true. False for a file that is not open.
  // Throws the flush's or the close's failure; the file is dropped.
  bool remove(const types::SharedPath& relative_path);

  // Retires every open file, most recently used first, each as `remove`
  // does. A failure does not stop the others; the first one is thrown once
  // all are done.
  void close_all();

  std::size_t open_files() const noexcept { return entries_.size(); }

 private:
  struct Entry {
    types::SharedPath path;
    FileWrapper file;
  };

  FileWrapper& find_or_open(const types::SharedPath& relative_path);
  // The position of the path's entry, or entries_.size().
  std::size_t find(const types::SharedPath& relative_path) const noexcept;
  void evict_beyond_capacity();
  // Flush, close, callback; the entry is already out of entries_.
  void retire(Entry entry);
  void call_sync_data_callback(const types::SharedPath& relative_path, bool closed);

  // Constant after construction.
  const tessaron_fs::FileSystem& file_system_;
  const absolute_path::AbsolutePath base_directory_;
  const std::size_t capacity_;
  const SyncCallback sync_callback_;
  const bool follow_links_;

  // Most recently used first; at most capacity_ + 1 entries (while a parcel
  // of a newly opened file is written).
  std::vector<Entry> entries_;
};

}  // namespace tessaron_parcel::writer::file_cache
