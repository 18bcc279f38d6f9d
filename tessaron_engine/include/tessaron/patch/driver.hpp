// The patch driver: brings an install directory whose "content" matches one
// manifest (the local manifest, the empty default for a fresh install) to
// another (the target manifest), in steps that survive a pause, a crash or a
// kill. Each completed step is a checkpoint in the install directory's
// journal; a run of the same patch skips the recorded steps and resumes the
// transfer from the bytes the journal records as written.
//
// Steps of `do_patch`:
//   1. the interrupt is tested; nothing is touched when it is set;
//   2. the chunk index of the installed files, the files to rebuild and the
//      paths to remove (user data excepted), every path checked;
//   3. the journal opened, and the patch before this one settled
//      (prior_patch.hpp): when it may have left files of another build in
//      "content" (its move had begun, or nothing proves that it took over
//      none), the files it worked on are checked, every one that does not
//      hold the target's bytes is added to the files to rebuild, and what its
//      move placed that the target does not keep is removed; the same patch
//      plans again every file it had planned. A journal that belongs to
//      another patch, or to an unknown one (checkpoints or file intents
//      without a stored intent), or whose rebuilt files no longer hold what
//      it says was written, is thrown away: "downloading" and the plan
//      record are removed, and the journal is kept until the new plan
//      replaces it (a crash in between settles the same prior again);
//   4. planning (new or resumed) with the plan record (plan_record.hpp): a
//      new plan replaces the journal in one transaction (intent, file
//      intents, "planned_patch", and whether it took over files it may not
//      trust); a resumed plan checks committed bytes the record does not
//      vouch for against the plan's chunks first;
//   5. the free-space check (a drive that cannot say only warns);
//   6. unless "disk_prepared": every file to rebuild allocated in
//      "downloading", then "disk_prepared"; with it, allocated again when
//      the plan record did not match the plan (sizes may have changed);
//   7. the request signer (it fetches the download signatures once);
//   8. unless "downloaded": the transfer, then "downloaded";
//   9. unless "moved_files": the rebuilt files moved into "content" (mode
//      755), each batch of them marked committed in the journal before its
//      renames (finalize.hpp `MoveMarks`), then every file intent committed
//      and "moved_files";
//  10. unless "removed_files": the obsolete files removed, then
//      "removed_files";
//  11. "downloading" removed, "MANIFEST" written, the journal cleared.
// "content" is not written before every rebuilt file is complete in
// "downloading". Progress: the transitions of planning, allocation and the
// transfer, then Finalizing with total = moves + removals + 5.
//
// On any failure what was done stays done and the journal keeps its
// checkpoints; "MANIFEST" describes the previous build until step 11.
//
// Thread rule: runs on the operation thread, which holds the application
// lock; the transfer's threads run only inside step 8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "sysinfo/sysinfo.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/request_signer.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/chunk_check.hpp"
#include "tessaron/patch/finalize.hpp"
#include "tessaron/patch/transfer_loop.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::patcher {

// The names a `StepObserver` is told, in the order a fresh run passes them.
// "moved_file" and "removed_file" come once per file (finalize.hpp).
// "intent_stored": the prior patch is settled, before planning (the intent
// itself is stored with the plan).
inline constexpr std::string_view kStepIntentStored = "intent_stored";
inline constexpr std::string_view kStepPlanned = "planned";
inline constexpr std::string_view kStepDiskPrepared = "disk_prepared";
inline constexpr std::string_view kStepDownloaded = "downloaded";
inline constexpr std::string_view kStepMovedFiles = "moved_files";
inline constexpr std::string_view kStepRemovedFiles = "removed_files";
inline constexpr std::string_view kStepCleaned = "cleaned";
inline constexpr std::string_view kStepManifestWritten = "manifest_written";
// Told once per file whose bytes are read back and checked against the
// target's chunks (chunk_check.hpp), before planning ends.
inline constexpr std::string_view kStepCheckedFile = chunk_check::kStepCheckedFile;

// What the engine takes from the system, replaceable in tests and
// benchmarks. The pointed-to objects must outlive the call.
struct DriverEnvironment {
  const tessaron_fs::FileSystem* file_system = &tessaron_fs::system_file_system();
  const sysinfo::DriveQuery* drives = &sysinfo::system_drive_query();
  // The transfer's settings; its file system is the writer's.
  TransferConfig transfer;
  // Told each step as it completes; none in the engine.
  StepObserver observer;
};

// Brings `install_dir` from `local_manifest` to `target_manifest` (see the top
// of this file). `manifest_path` is where "MANIFEST" is written;
// `manifests_index` says which manifest's signature fetches each chunk;
// `manifest_label_ids` and `platform` name the signatures the signer fetches
// through a copy of `api_client`.
// On success "content" matches the target, "MANIFEST" describes it,
// "downloading" is gone and the journal is empty.
// Throws: `Interrupted` (at the start, during allocation or the transfer);
// `DiskSpaceLow` before anything is allocated; the checked join's refusal of
// an unsafe path; the journal's, the allocation's, the transfer's (a thread's
// failure, unchanged: a full disk is the writer's ENOSPC failure) and the
// finalizing steps' failures (finalize.hpp). `SendFailed` when the manager
// has ended.
void do_patch(application_info::ApplicationInfo record, app_sender::AppSender& app_sender,
              const absolute_path::AbsolutePath& install_dir, const manifest::Manifest& local_manifest,
              const manifest::Manifest& target_manifest, const absolute_path::AbsolutePath& manifest_path,
              request_signer::SharedManifestsIndex manifests_index, std::vector<std::string> manifest_label_ids,
              std::string platform, const api_client::ApiClient& api_client, interrupt::Interrupt interrupt,
              const DriverEnvironment& environment = {});

}  // namespace tessaron::patch::patcher
