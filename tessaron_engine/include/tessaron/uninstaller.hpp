// The uninstaller: removes an installed application branch from its install
// directory D, keeping what the build marks as user data.
//
// Before it removes anything it records in the branch's record
// ("application_info.json") that the uninstall has begun: the state becomes
// the transition of stage `Uninstalling`, 0 of 1, saved as every state is
// (replaced atomically). A process killed half-way through then leaves a
// record that loads as not complete, and the host can uninstall again, which
// finishes the removal, or repair. A record that cannot be read is left as it
// is (it does not load as complete either); one that cannot be saved is only
// warned about: refusing to uninstall would strand a user who uninstalls to
// free a full disk.
//
// What it removes, in order:
//   - inside "content", each file the installed "MANIFEST" lists that matches
//     none of its user-data patterns, one by one; then each file that the
//     move of a stopped patch may have placed there (the journal tells which,
//     prior_patch.hpp; never one the move did not reach, nor any when the
//     journal's patch is of another application, or of another branch than
//     the one the record names) and that matches none of those patterns; without "MANIFEST" (a first install stopped
//     during its move) only the latter, all of them. The whole of "content",
//     user data included, when the build has patching disabled; nothing
//     inside "content" when "MANIFEST" is there but cannot be read, or a
//     user-data pattern is not a valid glob;
//   - the patch journal's contents ("journal.sqlite" is opened and cleared,
//     then closed again): only now, so that an uninstall killed before this
//     still finds what a stopped patch had moved in;
//   - "downloading" with everything in it;
//   - "icon.ico", "MANIFEST", "journal.sqlite", the plan record
//     (".tessaron-plan" and its ".tessaron-plan.new"), the content witness
//     (".tessaron-content-changed") and "application_info.json", then what
//     the engine may have left beside them: the journal's "-wal", "-shm" and
//     "-journal" files and the temporary files of an interrupted atomic
//     replace of "MANIFEST", "application_info.json", "saves_owner.json" or
//     the witness ("." + name + ".tmp-<pid>-<n>");
//   - every directory below D, and D itself, that is empty by then.
// Files inside "content" that the manifest does not list (saved games, logs,
// anything the application made) and user-data files stay, and so do the
// directories that hold them. ".lock" is not touched: the uninstall thread
// holds the lock, and releasing it deletes the file.
//
// Containment: the manifest names the files to delete, so no entry may reach
// outside D. An entry whose path is unsafe (empty, absolute, with a ".."
// component, holding a NUL), or whose way from D passes through a symbolic
// link, is skipped with a warning. Every manifest entry is removed as a file
// (unlinkat, never recursively): an entry that names a directory only gives a
// warning. Directories are walked without following symbolic links.
//
// Failures: the uninstall fails, and leaves the record ("uninstalling") for
// a rerun, when something of the build stays on disk:
//   - a patch journal that cannot be opened or read for another reason than
//     damage (a full disk, a permission, a directory at its name). It may be
//     the only record of files a stopped move placed in "content", so it is
//     kept, and with it "MANIFEST", the content witness and the record; the
//     build's listed files and "downloading" are removed first (an uninstall
//     often frees a full disk), then the journal's failure is thrown;
//   - a file of the build in "content" that is there and cannot be removed
//     (EIO, EACCES, ...): every other file is still tried, then the first
//     such failure is thrown, annotated "tessaron::uninstaller:remove" with
//     the file's path, before the journal, "downloading", "MANIFEST" and the
//     record are touched;
//   - "downloading" that cannot be removed (thrown before "MANIFEST" and the
//     record go), or "icon.ico", "MANIFEST", "journal.sqlite", the plan
//     record or the content witness that cannot be removed (thrown before
//     the record goes), or the record itself.
// Run again, the uninstall finishes. What is not there already (a file the
// user deleted) is no failure: it is logged, as are the entries that are not
// the build's to remove (a directory where a file is listed, a path through
// a symbolic link). The engine's leftovers (SQLite's side files, temporary
// files) and emptied directories only give warnings. A directory that fails
// the opening checks (missing, a file-system root, no
// "application_info.json") is taken as already uninstalled and nothing is
// removed.
//
// Thread rule: keeps no state; runs on the uninstall thread while it holds
// the application lock of D, so nothing else of the engine writes there.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"

namespace tessaron::uninstaller {

// Removes the installed build in `install_directory` as described above.
// `application_id` names the application in log lines, and tells a journal
// of this install from one of another. Returns normally when the build is
// gone; throws the failures above: the journal's (journal.hpp), or the
// path-annotated I/O failure of a removal.
void uninstall(std::string_view application_id, const absolute_path::AbsolutePath& install_directory);

// The step an observer of `uninstall` is told of: the record says that the
// uninstall has begun and nothing is removed yet.
inline constexpr std::string_view kStepRemoving = "removing";
using StepObserver = std::function<void(std::string_view step)>;

// `uninstall`, telling `observer` (when callable) of each step as it is
// reached, on the calling thread. An exception of `observer` passes through.
// Files are removed through `fs` (the system's by default); the trees of
// "downloading" and of a build with patching disabled are removed directly.
void uninstall(std::string_view application_id, const absolute_path::AbsolutePath& install_directory,
               const StepObserver& observer,
               const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system());

// True when `dir` can be read and holds no entry; false when it cannot be read
// (missing, not a directory, no permission) or holds anything.
bool is_empty_dir(const std::filesystem::path& dir);

// Removes `dir` when it is empty (rmdir); otherwise, or on any failure, logs at
// warning level "Failed to remove dir. path=<path, quoted> error=<the system
// error, debug form>".
void try_remove_dir(const std::filesystem::path& dir);

}  // namespace tessaron::uninstaller
