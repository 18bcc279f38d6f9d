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
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron_parcel/types.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron_parcel::writer::file_cache {

// Operation labels of the path-annotated failures.
inline constexpr std::string_view kOpenLabel = "tessaron_parcel::writer::file_cache:152";
inline constexpr std::string_view kSizeLabel = "tessaron_parcel::writer::file_cache:157";
inline constexpr std::string_view kWriteLabel = "tessaron_parcel::writer::file_cache:188";
inline constexpr std::string_view kSyncLabel = "tessaron_parcel::writer::file_cache:214";
inline constexpr std::string_view kCloseLabel = "tessaron_parcel::writer::file_cache:231";

// One open file. Its descriptor and size are constant; the rest is shared by
// every shard that writes the file (a large file is written in regions by
// several shards through one open file, see OpenFileTable) and by their
// flush helpers, and says under which rule each thread touches it.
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
  // fdatasync alone, leaving `unsynced_bytes` to the writers: a flusher
  // calls it on its own thread while the file is written. Throws as
  // `sync_data`.
  void flush_to_disk();
  // The writers' side of a flush handed to a flusher: the bytes counted
  // since the last one, and the count starts again from 0.
  std::uint64_t take_unsynced_bytes() noexcept { return unsynced_bytes_.exchange(0); }

  // Closes the file. Throws the close's failure, annotated; the descriptor
  // is gone either way.
  void close();

  std::uint64_t unsynced_bytes() const noexcept { return unsynced_bytes_.load(); }
  std::uint64_t size() const noexcept { return size_; }
  const std::filesystem::path& path() const noexcept { return file_->path(); }

  // Set once a second shard took the file: its flushes may then run on
  // several helpers, and a retirement always flushes.
  void mark_shared() noexcept { shared_.store(true); }
  bool shared() const noexcept { return shared_.load(); }

  // Held by a flusher from the moment it takes the file's position until
  // its commit: one flush of the file at a time, so that a failure that
  // one fdatasync reports is seen before any later commit.
  std::mutex& flush_mutex() noexcept { return flush_mu_; }
  // Guarded by flush_mutex(): a flush failed (nothing is committed after
  // it); the highest position committed.
  bool failed = false;
  std::uint64_t committed = 0;

 private:
  std::unique_ptr<tessaron_fs::File> file_;
  std::uint64_t size_;
  std::atomic<std::uint64_t> unsynced_bytes_ = 0;
  std::atomic<bool> shared_ = false;
  std::mutex flush_mu_;
};

// Opens `base_directory` / `relative_path` for writing an existing file;
// `follow_links` as the writer's Config (false: no link is followed from the
// base directory down, see tessaron_fs::FileSystem::open_owned).
// Throws the open failure under kOpenLabel, the size's under kSizeLabel.
std::shared_ptr<FileWrapper> open_file(const tessaron_fs::FileSystem& file_system,
                                       const absolute_path::AbsolutePath& base_directory,
                                       const types::SharedPath& relative_path, bool follow_links);

// The files open in a writer, shared by its shards: a shard that writes a
// region of a file another shard holds open gets the same open file, so that
// every write and flush of the file goes through one descriptor (an error
// that writeback records is reported on the file's descriptor, and only to
// a flush through one opened before it).
//
// Thread rule: any thread; one lock.
class OpenFileTable {
 public:
  OpenFileTable(const tessaron_fs::FileSystem& file_system, absolute_path::AbsolutePath base_directory,
                bool follow_links = false);

  // The file, shared with whoever holds it, or opened now (a file whose
  // flush failed before starts failed). Throws as `open_file`.
  std::shared_ptr<FileWrapper> acquire(const types::SharedPath& relative_path);

  // For one who holds `file` and is done with it: true when that is the last
  // reference, and then the file has left the table (the caller closes it).
  bool release_if_last(const types::SharedPath& relative_path, const std::shared_ptr<FileWrapper>& file);
  // The same, but a reference that is not the last is dropped here, under
  // the table's lock, so that of several letting go at once one sees that
  // it is the last.
  bool release(const types::SharedPath& relative_path, std::shared_ptr<FileWrapper>& file);

  // Remembers that the file's flush failed, for the times it is opened again.
  void mark_failed(const types::SharedPath& relative_path);

 private:
  const tessaron_fs::FileSystem& file_system_;
  const absolute_path::AbsolutePath base_directory_;
  const bool follow_links_;
  thread_utils::Mutex mu_;
  std::map<std::filesystem::path, std::weak_ptr<FileWrapper>> open_ GUARDED_BY(mu_);
  std::set<std::filesystem::path> failed_ GUARDED_BY(mu_);
};

// Called with (relative path, closed) after a file was flushed and stays open
// (closed false), or after it was flushed and closed (closed true).
using SyncCallback = std::function<void(const types::SharedPath& relative_path, bool closed)>;

// Where the cache's flushes go when they are not made on the cache's own
// thread (a shard's flush helper). The cache hands a file over and goes on:
// the flusher flushes, closes and commits it as its contract says.
class Flusher {
 public:
  virtual ~Flusher() = default;
  // Flush `file`, which stays open in the cache and may be written meanwhile.
  virtual void flush(const types::SharedPath& relative_path, std::shared_ptr<FileWrapper> file) = 0;
  // Flush `file` when `needs_sync`, then close it; the cache has let go of it.
  virtual void retire(const types::SharedPath& relative_path, std::shared_ptr<FileWrapper> file,
                      bool needs_sync) = 0;
};

class FileCache {
 public:
  // `sync_callback` may be empty. `follow_links`: as the writer's Config.
  // With a `flusher` and a `table` (not owned; both outlive the cache) files
  // are opened through the table, every flush and every retirement is handed
  // to the flusher instead, the callback is never called, and no call below
  // throws a flush's or a close's failure (the flusher reports those).
  FileCache(const tessaron_fs::FileSystem& file_system, absolute_path::AbsolutePath base_directory,
            std::size_t capacity, SyncCallback sync_callback, bool follow_links = false,
            Flusher* flusher = nullptr, OpenFileTable* table = nullptr);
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
    std::shared_ptr<FileWrapper> file;  // shared with a flusher while it flushes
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
  Flusher* const flusher_;     // may be null
  OpenFileTable* const table_;  // null when flusher_ is

  // Most recently used first; at most capacity_ + 1 entries (while a parcel
  // of a newly opened file is written).
  std::vector<Entry> entries_;
};

}  // namespace tessaron_parcel::writer::file_cache
