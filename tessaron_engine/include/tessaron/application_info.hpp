// `ApplicationInfo`: the engine's record of one installed application branch,
// and its file "application_info.json" in the branch's install directory.
//
// The record is how the engine finds its installed applications again after a
// restart, and what the host shows of each of them: losing or tearing the file
// makes a game vanish from the user's library. So `save` replaces the file
// atomically (temporary file in the same directory, flushed, renamed over the
// old one): a failed save leaves the previous record loadable.
//
// File format: one JSON object, pretty-printed with a two-space indent (the
// same text as the record inside the host's state message, apart from that
// message's deeper indentation). Keys, always all sixteen, in this order:
//
//   key                   JSON value                      key absent
//   "application_id"      string                          fails
//   "name"                string                          ""
//   "icon_hash"           string or null                  none
//   "branch_id"           string                          fails
//   "build_id"            string or null                  none
//   "target_build_id"     string                          fails
//   "manifest_ids"        [string...] or null             none
//   "target_manifest_ids" [string...]                     fails
//   "install_path"        string                          fails
//   "installed_size"      u64 or null                     none
//   "launch_commands"     {platform: ExecutableCommand}   {}
//   "launch_options"      [LaunchOption...]               []
//   "storage"             Storage or null                 none
//   "state"               AppState (app_state.hpp)        fails
//   "repairing"           bool                            false
//   "should_patch"        bool                            true
//
// Reading: members in any order; unknown keys skipped; a known key twice
// fails; null only where the table says "or null"; the first absent required
// key in table order is the one reported. Values are taken as they stand: an
// empty or relative "install_path" reads, and only `save` and `delete_`
// refuse it. A platform given twice inside "launch_commands" is no error (the
// later entry wins). The file may also be one zstd frame of that text.
//
// Thread rule: a plain value that owns all its fields; copies are deep. The
// application manager's thread owns the records and alone saves and deletes
// them; every other holder works on its own copy. Nothing here takes a lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/app_state.hpp"
#include "tessaron/manifest/executable_command.hpp"
#include "tessaron/manifest/launch_option.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/manifest/storage.hpp"
#include "tessaron_journal/model.hpp"
#include "tessaron_json/record.hpp"

namespace tessaron_fs {
class FileSystem;
}  // namespace tessaron_fs

namespace tessaron::application_info {

// The record's file name inside an install directory.
inline constexpr std::string_view kApplicationInfoFileName = "application_info.json";

struct ApplicationInfo {
  std::string application_id;
  // The display name; the manager derives the install directory's name from it.
  std::string name;
  std::optional<std::string> icon_hash;
  std::string branch_id;
  // The build installed now; none until an install has completed.
  std::optional<std::string> build_id;
  // The build wanted.
  std::string target_build_id;
  // The manifests of the installed build.
  std::optional<std::vector<std::string>> manifest_ids;
  // The manifests of the wanted build, in the order given, repetitions kept.
  std::vector<std::string> target_manifest_ids;
  // The install directory, which holds this record's file. Must be absolute to
  // be saved or deleted.
  std::string install_path;
  // Kibibytes of the installed build.
  std::optional<std::uint64_t> installed_size;
  std::map<std::string, manifest::ExecutableCommand> launch_commands;
  std::vector<manifest::LaunchOption> launch_options;
  std::optional<manifest::Storage> storage;
  // A created record is `Complete`.
  AppState state;
  // The branch's current or last task is a repair.
  bool repairing = false;
  bool should_patch = manifest::default_true();

  // `dir` joined with "application_info.json". Never fails, touches no disk.
  static absolute_path::AbsolutePath path(const absolute_path::AbsolutePath& dir);

  // Reads the record of the install directory `dir`.
  // Throws `tessaron_error::Error` holding the JSON-file reader's failures:
  // the I/O failure annotated "[tessaron::util::json_utils:27] <path>:
  // <cause>", the zstd decoder's, the UTF-8 check's, or the JSON reader's
  // (missing/duplicate field, invalid type/value, unknown variant, with line
  // and column). Nothing changes on disk.
  static ApplicationInfo load(const absolute_path::AbsolutePath& dir);

  // Writes the record as pretty JSON to `install_path`/"application_info.json",
  // replacing the old file atomically. The directory is not created.
  // Throws `tessaron_error::Error` holding: `AbsolutePathError` of kind
  // `PathIsNotAbsolute` (carrying `install_path`) when `install_path` does not
  // begin with "/", before anything is touched; an `IoFailure` of kind
  // InvalidInput (no OS error number) naming `install_path` when it holds a
  // NUL character, before anything is touched; the JSON-file writer's error
  // annotated "tessaron::util::json_utils:53" with the file's path when it
  // cannot write. On any failure the previous file, if there was one, is left
  // as it was and no temporary file remains. The second form writes through
  // the file-system seam `fs`.
  void save() const;
  void save(const tessaron_fs::FileSystem& fs) const;

  // Removes `install_path`/"application_info.json"; the directory stays.
  // Throws `tessaron_error::Error` holding: `PathIsNotAbsolute` and the NUL
  // refusal as `save`, before anything is touched; a
  // `TextContext` "[tessaron::application_info:78] <path>: <cause>" around the
  // OS's `IoFailure` when the file cannot be removed (a missing file included).
  void delete_() const;

  // Back at rest: `state` becomes `Complete` and `repairing` false. Nothing
  // else changes and nothing is saved.
  void mark_complete() noexcept;

  bool is_complete() const noexcept { return state.is_complete(); }
  // A `Transition` held by a pause; false when complete.
  bool is_paused() const noexcept { return state.is_paused(); }
  // A `Transition` of stage `Uninstalling`: an uninstall has begun removing
  // the build and has not ended (or its process was killed), so files that
  // "MANIFEST" lists may be gone.
  bool is_uninstalling() const noexcept {
    const Transition* t = state.transition();
    return t != nullptr && t->stage == patch::Stage::Uninstalling;
  }

  // The intent of a patch to the target build: the ids copied, `build_id` from
  // `target_build_id`, `manifest_ids` the set of `target_manifest_ids` (order
  // and repetitions dropped, so lists that differ only in those give equal
  // intents). The record is not changed.
  tessaron_journal::model::PatchIntent get_patch_intent() const;

  // A deep copy, for handing the record to another holder.
  ApplicationInfo clone() const { return *this; }

  friend bool operator==(const ApplicationInfo&, const ApplicationInfo&) = default;
};

// Whose install directory `dir` is, as its record file says: an install
// directory belongs to the one branch whose record it holds, and an
// operation of another branch must not write into it.
enum class DirectoryOwner {
  // No "application_info.json" there (or no `dir` at all): nobody's yet.
  Nobody,
  // The file reads as a record of the branch.
  TheBranch,
  // The file is a record of another branch, or cannot be read as a record:
  // either way not the branch's to write into.
  Another,
};

// Reads `dir`/"application_info.json" to tell whose `dir` is. Changes nothing
// on disk. Never throws but allocation failures.
DirectoryOwner directory_owner(const absolute_path::AbsolutePath& dir, std::string_view application_id,
                               std::string_view branch_id);

// Why the branch may not write into `dir`: the text `check_directory_owner`
// refuses with, "the install directory \"/g/Game\" holds ...", or nothing
// when `dir` holds no record file or the branch's own. Changes nothing on
// disk. Never throws but allocation failures.
std::optional<std::string> directory_refusal(const absolute_path::AbsolutePath& dir, std::string_view application_id,
                                             std::string_view branch_id);

// Refuses to let the branch write into `dir` when `dir` holds the record of
// another branch, or a record file that cannot be read. Called by every
// operation once it holds the directory's lock, before it writes anything.
// Throws `tessaron_error::Error` of kind `ApplicationInfoSaveFailed` (2049)
// naming `dir` and what it holds:
//   Application info save failed. inner=the install directory "/g/Game"
//   holds the record of another application branch: application_id="7"
//   branch_id="7"
//   Application info save failed. inner=the install directory "/g/Game"
//   holds a record that cannot be read: <the reader's failure>
// Changes nothing on disk.
void check_directory_owner(const absolute_path::AbsolutePath& dir, std::string_view application_id,
                           std::string_view branch_id);

// True exactly when `dir` is a directory (links followed) holding an entry
// named "application_info.json" (any kind, links followed). A failure to look
// counts as false. A file whose content cannot be read still counts.
bool is_application_dir(const absolute_path::AbsolutePath& dir) noexcept;

// Text form for log lines: ApplicationInfo { application_id: "a", name: "",
// icon_hash: None, ..., state: Complete, repairing: false, should_patch: true }
std::string debug_string(const ApplicationInfo& info);

}  // namespace tessaron::application_info

template <>
struct tessaron_json::Record<tessaron::application_info::ApplicationInfo> {
  using T = tessaron::application_info::ApplicationInfo;
  static constexpr std::string_view name = "ApplicationInfo";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("application_id", &T::application_id),
      tessaron_json::defaulted("name", &T::name),
      tessaron_json::optional("icon_hash", &T::icon_hash),
      tessaron_json::required("branch_id", &T::branch_id),
      tessaron_json::optional("build_id", &T::build_id),
      tessaron_json::required("target_build_id", &T::target_build_id),
      tessaron_json::optional("manifest_ids", &T::manifest_ids),
      tessaron_json::required("target_manifest_ids", &T::target_manifest_ids),
      tessaron_json::required("install_path", &T::install_path),
      tessaron_json::optional("installed_size", &T::installed_size),
      tessaron_json::defaulted("launch_commands", &T::launch_commands),
      tessaron_json::defaulted("launch_options", &T::launch_options),
      tessaron_json::optional("storage", &T::storage),
      tessaron_json::required("state", &T::state),
      tessaron_json::defaulted("repairing", &T::repairing),
      tessaron_json::defaulted("should_patch", &T::should_patch));
};
