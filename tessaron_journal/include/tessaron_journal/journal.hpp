// The patch journal: the record of one patch in progress, kept in the
// install directory's "journal.sqlite" so that a patch stopped at any point
// (pause, exit, crash, power loss) resumes where it was without fetching
// again what is already written, and without trusting bytes that were not.
//
// It holds the patch intent (which build the journal belongs to), the
// checkpoints (completed steps), the file intents (every file being rebuilt,
// whether it is moved into place, and its contiguous written length) and, in
// memory only, one range tracker per file that turns the writer's individual
// writes into that contiguous length.
//
// Ownership: `Journal` is a cheap handle. Copies share one state (the SQLite
// connection and the tracker map) that lives until the last copy goes.
//
// Thread rule: any thread may use its own copy. Every operation takes the one
// lock of the state for its whole work and releases it before returning; no
// operation holds it while calling another. A crash (an exception other than
// `Error`) inside an operation leaves the state unusable: every later
// operation ends its thread with a panic "[tessaron_journal] lock acquisition
// failed".
//
// Failures: SQLite's own failures are thrown as Error(SqliteFailure), not as
// a TessaronError; a multi-statement write that fails is rolled back whole.
// A damaged journal is the exception (damaged_journal.hpp): an operation that
// reads rows the journal never writes, or any operation on a file SQLite
// reports as corrupt, wipes the journal (an empty latest-version journal
// takes its place on this same state; the trackers stay) and throws
// Error(DamagedJournal) whose cause is that failure. Should the wipe itself
// fail, every later operation throws the same DamagedJournal error without
// touching the file.
//
// Durability: a write outside a transaction commits on its own. With
// write-ahead logging and synchronous NORMAL a commit survives a crash of the
// process, not necessarily a power loss. The log is folded into the database
// file only by `log_file_intents`, `wal_checkpoint`, the scope guard, and
// SQLite when the connection closes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron_journal/file_journal.hpp"
#include "tessaron_journal/file_progress_tracker.hpp"
#include "tessaron_journal/model.hpp"

namespace tessaron_journal::journal {

// The journal's file name inside an install directory.
inline constexpr std::string_view DB_FILE = "journal.sqlite";

class WalCheckpointScopeGuard;

class Journal final : public FileJournal {
 public:
  // `install_directory`/"journal.sqlite".
  static absolute_path::AbsolutePath path(const absolute_path::AbsolutePath& install_directory);
  // Whether anything stands at that name (a symbolic link counts, dangling
  // or not: it is not followed).
  static bool exists(const absolute_path::AbsolutePath& install_directory);

  // Opens the directory's journal, creating, upgrading or wiping and
  // recreating it as needed (a file at the latest version whose tables are
  // not the latest ones, or that SQLite's quick check finds damaged, is wiped
  // too), with an empty tracker map. A journal that cannot be read because
  // of the machine (an I/O error, a full disk, a permission, a lock held
  // elsewhere), or anything but a regular file at its name, is kept as it is.
  // Nothing is opened through a symbolic link: a link (dangling or not) at
  // "journal.sqlite" or at one of its side files ("-wal", "-shm",
  // "-journal") fails the opening before anything is opened or created, and
  // stays where it is.
  // Throws: Error(TessaronError) naming the file,
  // "[tessaron_journal::journal] <dir>/journal.sqlite: <cause>" inside:
  // DiskFull (2080) or IoPermissionError (2064) when the disk is full or a
  // permission is missing, DiskNotUsable (2021) when the disk failed (an I/O
  // error), FileNotFound (2081) for a directory that is not there,
  // DiskPreparationFailed (2054) for anything else; the file system's or
  // SQLite's failure is the innermost cause. For a link, 2054 naming the
  // link itself: "[tessaron_journal::journal] <link>: a symbolic link to
  // "<target>" stands where a file of the patch journal goes; it is neither
  // followed nor removed".
  explicit Journal(const absolute_path::AbsolutePath& install_directory);

  // Another handle on the same state (also what copying does).
  Journal clone() const { return *this; }
  Journal(const Journal&) = default;
  Journal& operator=(const Journal&) = default;
  Journal(Journal&&) noexcept = default;
  Journal& operator=(Journal&&) noexcept = default;
  ~Journal() override = default;

  // Inserts one file intent per path (committed 0, position 0) in one
  // transaction, then checkpoints the write-ahead log.
  // Throws: SQLite's Error; when a path is repeated or already recorded
  // nothing is inserted and no checkpoint runs.
  void log_file_intents(std::vector<std::string> relative_paths);

  // Replaces everything the journal holds (file intents, patch intent,
  // checkpoints) by a new plan in one transaction: `intent` (none: no intent
  // is stored), one file intent per path (committed 0, position 0) and the
  // checkpoints `checkpoints`; then checkpoints the write-ahead log. A crash
  // leaves either the journal as it was or the new plan whole, never a mix
  // or an empty journal in between. The tracker map is not touched.
  // Throws: SQLite's Error; when a path is repeated nothing changes.
  void start_plan(const std::optional<model::PatchIntent>& intent, const std::vector<std::string>& relative_paths,
                  const std::vector<std::string_view>& checkpoints);

  // Every file intent, in the order the table yields them.
  // Throws: Error(DamagedJournal), the journal wiped, for a row that holds a
  // value of the wrong type, a committed flag other than 0 or 1, a negative
  // position, or a relative path that `tessaron_base::path_components::
  // unsafe_file_path_reason` (the manifest's rule) refuses; SQLite's Error
  // for anything else.
  std::vector<model::FileIntent> get_file_intents();

  // Marks every file intent committed.
  void commit_files();
  // Marks the file intents of `relative_paths` committed, in one transaction
  // (a path without an intent changes nothing).
  void commit_files(const std::vector<std::string>& relative_paths);

  // Moves every tracker of `batch` into the tracker map, replacing the
  // tracker of a path already there; other paths keep theirs. No database
  // work; never throws.
  void commit_file_progress_trackers_transaction(FileProgressTrackersTransaction batch);

  // Records the checkpoint `name` once; recording it again is no failure.
  void log_checkpoint(std::string_view name);
  // The recorded checkpoint names. Throws: Error(DamagedJournal), the journal
  // wiped, for a name that is not text; SQLite's Error for anything else.
  std::set<std::string> get_checkpoints();
  // Whether `name` is recorded.
  bool has_checkpoint(std::string_view name);

  // Deletes every file intent, the patch intent and every checkpoint, in one
  // transaction. The tracker map is not touched.
  void clear();
  // Deletes every file intent and the patch intent in one transaction. The
  // tracker map is not touched.
  void clear_intents();
  // Deletes every checkpoint.
  void clear_checkpoints();

  // Folds the write-ahead log into the database file (a passive checkpoint).
  void wal_checkpoint();

  // A guard that checkpoints this journal when it goes.
  WalCheckpointScopeGuard get_wal_checkpoint_scopeguard() const;

  // The stored patch intent (the first row), or none. Throws:
  // Error(DamagedJournal), the journal wiped, for a column that is not text;
  // SQLite's Error for anything else.
  std::optional<model::PatchIntent> get_patch_intent();
  // Replaces whatever intent was stored by `intent`, in one transaction.
  void set_patch_intent(const model::PatchIntent& intent);

  // FileJournal. `track_file_write` touches only memory; a refused range
  // leaves the tracker unchanged. `commit_file_progress` stores the file's
  // contiguous written length in its file intent; a tracked path without a
  // file intent row changes nothing and succeeds.
  // Throws: Error(TessaronError UntrackedFile) for a path without tracker;
  // Error(ChunkTrackerError) for a refused range; SQLite's Error.
  bool track_file_write(const std::filesystem::path& relative_path, uint64_t offset,
                        uint64_t length) override;
  void commit_file_progress(const std::filesystem::path& relative_path) override;
  uint64_t file_progress(const std::filesystem::path& relative_path) override;
  void commit_file_position(const std::filesystem::path& relative_path, uint64_t position) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tessaron_journal::journal
