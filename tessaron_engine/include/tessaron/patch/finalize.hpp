// The finalizing steps of a patch: the rebuilt files moved from "downloading"
// into "content", the obsolete files of the installed build removed, and the
// progress of both.
//
// Moving: each rebuilt file is renamed over its place in "content" (its
// parent directories made first) and made executable (mode 755). A source
// that is gone was moved by an earlier, interrupted run; its destination must
// then exist. The renames are atomic one by one; once all are done, the
// directories that received them are flushed, and so is the parent of every
// directory the step made (the new directory is an entry there), so that a
// journal recording the moves as done never outlives the moves themselves.
//
// A build in which a file becomes a directory, or a directory a file, puts an
// entry of the installed build in the way of a move. Such an entry is
// removed first, but only when the installed build lists it as obsolete (it
// is among the paths to remove, which never hold user data): a file standing
// where the new file's parent directory must be, or a directory standing
// where the new file must be, of which every file is obsolete (its emptied
// directories go with it). Anything else in the way (user data, files the
// build never listed) stops the patch with a failure that names it, and
// nothing of it is touched.
//
// Removing: each obsolete path that is still a file (or a symbolic link) is
// deleted; one that is gone, or that is a directory now (the new build made
// it one), is left alone. Empty directories are not removed. Nothing is ever
// removed through a symbolic link: a path that passes through one (in place
// of "content" or of a directory on the way) is skipped with a warning, as
// the uninstaller does; this holds for the entries a move clears too.
//
// Links: nothing in "downloading" is reached through a symbolic link (a link
// there is no rebuilt file and counts as missing). Moves into "content" go
// where the user's own links there lead: the user chose that place.
//
// Every path is joined onto its directory through `checked_join`, so no
// rename or delete can leave the install directory.
//
// Thread rule: runs on the operation thread, which holds the application
// lock; `move_files` reads ahead on a few worker threads of its own and
// flushes the directories on them, all joined before it returns; its renames,
// progress and observer calls stay on the operation thread. Nothing here tests
// the interrupt: once moving has begun, finishing is the safe way.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/fd.hpp"
#include "fs/file_system.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron_journal/model.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::patcher {

// Told the name of each step of a patch as it completes ("moved_file" after
// each move, "removed_file" after each removal, ...; driver.hpp lists
// them). Tests stop a patch at a chosen point through it; the engine gives
// none.
using StepObserver = std::function<void(std::string_view step)>;

// The progress of the finalizing steps: disk, network and reader counters 0,
// `total` = moves + removals + 5, `progress` from 1 up by one per finished
// step, in stage Finalizing.
// A rename over a file frees the old file's blocks before it returns: for
// a file of hundreds of MB that took 250 ms here (more with online discard),
// on the thread that moves, once per large file an update rewrites. Held
// open, the old file outlives the rename, which then returns at once, and its
// blocks are freed when the descriptor closes: on a thread of its own when
// the holder goes, which the patch driver keeps until the patch is done, so
// that the freeing does not slow the steps after the move either. Nothing
// else notices: the name is the new file's from the rename on, and only the
// freed space comes a moment later.
//
// Thread rule: one thread (the operation's).
class ReplacedFiles {
 public:
  // Files below this are freed quickly enough by the rename itself.
  static constexpr std::uint64_t kHoldFromBytes = std::uint64_t{16} << 20;

  // A descriptor of the regular file at `path` when it is at least
  // kHoldFromBytes long; nothing otherwise (also when it cannot be opened:
  // the rename then frees it as before).
  static tessaron_fs::Fd hold(const absolute_path::AbsolutePath& path) noexcept;

  ReplacedFiles() = default;
  ReplacedFiles(const ReplacedFiles&) = delete;
  ReplacedFiles& operator=(const ReplacedFiles&) = delete;
  // Lets the held files go on a thread of its own (here when none starts).
  ~ReplacedFiles();

  void add(tessaron_fs::Fd fd);

 private:
  std::vector<tessaron_fs::Fd> held_;
};

class FinalizingProgress {
 public:
  // Starts at 1 and sends it (forced).
  FinalizingProgress(app_sender::AppSender& app_sender, std::uint64_t moves, std::uint64_t removals);
  // One step done; a throttled transition.
  void advance();
  // One step done; a forced transition.
  void advance_forced();
  const Progress& progress() const noexcept { return progress_; }

 private:
  app_sender::AppSender& app_sender_;
  Progress progress_;
};

// Moves every record's file from `downloading_dir` to `content_dir`, in
// order, making each destination executable, then flushes the destination
// directories and the parent of every directory made. The parent directories
// are made first; the status checks and the mode change of each file run
// ahead of its rename on workers (at most 64 files ahead); the renames are
// made one by one in order, so a run stopped at any point leaves a leading
// run of the records moved. `obsolete_paths` are the installed build's paths
// to remove: the only entries that may be removed to clear the way for a
// move.
// Throws: a path-annotated failure ("tessaron::patch::patcher:338" creating a
// parent directory; ":343" the destination, wrapped in ":344" the source, for
// a rename or an entry in its way that may not be removed; ":366" removing an
// entry in the way; ":352" flushing a directory); the plain OS failure of
// making a destination executable (not found when source and destination are
// both missing); the checked join's refusal. Moves done before a failure stay
// done.
void move_files(const std::vector<plan::MoveRecord>& records, const absolute_path::AbsolutePath& downloading_dir,
                const absolute_path::AbsolutePath& content_dir, const std::vector<std::string>& obsolete_paths,
                FinalizingProgress& progress, const tessaron_fs::FileSystem& fs, const StepObserver& observer = {});
// How a move tells the journal what it is about to place, so that what a
// stopped move may have placed stays known whatever happens to "downloading"
// afterwards (prior_patch.hpp). `mark` is told the relative paths of the next
// records before any of them is renamed, in order, in batches of up to
// `kMoveMarkBatch` (one transaction each instead of one per file). A batch
// marks files ahead of their renames, so a stopped move leaves a few files
// marked that it never reached; that must never make a file of the user's
// count as placed: a record whose place in "content" is taken by something
// the installed build does not list (`installed_lists` false) is marked
// alone, right before its own rename.
struct MoveMarks {
  std::function<void(const std::vector<std::string>& relative_paths)> mark;
  std::function<bool(const std::string& relative_path)> installed_lists;
};
inline constexpr std::size_t kMoveMarkBatch = 32;

// The same, handing the large files the moves replace to `replaced`, and
// telling `marks` (when its `mark` is callable) of the records before their
// renames; a failure of `mark` stops the moves before its batch.
void move_files(const std::vector<plan::MoveRecord>& records, const absolute_path::AbsolutePath& downloading_dir,
                const absolute_path::AbsolutePath& content_dir, const std::vector<std::string>& obsolete_paths,
                FinalizingProgress& progress, const tessaron_fs::FileSystem& fs, const StepObserver& observer,
                ReplacedFiles& replaced, const MoveMarks& marks = {});

// Deletes every path of `paths` under `content_dir` that is still a file,
// skipping (with a warning) those behind a symbolic link.
// Throws: the path-annotated failure ("tessaron::patch::patcher:366") of a
// deletion; the checked join's refusal. Deletions done before a
// failure stay done.
void remove_files(const std::vector<std::string>& paths, const absolute_path::AbsolutePath& content_dir,
                  FinalizingProgress& progress, const tessaron_fs::FileSystem& fs, const StepObserver& observer = {});

// For a patch whose transfer is done and whose moves are not: why the disk
// no longer matches what the journal says, or none when it does. The files
// to move are the `intents` that `files` holds, in journal order (the order
// the moves run in). An interrupted move leaves a run of moved files (source
// gone, destination present) followed by unmoved ones (source present at
// full size). Anything else (a source missing after an unmoved one, a source
// of the wrong size, a file neither in "downloading" nor in "content", a
// symbolic link in "downloading" in place of a file or of a directory on its
// way) means the rebuilt files were changed from outside: moving them would
// install missing or wrong bytes under the new build's name.
// `moves_marked`: the journal marks files committed before their moves
// (MoveMarks), so an uncommitted file missing from "downloading" was never
// moved: it is missing, whatever "content" holds at its place. Without marks
// (a journal of an earlier version) committed files are taken as moved, and
// a missing uncommitted one as moved when "content" holds a file of its new
// length there.
// Throws: the failure of a status other than not-found; the checked join's
// refusal.
std::optional<std::string> find_move_mismatch(const std::vector<tessaron_journal::model::FileIntent>& intents,
                                              const std::map<std::string, manifest::File>& files,
                                              const absolute_path::AbsolutePath& downloading_dir,
                                              const absolute_path::AbsolutePath& content_dir,
                                              const tessaron_fs::FileSystem& fs, bool moves_marked = false);

}  // namespace tessaron::patch::patcher
