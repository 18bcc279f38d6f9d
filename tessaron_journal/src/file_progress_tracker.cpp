/*
 * Gathers each file's size and written ranges, keyed by relative path, into a batch that the
 * journal later merges into its own trackers under its lock.
 */
#include "tessaron_journal/file_progress_tracker.hpp"

#include <fmt/format.h>

namespace tessaron_journal::journal {

std::string debug_string(const FileProgressTracker& tracker) {
  return fmt::format("FileProgressTracker {{ file_size: {}, inner: {} }}", tracker.file_size,
                     chunk_tracker::debug_string(tracker.inner));
}

void FileProgressTrackersTransaction::track_file(const std::filesystem::path& relative_path,
                                                 uint64_t file_size) {
  // Planners add files in path order: the end is the place to try first.
  trackers_.insert_or_assign(trackers_.end(), relative_path,
                             FileProgressTracker{file_size, chunk_tracker::ChunkTracker()});
}

// Serves a file already written up to `position`: with 4096, a chunk starting there extends the
// first range, while one starting at 4000 is refused. Tracking a path again replaces its earlier
// tracker.
void FileProgressTrackersTransaction::track_file_with_position(const std::filesystem::path& relative_path,
                                                               uint64_t file_size, uint64_t position) {
  trackers_.insert_or_assign(trackers_.end(), relative_path,
                             FileProgressTracker{file_size, chunk_tracker::ChunkTracker::with_offset(position)});
}

}  // namespace tessaron_journal::journal
