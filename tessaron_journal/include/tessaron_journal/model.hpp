// Records stored in and read from the patch journal ("journal.sqlite"), and
// the names of the patch steps recorded as checkpoints.
//
// Plain values: no locks, no I/O; copy and compare freely from any thread.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace tessaron_journal::model {

// The schema version a journal file carries in its journal_version table.
struct JournalVersion {
  std::string version;

  bool operator==(const JournalVersion&) const = default;
};

// One file that the current patch rebuilds. `position` is the number of bytes
// from offset 0 that were written without a gap when the writer last
// committed progress for the file. `committed`: the move of the rebuilt file
// into place may have happened. The move sets it for a batch of files before
// it renames them (so a stopped move leaves it on every file it moved, and on
// at most a batch of files it had not reached yet), and on every file once
// the move is done. `FileIntent{path}` is a file of which nothing is written
// and whose move has not begun.
struct FileIntent {
  std::string relative_path;
  bool committed = false;
  int64_t position = 0;

  bool operator==(const FileIntent&) const = default;
};

// The patch a journal belongs to: which build of which application branch,
// assembled from which manifests. Two intents are equal when all four fields
// are; the ids are a set, so their order and repetitions never matter.
struct PatchIntent {
  std::string application_id;
  std::string branch_id;
  std::string build_id;
  std::set<std::string> manifest_ids;

  bool operator==(const PatchIntent&) const = default;
};

// Debug forms for log lines, e.g.
//   PatchIntent { application_id: "1", branch_id: "2", build_id: "3", manifest_ids: {"7", "8"} }
std::string debug_string(const JournalVersion& version);
std::string debug_string(const FileIntent& intent);
std::string debug_string(const PatchIntent& intent);

// Names of the completed steps of a patch, recorded once each.
namespace checkpoint_types {
inline constexpr std::string_view CHECKPOINT_TYPE_PLANNED_PATCH = "planned_patch";
inline constexpr std::string_view CHECKPOINT_TYPE_DISK_PREPARED = "disk_prepared";
inline constexpr std::string_view CHECKPOINT_TYPE_DOWNLOADED = "downloaded";
inline constexpr std::string_view CHECKPOINT_TYPE_MOVED_FILES = "moved_files";
inline constexpr std::string_view CHECKPOINT_TYPE_REMOVED_FILES = "removed_files";
// Recorded with a new plan, in the same transaction as its file intents: one
// of the two says whether the plan took over files of an earlier patch that
// it may not trust (files of another build that an interrupted move may have
// left in "content" under the installed "MANIFEST"; their paths are among
// the plan's file intents). A plan that records neither (a journal of an
// earlier version) may have.
inline constexpr std::string_view CHECKPOINT_TYPE_INHERITS_FILES = "inherits_files";
inline constexpr std::string_view CHECKPOINT_TYPE_INHERITS_NOTHING = "inherits_nothing";
}  // namespace checkpoint_types

}  // namespace tessaron_journal::model
