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
// removes it when it moves the new file in.
//
// Events: nothing is sent before the installed manifest is found to allow
// patching; then one forced `Planning` transition, 0 of 1, the first event
// of every update that gets that far. The driver sends the rest.
//
// Thread rule: runs on the operation's thread, which owns the client, the
// sender and the application lock for the whole call.
#pragma once

#include <optional>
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

// Updates the branch of `record` in `install_dir` to the target manifests
// `target_manifest_ids` of its `target_build_id`, and returns the manifest
// installed afterwards: the local one when it was up to date already (and no
// patch was in progress), the target otherwise.
// Throws: `PatchingDisabled` when the installed manifest forbids patching
// (nothing sent); `make_manifest`'s failures; the conflict failure above;
// the driver's failure (`Interrupted` for a pause or cancel).
manifest::Manifest update(application_info::ApplicationInfo record, app_sender::AppSender& app_sender,
                          api_client::ApiClient& client, const absolute_path::AbsolutePath& install_dir,
                          const std::vector<std::string>& target_manifest_ids, const std::string& platform,
                          interrupt::Interrupt interrupt, const PatchDriver& driver = engine_patch_driver());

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
