// Update: brings the installed build of one application branch to the target
// build named in its record.
//
// `update` reads what is installed (the install directory's "MANIFEST"; a
// file that is missing or cannot be read, decompressed or parsed counts as
// nothing installed), refuses a build that forbids patching, assembles the
// target manifest (update_manifest.hpp), stops when the installed manifest
// ids already equal the target's and no patch is in progress in the install
// directory (a journal with anything in it, or a plan record: "MANIFEST" is
// not to be trusted then, prior_patch.hpp), and otherwise hands the patch to
// the patch driver (update_driver.hpp). Before the driver touches anything, the target
// is checked for a path that it needs both as a file and as a directory, and
// for a user-data file of the installed build standing where the target needs
// a directory or a file (`check_file_directory_conflicts`): user data is never
// removed, so such a patch could only fail half-way, with part of the new
// build moved in and the old "MANIFEST" still in place. An obsolete file or
// directory of the installed build in the way is no conflict: the driver
// removes it when it moves the new file in. Then "content" itself is looked
// at (`check_content_before_patch`): a folder the user keeps where the target
// ships a file, or a file where it needs a directory, would stop the move just
// the same, so it is refused before the driver runs, naming the path.
//
// Events: nothing is sent before the installed manifest is found to allow
// patching; then one forced `Planning` transition, 0 of 1, the first event
// of every update that gets that far. The driver sends the rest.
//
// Thread rule: runs on the operation's thread, which owns the client, the
// sender and the application lock for the whole call.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/update_driver.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::patcher {

// The manifest installed in `install_dir` ("MANIFEST"), or none when it
// cannot be read (logged at debug level, "Failed to read local manifest.
// error=" and the failure's debug text). Never throws but std::bad_alloc.
std::optional<manifest::Manifest> read_local_manifest(const absolute_path::AbsolutePath& install_dir);

// Throws an `Error` holding an `IoFailure` of kind InvalidData, whose text
// names both paths, when a path is a file and a directory of `target` itself
// ("a" and "a/b"), or when a user-data file of `installed` (by the target's
// user-data patterns) is a file where `target` needs a directory, or lies
// below a path that `target` needs as a file. Throws the target's user-data
// pattern error. Reads nothing on disk; changes nothing.
void check_file_directory_conflicts(const manifest::Manifest& installed, const manifest::Manifest& target);

// Throws the failure of `check_file_directory_conflicts` (2084, an `IoFailure`
// of kind InvalidData whose text names the target's path and what is in the
// way) when "content" (`content_dir`) holds, where `target` needs a file or a
// directory, something that the patch could not clear and that would stop its
// move half-way:
//   - at the place of a target file: a directory that holds anything but
//     directories and files the patch may clear; or a directory reached
//     through a symbolic link (nothing is removed through a link); or a
//     symbolic link to a directory (a folder of the user's kept elsewhere:
//     the move would replace the link);
//   - at the place of a directory the target needs: anything that is neither
//     a directory nor a symbolic link to one (a file, a link to a file, a
//     dangling link) that the patch may not clear, or that lies behind a link;
//   - anywhere on the way of a target file ("content" itself, each directory
//     the target needs, the file's own place): a symbolic link that leads
//     into the install directory outside "content" (to "downloading",
//     "MANIFEST", the record, the journal), to the install directory itself
//     or to a folder that holds it (the install directory is `content_dir`'s
//     parent, taken both as named and as resolved). The patch would write the
//     build over the engine's own files, or remove it with "downloading";
//     the text names the link and where it leads:
//       the target build's file "up/MANIFEST" goes through the symbolic link
//       "up" in "content", which leads to "/g/Game", the install directory
//       itself; it is kept
//     A link that leads elsewhere (a folder kept on another drive, a place
//     inside "content") is no conflict by itself.
// The patch may clear what the target does not hold and is not user data by
// the target's patterns, when the installed build lists it (`installed`: the
// move removes such an obsolete entry in its way) or `left_by_prior` names it
// (the files of an interrupted patch, which the driver removes before it
// plans, prior_patch.hpp). With `installed` null no patch runs (a repair of an
// install that is up to date): nothing is cleared, and an empty directory
// at a file's place is refused too.
// User-data files of the target are not looked at: one that exists is never
// written. Unsafe paths are refused as the checked join refuses them.
// Cost: nothing when `content_dir` does not exist; otherwise one lstat per
// target directory and per target file at most (none below a directory that
// is missing), a stat, a readlink and a resolution more for each symbolic
// link met (each once: a link on the way of many files is looked at as a
// directory of the target), and a walk of a directory in the way up to its
// first entry that may not be cleared. `left_by_prior` is
// called at most once, and only when an entry in the way is not the
// installed build's.
// Throws: the failure above; the target's user-data pattern error; the
// checked join's refusal; the path-annotated failure
// ("tessaron::patch::patcher:95") of a status that fails other than with
// not-found. Changes nothing.
void check_content_in_the_way(const manifest::Manifest* installed, const manifest::Manifest& target,
                              const absolute_path::AbsolutePath& content_dir,
                              const std::function<std::set<std::string>()>& left_by_prior = {});

// `check_content_in_the_way` for a patch of `installed` to `target` in
// `install_dir`, with the files that an interrupted patch there may have left
// in "content" (when its move may have begun, or it inherited such files:
// the paths of its file intents in the journal).
// Throws: as `check_content_in_the_way`; the journal's failure.
void check_content_before_patch(const manifest::Manifest& installed, const manifest::Manifest& target,
                                const absolute_path::AbsolutePath& install_dir);

// Updates the branch of `record` in `install_dir` to the target manifests
// `target_manifest_ids` of its `target_build_id`, and returns the manifest
// installed afterwards: the local one when it was up to date already (and no
// patch was in progress), the target otherwise.
// Throws: `PatchingDisabled` when the installed manifest forbids patching
// (nothing sent); `make_manifest`'s failures; the conflict failures above;
// the driver's failure (`Interrupted` for a pause or cancel). The driver's
// transfer keeps what it leaves when stopped in `leftovers`.
manifest::Manifest update(application_info::ApplicationInfo record, app_sender::AppSender& app_sender,
                          api_client::ApiClient& client, const absolute_path::AbsolutePath& install_dir,
                          const std::vector<std::string>& target_manifest_ids, const std::string& platform,
                          interrupt::Interrupt interrupt, const PatchDriver& driver = engine_patch_driver(),
                          TransferLeftovers leftovers = {});

// What `update_for_environment` installed, and the record it made for it.
struct EnvironmentUpdate {
  application_info::ApplicationInfo record;
  manifest::Manifest manifest;
};

// Installs a branch without a stored record: the build `build_id`, or the
// branch's live build for `platform` and `locale`, with every manifest of
// that build. The record made is complete, named "unknown", with the build as
// its target. Nothing in the engine calls it.
// Throws: `LiveBuildForEnvironmentNotFound` when there is no live build;
// `ManifestsForEnvironmentNotFound` when the build lists no manifest; the
// store calls' failures; `update`'s failures, unchanged.
EnvironmentUpdate update_for_environment(app_sender::AppSender& app_sender, api_client::ApiClient& client,
                                         std::string_view application_id, std::string_view branch_id,
                                         const absolute_path::AbsolutePath& install_dir, std::string_view platform,
                                         std::string_view locale, const std::optional<std::string>& build_id,
                                         interrupt::Interrupt interrupt,
                                         const PatchDriver& driver = engine_patch_driver());

}  // namespace tessaron::patch::patcher
