#include "tessaron/patch/plan.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/checked_join.hpp"
#include "tessaron/patch/chunk_check.hpp"
#include "tessaron/patch/progress.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_journal/model.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch::plan");

namespace tessaron::patch::plan {

using manifest::File;
using tessaron_journal::journal::FileProgressTrackersTransaction;
using tessaron_journal::journal::Journal;
using absolute_path::AbsolutePath;
using tessaron_journal::model::checkpoint_types::CHECKPOINT_TYPE_DISK_PREPARED;
using tessaron_journal::model::checkpoint_types::CHECKPOINT_TYPE_INHERITS_FILES;
using tessaron_journal::model::checkpoint_types::CHECKPOINT_TYPE_INHERITS_NOTHING;
using tessaron_journal::model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH;
using tessaron_parcel::relative_path::make_shared_path;
using tessaron_parcel::types::SharedPath;

namespace {

using Files = std::map<std::string, File>;

Progress planning_progress(std::uint64_t done, std::uint64_t total) {
  Progress progress;
  progress.progress = done;
  progress.total = total;
  return progress;
}

// Appends the read requests of `file`'s chunks that start at or beyond
// `position`, and counts the ones below it as already written.
void plan_chunks(Plan& plan, const SharedPath& path, const File& file, std::uint64_t position) {
  std::uint64_t offset = 0;
  for (const manifest::Chunk& chunk : file.chunks) {
    const std::uint64_t compressed = manifest::compressed_size(chunk);
    if (offset < position) {
      plan.stats.add_skipped_chunk(chunk.size, compressed);
    } else if (chunk.size != 0) {
      plan.stats.add_planned_chunk(chunk.size, compressed);
      plan.read_requests.push_back(PatchChunk{chunk.hash, path, offset, chunk.size, compressed});
    }
    offset += chunk.size;
  }
}

// `a` + `b`, or the largest value where that would wrap: a requirement that
// large fails the disk check, as it should.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// A manifest whose chunks no build can hold is a bad manifest: the host
// hears which file of it, not an unknown error.
[[noreturn]] void refuse_chunk(const std::string& relative_path, std::string reason) {
  tessaron_error::Error cause(tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::InvalidData,
                                                        "the file cannot be planned: " + reason));
  tessaron_error::raise(tessaron_error::TessaronError::ManifestReadFailed(
      tessaron_error::debug_text::lossy_utf8(relative_path), std::move(cause)));
}

std::size_t chunk_count(const Files& files) {
  std::size_t count = 0;
  for (const auto& entry : files) count += entry.second.chunks.size();
  return count;
}

Plan new_plan(app_sender::AppSender& app_sender, Journal& journal, const Files& files, const RecordOptions* record) {
  TLOG_DEBUG("[new_plan] Starting new plan, given {} patch files.", files.size());
  app_sender.force_transition(planning_progress(0, 2), Stage::Planning);

  Plan plan;
  plan.move_records.reserve(files.size());
  plan.read_requests.reserve(chunk_count(files));
  FileProgressTrackersTransaction trackers;
  std::vector<std::string> intents;
  intents.reserve(files.size());
  for (const auto& [relative_path, file] : files) {
    SharedPath path = make_shared_path(relative_path);
    if (file.size != 0) {
      trackers.track_file(*path, file.size);
      plan_chunks(plan, path, file, 0);
    }
    plan.move_records.push_back(MoveRecord{std::move(path)});
    plan.disk_space_required = saturating_add(plan.disk_space_required, file.size);
    intents.push_back(relative_path);
  }
  app_sender.force_transition(planning_progress(1, 2), Stage::Planning);

  journal.commit_file_progress_trackers_transaction(std::move(trackers));
  // The plan replaces whatever the journal held in one step: a crash leaves
  // the old plan or the new one, never a journal that has forgotten the old
  // one's files before it holds the new one's.
  std::vector<std::string_view> checkpoints{CHECKPOINT_TYPE_PLANNED_PATCH};
  std::optional<tessaron_journal::model::PatchIntent> intent;
  if (record != nullptr) {
    intent = record->intent;
    checkpoints.push_back(record->inherits ? CHECKPOINT_TYPE_INHERITS_FILES : CHECKPOINT_TYPE_INHERITS_NOTHING);
  }
  journal.start_plan(intent, intents, checkpoints);
  app_sender.force_transition(planning_progress(2, 2), Stage::Planning);
  return plan;
}

// One intent of a resumed plan, in journal order, before its position is
// settled.
struct Resumed {
  const std::string* relative_path;
  // None for an intent that contributes nothing (committed, or not a file of
  // the plan).
  const File* file;
  std::uint64_t position;
  // Index of its check among the requests, when its committed bytes are read
  // back.
  std::optional<std::size_t> check;
  // The check lowered its position: the journal gets the new one.
  bool lowered = false;
};

// Whether the record found vouches for the committed bytes of
// `relative_path` as bytes of the file whose digest `current` holds.
bool vouched(const RecordOptions& record, const plan_record::PlanRecord& current, const std::string& relative_path) {
  if (!record.found || record.found->intent != record.intent) return false;
  const auto found = record.found->digests.find(relative_path);
  return found != record.found->digests.end() && found->second == current.digests.at(relative_path);
}

Plan resumed_plan(app_sender::AppSender& app_sender, Journal& journal, const AbsolutePath& downloading_dir,
                  const Files& files, const tessaron_fs::FileSystem& fs, const RecordOptions* record) {
  TLOG_DEBUG("[resume_plan] Resuming plan, given {} patch files.", files.size());
  const auto intents = journal.get_file_intents();
  TLOG_DEBUG("[resume_plan] Loaded {} file intents from journal.", intents.size());

  // The record of this plan, made once: its digests decide what the record
  // found vouches for, and it replaces that record when they differ.
  std::optional<plan_record::PlanRecord> current;
  if (record != nullptr) current = plan_record::make_record(record->intent, record->inherits, files);

  // Files of the plan the journal has no intent for: the build's file list
  // changed under the same ids. Without a record the planner has no say.
  std::vector<std::string> new_paths;
  if (record != nullptr) {
    std::set<std::string_view> known;
    for (const auto& intent : intents) known.insert(intent.relative_path);
    for (const auto& [relative_path, file] : files) {
      if (!known.contains(relative_path)) new_paths.push_back(relative_path);
    }
  }

  Progress progress = planning_progress(0, intents.size() + new_paths.size());
  app_sender.force_transition(progress, Stage::Planning);

  // Once the disk is prepared nothing is allocated any more, and the journal
  // check before planning has found every file of the patch in place: only
  // an unprepared patch needs the disk asked which files are still to be made.
  const bool disk_prepared = journal.has_checkpoint(CHECKPOINT_TYPE_DISK_PREPARED);

  Plan plan;
  plan.resumed = true;
  // At most every chunk of the patch is planned again. Growing the vectors
  // instead copies a million requests several times over into fresh memory.
  plan.move_records.reserve(intents.size() + new_paths.size());
  plan.read_requests.reserve(chunk_count(files));

  std::vector<Resumed> kept;
  kept.reserve(intents.size());
  std::vector<chunk_check::CheckRequest> checks;
  for (const auto& intent : intents) {
    const auto found = files.find(intent.relative_path);
    if (found == files.end()) {
      kept.push_back(Resumed{&intent.relative_path, nullptr, 0, std::nullopt});
      continue;
    }
    const File& file = found->second;
    if (intent.committed) {
      // Its transfer is done and its move may have happened: it is moved
      // (again, when the rename did not happen), never written.
      kept.push_back(Resumed{&intent.relative_path, &file, file.size, std::nullopt});
      continue;
    }
    if (!disk_prepared) {
      (void)checked_join(downloading_dir, intent.relative_path);
      // A symbolic link there is removed when the file is allocated.
      if (!fs.status_no_follow(downloading_dir, intent.relative_path)) {
        plan.disk_space_required = saturating_add(plan.disk_space_required, file.size);
      }
    }
    // A negative position cannot come from the writer; trusting nothing of
    // that file is the safe reading.
    const std::uint64_t position = intent.position > 0 ? static_cast<std::uint64_t>(intent.position) : 0;
    Resumed entry{&intent.relative_path, &file, position, std::nullopt};
    if (record != nullptr && position > 0 && file.size != 0 && !vouched(*record, *current, intent.relative_path)) {
      entry.check = checks.size();
      checks.push_back(chunk_check::CheckRequest{checked_join(downloading_dir, intent.relative_path), &file,
                                                 std::min(position, file.size), chunk_check::Reach::NoLinks});
    }
    kept.push_back(entry);
  }

  std::vector<std::pair<std::string, std::uint64_t>> lowered;
  if (!checks.empty()) {
    TLOG_INFO("[resume_plan] checking the written bytes of {} files against the plan's chunks: the plan record "
              "does not vouch for them.",
              checks.size());
    const auto outcomes = chunk_check::check_files(checks, record->interrupt, [&] {
      if (record->observer) record->observer(chunk_check::kStepCheckedFile);
    });
    for (Resumed& entry : kept) {
      if (!entry.check) continue;
      const std::uint64_t verified = outcomes[*entry.check].verified;
      if (verified < entry.position) {
        TLOG_INFO("[resume_plan] {}: {} of the {} bytes written belong to this plan.",
                  tessaron_error::debug_text::quote(*entry.relative_path), verified, entry.position);
        entry.position = verified;
        entry.lowered = true;
        lowered.emplace_back(*entry.relative_path, verified);
      }
    }
  }

  FileProgressTrackersTransaction trackers;
  for (const Resumed& entry : kept) {
    if (entry.file == nullptr) {
      ++progress.progress;
      continue;
    }
    SharedPath path = make_shared_path(*entry.relative_path);
    if (entry.file->size != 0) {
      // A lowered position is stored through its tracker, even when the
      // bytes that stay make the whole (smaller) file.
      if (entry.position < entry.file->size || entry.lowered) {
        trackers.track_file_with_position(*path, entry.file->size, entry.position);
      }
      plan_chunks(plan, path, *entry.file, entry.position);
    }
    plan.move_records.push_back(MoveRecord{std::move(path)});
    ++progress.progress;
    app_sender.transition(progress, Stage::Planning);
  }
  for (const std::string& relative_path : new_paths) {
    const File& file = files.at(relative_path);
    SharedPath path = make_shared_path(relative_path);
    if (file.size != 0) {
      trackers.track_file(*path, file.size);
      plan_chunks(plan, path, file, 0);
    }
    plan.move_records.push_back(MoveRecord{std::move(path)});
    plan.disk_space_required = saturating_add(plan.disk_space_required, file.size);
    ++progress.progress;
    app_sender.transition(progress, Stage::Planning);
  }

  journal.commit_file_progress_trackers_transaction(std::move(trackers));
  if (record != nullptr) {
    // The journal forgets the bytes that are not this plan's before the
    // record vouches for what it keeps.
    for (const auto& [relative_path, position] : lowered) journal.commit_file_position(relative_path, position);
    if (!new_paths.empty()) {
      TLOG_INFO("[resume_plan] {} files of the plan have no intent in the journal; they are planned whole.",
                new_paths.size());
      journal.log_file_intents(new_paths);
    }
    if (!record->found || record->found->intent != current->intent || record->found->digests != current->digests) {
      // A commit survives a crash, not a power loss, until a checkpoint syncs
      // the log and folds it into the journal's file: the record must not
      // vouch for the new chunk lists while the journal's file may still hold
      // the positions that were lowered.
      if (!lowered.empty()) journal.wal_checkpoint();
      plan_record::write_record(record->install_dir, *current, fs);
    }
  }
  app_sender.force_transition(progress, Stage::Planning);
  return plan;
}

}  // namespace

void check_chunk_sizes(const Files& files) {
  for (const auto& [relative_path, file] : files) {
    std::uint64_t offset = 0;
    for (const manifest::Chunk& chunk : file.chunks) {
      if (chunk.size > kMaxChunkSize || chunk.compressed_size > kMaxChunkSize) {
        refuse_chunk(relative_path,
                     fmt::format("its chunk at offset {} declares {} bytes ({} compressed), more than the {} bytes "
                                 "any chunk may have",
                                 offset, chunk.size, chunk.compressed_size, kMaxChunkSize));
      }
      std::uint64_t end = 0;
      if (__builtin_add_overflow(offset, chunk.size, &end) || end > file.size) {
        refuse_chunk(relative_path, fmt::format("its chunk at offset {} of {} bytes reaches past the end of the "
                                                "file ({} bytes)",
                                                offset, chunk.size, file.size));
      }
      offset = end;
    }
  }
}

std::string debug_string(const MoveRecord& record) {
  return "MoveRecord { relative_path: " + debug_string(record.relative_path) + " }";
}

std::string debug_string(const Plan& plan) {
  std::string text = "Plan { stats: " + stats::debug_string(plan.stats) + ", move_records: [";
  for (std::size_t i = 0; i < plan.move_records.size(); ++i) {
    if (i != 0) text += ", ";
    text += debug_string(plan.move_records[i]);
  }
  text += "], read_requests: [";
  for (std::size_t i = 0; i < plan.read_requests.size(); ++i) {
    if (i != 0) text += ", ";
    text += debug_string(plan.read_requests[i]);
  }
  text += fmt::format("], disk_space_required: {}, resumed: {} }}", plan.disk_space_required, plan.resumed);
  return text;
}

Plan plan_patch(app_sender::AppSender& app_sender, Journal& journal, const AbsolutePath& downloading_dir,
                const Files& files, const tessaron_fs::FileSystem& fs, const RecordOptions* record) {
  check_chunk_sizes(files);
  const bool resume =
      (record == nullptr || !record->start_over) && journal.has_checkpoint(CHECKPOINT_TYPE_PLANNED_PATCH);
  Plan plan = resume ? resumed_plan(app_sender, journal, downloading_dir, files, fs, record)
                     : new_plan(app_sender, journal, files, record);
  const stats::PatchStats& s = plan.stats;
  TLOG_DEBUG("[plan_patch] plan complete: writes={} (C: {}, U: {}), skips={} (C: {}, U: {})", s.total_chunks,
             stats::binary_size(s.total_compressed_bytes), stats::binary_size(s.total_uncompressed_bytes),
             s.skipped_chunks, stats::binary_size(s.skipped_compressed_bytes),
             stats::binary_size(s.skipped_uncompressed_bytes));
  return plan;
}

}  // namespace tessaron::patch::plan
