// The interface through which the parcel writer's shards record their writes
// in the patch journal. The writer depends only on this header; `Journal`
// (journal.hpp) implements it.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tessaron_journal {

// Thread rule: several shard threads call one implementation at the same
// time, each for its own files; the implementation serialises them.
class FileJournal {
 public:
  virtual ~FileJournal() = default;

  // Records that `length` bytes were written at `offset` of the file at
  // `relative_path` and answers whether the file is now complete (its
  // contiguous written prefix from offset 0 reaches the file's size).
  // Throws: Error with `UntrackedFile` for a file the journal does not track;
  // Error with a `ChunkTrackerError` for a range that repeats or overlaps one
  // already recorded, in which case nothing is recorded.
  virtual bool track_file_write(const std::filesystem::path& relative_path, uint64_t offset,
                                uint64_t length) = 0;

  // Makes the file's current contiguous written length durable.
  // Throws: Error with `UntrackedFile` for an untracked file; the storage's
  // own failure otherwise (the stored length then keeps its previous value).
  virtual void commit_file_progress(const std::filesystem::path& relative_path) = 0;

  // The file's contiguous written length now, as `commit_file_progress`
  // would store it. A writer that flushes on another thread takes it before
  // the flush starts, so that it names only bytes the flush covers.
  // Throws: Error with `UntrackedFile` for an untracked file.
  virtual uint64_t file_progress(const std::filesystem::path& relative_path) = 0;

  // Makes `position` (a length `file_progress` gave) the file's durable
  // position. Throws as `commit_file_progress`.
  virtual void commit_file_position(const std::filesystem::path& relative_path, uint64_t position) = 0;
};

}  // namespace tessaron_journal
