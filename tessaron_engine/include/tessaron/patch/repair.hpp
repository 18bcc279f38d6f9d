// Repair: makes an installed application branch whole again. It brings the
// install up to the target build when it is behind, then verifies every file
// of the build chunk by chunk and downloads the chunks found wrong again, in
// place, pass after pass.
//
// `repair`:
//   1. reads the installed "MANIFEST" (unreadable counts as none); a build
//      that forbids patching fails with `PatchingDisabled`; otherwise every
//      install script of every platform is marked incomplete (a failure is
//      only a warning), so that launch setup runs them again;
//   2. sends `Planning` 0 of 1 and assembles the desired manifest
//      (update_manifest.hpp); with nothing installed the desired manifest
//      counts as installed;
//   3. runs the patch driver first when the installed manifest is behind
//      (after the same file/directory check as an update);
//   4. verifies and repairs every file of the build except user-data files
//      that exist (`verify_and_repair_files`);
//   5. writes the desired manifest to "MANIFEST" and returns it. "MANIFEST"
//      is rewritten only after a pass found every chunk good.
//
// `verify_and_repair_files` first refuses a build holding a chunk that no
// real build can (plan.hpp: `check_chunk_sizes`), then allocates the files
// (missing ones at full length, wrong lengths corrected) and then loops: verify (stage `Verifying`,
// progress in KiB of the files' sizes), stop when nothing is corrupt,
// otherwise send the analytics event `VerificationFailed` (corrupt places,
// repair downloads so far), plan the corrupt chunks (plan_repair.hpp) and
// download them into place (stage `Repairing`), taking intact copies of a
// chunk from elsewhere on disk through the chunk index when it can. At most
// five verifications and five downloads run: the fifth download is not
// verified again, `MaxRepairAttemptsExceeded` follows it.
//
// Interrupt: tested before each pass and every 100 ms while a verification
// runs; a set interrupt ends the repair with `Interrupted` (a download
// checks it itself). The verification then in progress is told to stop (its
// listener goes away) and its thread is joined before the repair returns:
// its workers stop at their next progress report, within about 2 MiB of
// reading each, so nothing of the repair outlives it.
//
// Thread rule: runs on the repairer thread; per pass it owns one
// verification thread (with its workers) and, through the driver, one
// transfer. The sender and the signer are used by this thread only.
#pragma once

#include <map>
#include <string>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/request_signer.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/update_driver.hpp"
#include "tessaron/verify.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::repair {

// Verifications (and repair downloads) of one repair at most.
inline constexpr std::uint64_t kMaxRepairAttempts = 5;

// What a repair runs its work with. The defaults are the engine's.
struct RepairOptions {
  // Not null; lives as long as the call.
  const patcher::PatchDriver* driver = &patcher::engine_patch_driver();
  // How each verification shares its work.
  verify::VerifyOptions verification;
  // Where the transfers keep what they leave when stopped, shared by every
  // operation of one engine so that a pause and resume fetch no byte twice;
  // the default shares nothing.
  patcher::TransferLeftovers leftovers;
};

// Repairs the branch of `record` in `install_dir` (see the top of this file)
// and returns the desired manifest, now installed and verified.
// Throws: `PatchingDisabled`; `make_manifest`'s failures; the conflict
// failure of `check_file_directory_conflicts`; the driver's failures; the
// user-data pattern error; `verify_and_repair_files`' failures; the failure
// to write "MANIFEST".
manifest::Manifest repair(application_info::ApplicationInfo record, app_sender::AppSender& app_sender,
                          api_client::ApiClient& client, const absolute_path::AbsolutePath& install_dir,
                          const std::string& platform, interrupt::Interrupt interrupt,
                          const RepairOptions& options = {});

// Verifies the `files` (relative path -> File) below `directory` and repairs
// them, pass by pass (see the top of this file). With `index_manifest`, the
// chunks it lists below `index_base_dir` are taken from disk where they are
// intact instead of being downloaded.
// Throws: the refusal of `check_chunk_sizes` (plan.hpp), before anything is
// touched; `prepare`'s failures (disk.hpp); `Interrupted`; `VerifierFailed`
// (a verification that could not run to its end); the I/O failure of a
// verification thread that could not start; the download's failures;
// `MaxRepairAttemptsExceeded`. A verification that ends without a final
// event is a crash (`tessaron_error::Panic`, "Parent thread hung up.").
void verify_and_repair_files(const application_info::ApplicationInfo& record, app_sender::AppSender& app_sender,
                             const absolute_path::AbsolutePath& index_base_dir,
                             const manifest::Manifest* index_manifest, const absolute_path::AbsolutePath& directory,
                             const std::map<std::string, manifest::File>& files,
                             const request_signer::RequestSigner& request_signer,
                             const interrupt::Interrupt& interrupt, const RepairOptions& options = {});

}  // namespace tessaron::patch::repair
