#include "tessaron/patch/driver.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <set>
#include <utility>

#include "tessaron/manifest/manifest_merge.hpp"
#include "tessaron/manifest/patch_utils.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/content_witness.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/patch_stats.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron/patch/plan_journal.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_journal/model.hpp"
#include "tessaron_logging/log.hpp"
#include "tessaron_parcel/reader/chunk_index.hpp"

TESSARON_LOG_TARGET("tessaron::patch::patcher");

namespace tessaron::patch::patcher {

namespace {

using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_journal::journal::Journal;
namespace model = tessaron_journal::model;
namespace checkpoint_types = tessaron_journal::model::checkpoint_types;

bool is_kind(const Error& e, tessaron_error::Kind kind) {
  const auto* k = e.as<tessaron_error::TessaronError>();
  return k != nullptr && k->kind() == kind;
}

void observe(const StepObserver& observer, std::string_view step) {
  if (observer) observer(step);
}

}  // namespace

void do_patch(application_info::ApplicationInfo record, app_sender::AppSender& app_sender,
              const AbsolutePath& install_dir, const manifest::Manifest& local_manifest,
              const manifest::Manifest& target_manifest, const AbsolutePath& manifest_path,
              request_signer::SharedManifestsIndex manifests_index, std::vector<std::string> manifest_label_ids,
              std::string platform, const api_client::ApiClient& api_client, interrupt::Interrupt interrupt,
              const DriverEnvironment& environment) {
  const tessaron_fs::FileSystem& fs = *environment.file_system;
  const StepObserver& observer = environment.observer;

  interrupt.err_if_interrupted();

  const model::PatchIntent intent = record.get_patch_intent();
  const AbsolutePath content_dir = disk::get_content_dir(install_dir);
  const AbsolutePath downloading_dir = disk::get_downloading_dir(install_dir);
  TLOG_DEBUG("[do_patch] content_dir={}, downloading_dir={}, patch_intent={}", content_dir.debug(),
             downloading_dir.debug(), model::debug_string(intent));
  if (tessaron_logging::enabled(tessaron_logging::Level::Debug, tessaron_log_target_)) {
    const std::uint64_t total_size =
        std::accumulate(target_manifest.files.begin(), target_manifest.files.end(), std::uint64_t{0},
                        [](std::uint64_t sum, const auto& entry) { return sum + entry.second.size; });
    TLOG_DEBUG("[do_patch (desired manifest)] total files: {}, total size: {}", target_manifest.files.size(),
               stats::binary_size(total_size));
  }

  auto chunk_index = tessaron_parcel::reader::chunk_index::ChunkIndex::new_from_raw_chunk_index(
      content_dir, manifest::get_raw_chunk_index(local_manifest.files));
  TLOG_DEBUG("[do_patch] chunk index found {} chunks on disk.", chunk_index.len());

  auto [files_to_patch, paths_to_remove] =
      manifest::patch_utils::compute_files_to_patch_or_remove(local_manifest, target_manifest, content_dir);
  disk::validate_file_lengths(files_to_patch, downloading_dir);

  Journal journal(install_dir);
  // What the patch before this one left is settled before anything trusts
  // "MANIFEST" or the journal's positions (prior_patch.hpp). Nothing of the
  // journal is cleared: a plan thrown away is replaced by the new one in one
  // step, so that what it may have left is never forgotten in between.
  const prior_patch::Settled settled =
      prior_patch::settle(prior_patch::read_prior_patch(journal, install_dir),
                          prior_patch::Patch{intent, &target_manifest, &local_manifest, install_dir}, files_to_patch,
                          fs, interrupt, observer);
  // Then a journal that belongs to another patch, or whose rebuilt files no
  // longer hold what it says was written, is thrown away too.
  const bool mismatch = plan::reconcile_journal(journal, intent, install_dir, fs);
  const bool start_over = mismatch || settled.start_over;
  if (start_over && !mismatch) disk::clean(install_dir);
  observe(observer, kStepIntentStored);

  const std::set<std::string> checkpoints = start_over ? std::set<std::string>{} : journal.get_checkpoints();
  TLOG_DEBUG("[do_patch] loaded checkpoints: {}", tessaron_error::debug_text::of(checkpoints));
  const auto recorded = [&](std::string_view name) { return checkpoints.contains(std::string(name)); };

  plan::RecordOptions plan_record_options{intent,       settled.inherits, start_over, install_dir,
                                          std::nullopt, interrupt,        observer};
  if (!start_over) {
    if (auto found = plan_record::read_record(install_dir); found && found->intent == intent) {
      plan_record_options.found = std::move(found);
    }
  }
  // A plan the record does not describe may size its files differently from
  // what was allocated.
  const bool reallocate = !plan_record::matches(plan_record_options.found, intent, files_to_patch);
  plan::Plan plan = plan::plan_patch(app_sender, journal, downloading_dir, files_to_patch, fs, &plan_record_options);
  observe(observer, kStepPlanned);

  try {
    disk::check_disk_space(install_dir, plan.disk_space_required, *environment.drives);
  } catch (const Error& e) {
    if (!is_kind(e, tessaron_error::Kind::DiskSpaceQueryFailed)) throw;
    TLOG_WARN("Disk space query failed. Continuing anyway. path={}", install_dir.debug());
  }
  // The record of a new plan, before any byte of it is allocated or written
  // (a resumed plan has written its own).
  if (!plan.resumed && !plan_record::matches(plan_record_options.found, intent, files_to_patch)) {
    plan_record::write_record(install_dir, plan_record::make_record(intent, settled.inherits, files_to_patch), fs);
  }

  if (!recorded(checkpoint_types::CHECKPOINT_TYPE_DISK_PREPARED)) {
    disk::prepare(content_dir, downloading_dir, files_to_patch, &app_sender, interrupt, fs);
    journal.log_checkpoint(checkpoint_types::CHECKPOINT_TYPE_DISK_PREPARED);
    observe(observer, kStepDiskPrepared);
  } else if (reallocate) {
    // Files whose length is right are only looked at.
    disk::prepare(content_dir, downloading_dir, files_to_patch, &app_sender, interrupt, fs);
  }

  app_sender.force_transition(plan.stats.to_progress(), Stage::Patching);

  request_signer::RequestSigner signer(std::move(manifests_index), record, std::move(manifest_label_ids),
                                       manifest::redistributable_label_ids(target_manifest), std::move(platform),
                                       api_client);

  const std::vector<plan::MoveRecord> move_records = plan.move_records;
  if (!recorded(checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED)) {
    download(downloading_dir, app_sender, std::move(plan), journal, chunk_index,
             std::make_unique<request_signer::RequestSigner>(signer.clone()), Stage::Patching, interrupt,
             environment.transfer);
    journal.log_checkpoint(checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED);
    observe(observer, kStepDownloaded);
  }

  // A resumed plan lists the moved files too; once their move is recorded
  // done they are no step of this run.
  FinalizingProgress progress(app_sender, recorded(checkpoint_types::CHECKPOINT_TYPE_MOVED_FILES) ? 0 : move_records.size(),
                              paths_to_remove.size());
  // The files the moves replace are freed once the patch is done.
  ReplacedFiles replaced;

  if (!recorded(checkpoint_types::CHECKPOINT_TYPE_MOVED_FILES)) {
    // What a later patch trusts of this one is on the disk before the first
    // rename: "downloaded" (the checkpoint flushes the journal's log, which
    // otherwise a power cut may lose while the renames survive), and the
    // witness that "content" is changing, which outlives the journal
    // (prior_patch.hpp).
    journal.wal_checkpoint();
    content_witness::make_sure_present(install_dir, intent, fs);
    // Each batch of files is marked before it is renamed: what a stopped move
    // may have placed stays known (prior_patch.hpp).
    const MoveMarks marks{[&](const std::vector<std::string>& paths) { journal.commit_files(paths); },
                          [&](const std::string& path) { return local_manifest.files.contains(path); }};
    move_files(move_records, downloading_dir, content_dir, paths_to_remove, progress, fs, observer, replaced, marks);
    journal.commit_files();
    journal.log_checkpoint(checkpoint_types::CHECKPOINT_TYPE_MOVED_FILES);
    observe(observer, kStepMovedFiles);
  }

  if (!recorded(checkpoint_types::CHECKPOINT_TYPE_REMOVED_FILES)) {
    remove_files(paths_to_remove, content_dir, progress, fs, observer);
    journal.log_checkpoint(checkpoint_types::CHECKPOINT_TYPE_REMOVED_FILES);
    observe(observer, kStepRemovedFiles);
  }

  disk::clean(install_dir);
  progress.advance_forced();
  observe(observer, kStepCleaned);

  target_manifest.write(manifest_path, fs);
  // "MANIFEST" describes "content" again.
  content_witness::remove(install_dir, fs);
  progress.advance_forced();
  observe(observer, kStepManifestWritten);

  journal.clear();
  progress.advance_forced();
  progress.advance_forced();
  TLOG_DEBUG("[do_patch] complete!");
}

}  // namespace tessaron::patch::patcher
