// "saves_owner.json": whose saves an uninstall left behind in an install
// directory.
//
// An uninstall keeps what the user made inside "content" (saved games, logs,
// user-data files) and removes the branch's record, so the folder it leaves
// holds no record to say whose those files are. Without one, a different
// application whose name cleans to the same folder name would take the
// folder as free, and install beside (and over) another game's saves. The
// uninstall operation therefore leaves this small file beside "content",
// naming the application; a new record of another application passes such a
// folder over, while the same application reinstalling finds its saves again.
//
// File format: one JSON object, pretty-printed with a two-space indent:
//
//   key               JSON value   key absent
//   "application_id"  string       fails
//
// Unknown keys are skipped (a later engine may add some). The file is
// replaced atomically, like "application_info.json".
//
// Lifecycle: written (or rewritten) by `leave_saves_owner` while "content"
// exists, removed by it once "content" is gone; a record saved in the
// directory again makes it moot (the record says whose the directory is), and
// the next uninstall rewrites or removes it. A folder left by an engine that
// wrote no such file holds none: it is free for every application, as it
// always was.
//
// Thread rule: no state; the uninstall operation calls `leave_saves_owner`
// while it holds the directory's lock; `saves_owner` only reads.
#pragma once

#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "tessaron_json/record.hpp"

namespace tessaron::saves_owner {

// The file's name inside an install directory.
inline constexpr std::string_view kSavesOwnerFileName = "saves_owner.json";

struct SavesOwner {
  std::string application_id;

  friend bool operator==(const SavesOwner&, const SavesOwner&) = default;
};

// Whose saves `dir` holds, for a new record of `application_id`.
enum class Saves {
  // No "saves_owner.json" (or no `dir`): no application's that is known.
  Unmarked,
  // The file names `application_id`.
  TheApplications,
  // The file names another application, or cannot be read: not the
  // application's to install beside.
  Another,
};

// Reads `dir`/"saves_owner.json". Changes nothing on disk. Never throws but
// allocation failures.
Saves saves_owner(const absolute_path::AbsolutePath& dir, std::string_view application_id);

// Writes `dir`/"saves_owner.json" naming `application_id` when `dir` holds an
// entry "content" (of any kind: a link the user made counts), and removes the
// file when it does not (nothing left to own). Never fails: a file that cannot be written or removed is
// logged at warning level ("Failed to write the saves owner. path=... error=...",
// "Failed to remove file. path=... error=..."), since the uninstall it
// follows has done its work either way.
// Requires: the caller holds the lock of `dir`.
void leave_saves_owner(const absolute_path::AbsolutePath& dir, std::string_view application_id);

}  // namespace tessaron::saves_owner

template <>
struct tessaron_json::Record<tessaron::saves_owner::SavesOwner> {
  using T = tessaron::saves_owner::SavesOwner;
  static constexpr std::string_view name = "SavesOwner";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("application_id", &T::application_id));
};
