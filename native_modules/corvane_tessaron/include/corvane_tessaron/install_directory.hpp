// The install directory of a newly targeted application branch: a directory
// named after the application, one level below the install path the host
// chose, where the start-up scan finds its record again.
//
// Directory name:
//   1. the application name, cleaned: every byte other than an ASCII letter,
//      an ASCII digit, "_", " " or "-" is removed (so every non-ASCII
//      character, every path separator and every dot goes), and the spaces
//      at its ends are trimmed;
//   2. a name empty after that (made only of removed characters and spaces)
//      falls back to the application identifier, cleaned and trimmed alike;
//      when that is empty too there is no name, and no directory;
//   3. when the application and branch identifiers differ, " - " and the
//      branch identifier, cleaned and trimmed alike, are appended (nothing
//      when that is empty);
//   4. the name must fit in one path component, 255 bytes (NAME_MAX): a
//      longer name is cut at its end, in whole characters, so that the
//      branch suffix stays whole (only a suffix longer than the whole name is
//      cut itself), and a numbered candidate (below) cuts it further to keep
//      room for its " (N)". What a cut leaves is trimmed again: a directory
//      name never begins or ends with a space.
//   "My Game: Deluxe!", ids 100/100 -> "My Game Deluxe"
//   "My Game: Deluxe!", ids 100/200 -> "My Game Deluxe - 200"
//   "???", ids 100/100              -> "100"
//   "  ?? ", ids 100/200            -> "100 - 200"
//   300 x "a", ids 100/200          -> 249 x "a" + " - 200"
// The install directory is the install path joined with that name as one
// component, as text; the path is not checked here (`claim_install_directory`
// refuses a relative one).
//
// A new record never shares a directory: `new_install_directory` passes over
// a directory another record of the engine has (loaded, or made by an
// earlier request) and one that the disk says a new record may not take
// (`may_take_directory`), appending " (2)", " (3)", ... to the name until
// one is free:
//   "Space Game!" after "Space Game" -> "Space Game (2)"
// A directory that holds only what an uninstall leaves ("content" with the
// user's saves, a stale ".lock", and "saves_owner.json" naming whose saves
// they are) is free for the application whose saves they are, so that a
// reinstall finds them, and taken for every other one, so that no other game
// installs beside them. (A leftover without "saves_owner.json", from an
// engine that wrote none, is free for every application, as it always was.)
//
// Claiming (`claim_install_directory`): another engine on the same install
// path (another host, or a second engine in this one) chooses at the same
// time and knows nothing of this engine's records, so the choice is made
// visible on disk at once, and two engines can never both take one directory:
//   1. the install path is made (with its parents) when missing;
//   2. a candidate is created with mkdir of its last component alone: an
//      existing one is looked at first (`may_take_directory`) and passed over
//      unless free, without touching it;
//   3. the candidate's lock (".lock", application_lock.hpp) is taken; a lock
//      held elsewhere means another engine works or claims there: passed over;
//   4. under the lock `may_take_directory` is asked again, since another
//      engine may have claimed it since step 2;
//   5. still under the lock, the new record is saved there, unless the
//      directory holds this branch's record already. From then on every other
//      engine finds a record of another branch there and passes it over.
// When the disk refuses the claim itself (the install path cannot be made or
// written), the candidate is chosen as `new_install_directory` chooses, and
// the operation that later runs there reports the disk's refusal; its own
// check (`check_directory_owner`, under the lock) still keeps it out of
// another branch's directory.
//
// Thread rule: the naming functions are pure; the others read (the claim:
// and write) the disk and share no state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "tessaron/application_info.hpp"

namespace corvane_tessaron::application_manager {

// The most bytes one path component may hold (NAME_MAX).
inline constexpr std::size_t kMaxNameBytes = 255;

// The filter of step 1: `text` without the bytes it removes (not trimmed).
std::string clean_name(std::string_view text);

// Throws: tessaron_error::Error of kind ApplicationInfoSaveFailed naming
// `install_path` when it holds a NUL character, which the system calls would
// cut the path at.
void check_install_path(std::string_view install_path);

// The install path of a new record must be absolute: a relative one would be
// resolved against whatever the host's working directory is, and no record
// could be saved with it.
// Throws: tessaron_error::Error of kind ApplicationInfoSaveFailed naming
// `install_path` when it is empty or relative:
//   Application info save failed. inner=install_path is not absolute: "games"
void check_new_install_path(std::string_view install_path);

// Steps 1 to 4, the name at most `max_bytes` long. Empty when no name can be
// made.
// Requires: `max_bytes` > 0.
std::string install_directory_name(std::string_view application_name, std::string_view application_id,
                                   std::string_view branch_id, std::size_t max_bytes = kMaxNameBytes);

// `install_path` joined with the directory name.
// Throws: tessaron_error::Error of kind ApplicationInfoSaveFailed naming the
// application name and identifier when no name can be made; nothing else.
std::string install_directory(std::string_view install_path, std::string_view application_name,
                              std::string_view application_id, std::string_view branch_id);

// Whether the disk lets a new record of the branch take `dir`:
//   - nothing is there (ENOENT, or ENOTDIR for a missing parent): yes;
//   - a directory holding this branch's own record (an
//     "application_info.json" that reads with both identifiers): yes;
//   - a directory holding nothing but a "content" directory (whatever is in
//     it), a ".lock" file and a "saves_owner.json" file, or nothing at all:
//     yes, it is what an uninstall leaves behind, unless "saves_owner.json"
//     names another application or cannot be read (the saves are another
//     game's);
//   - anything else (a file, a symbolic link, a directory holding anything
//     else, or one that cannot be listed; a record of another branch, or one
//     that cannot be read): no.
// A relative `dir` is not looked at (yes): nothing is ever installed there.
// Throws: tessaron_error::Error, the I/O failure annotated
// "[corvane_tessaron::install_directory] <dir>: <cause>", when the status of
// `dir` cannot be read for another reason than absence.
bool may_take_directory(const std::filesystem::path& dir, std::string_view application_id,
                        std::string_view branch_id);

// Whether two install paths name one directory: the same text, or two
// absolute paths equal component-wise once links and ".." of their existing
// parts are resolved. A relative path equals only its own text.
bool same_directory(const std::string& a, const std::string& b);

// The install directory of a new record of the branch: `install_directory`'s,
// or the first of that name followed by " (2)", " (3)", ... (the name cut so
// that it still fits, step 4) that no other record has (`claimed`) and that
// `may_take_directory` lets it take.
// Throws: as `install_directory`, and as `may_take_directory`.
std::string new_install_directory(std::string_view install_path, std::string_view application_name,
                                  std::string_view application_id, std::string_view branch_id,
                                  const std::function<bool(const std::string& dir)>& claimed);

// Claims the install directory of the new record `record` (its identifiers,
// name, icon and target set; its `install_path` ignored) below
// `install_path`, as described at the top of this file, passing over the
// candidates for which `claimed` holds. Returns the directory; on return its
// record file is a record of the branch (`record` with `install_path` set to
// the directory, unless the branch's own record was there already), except
// when the disk refused the claim.
// Throws: as `install_directory` and `may_take_directory`; the failure of
// saving the record (a directory this call made is removed again). Nothing is
// claimed then.
std::string claim_install_directory(std::string_view install_path, const tessaron::application_info::ApplicationInfo& record,
                                    const std::function<bool(const std::string& dir)>& claimed);

}  // namespace corvane_tessaron::application_manager
