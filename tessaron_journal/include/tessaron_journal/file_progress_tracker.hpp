// In-memory progress of the files a patch rebuilds: one range tracker per
// file, with the file's size in the target build.
//
// The planner builds a `FileProgressTrackersTransaction` and hands it to the
// journal in one call (`Journal::commit_file_progress_trackers_transaction`).
//
// Thread rule: plain values; the journal keeps its trackers under its lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "tessaron_journal/chunk_tracker/chunk_tracker.hpp"

namespace tessaron_journal::journal {

struct FileProgressTracker {
  uint64_t file_size = 0;
  chunk_tracker::ChunkTracker inner;

  friend bool operator==(const FileProgressTracker&, const FileProgressTracker&) = default;
};

// "FileProgressTracker { file_size: 100, inner: ChunkTracker { inner: [...] } }".
std::string debug_string(const FileProgressTracker& tracker);

class FileProgressTrackersTransaction {
 public:
  using Map = std::map<std::filesystem::path, FileProgressTracker>;

  // An empty batch.
  FileProgressTrackersTransaction() = default;

  // A tracker for a file of which nothing is written yet. Replaces an
  // earlier tracker of the same path in this batch.
  void track_file(const std::filesystem::path& relative_path, uint64_t file_size);

  // A tracker whose first `position` bytes count as written (a file resumed
  // from its stored position). Same replacement rule.
  void track_file_with_position(const std::filesystem::path& relative_path, uint64_t file_size,
                                uint64_t position);

  const Map& trackers() const noexcept { return trackers_; }
  Map into_trackers() && { return std::move(trackers_); }

 private:
  Map trackers_;
};

}  // namespace tessaron_journal::journal
