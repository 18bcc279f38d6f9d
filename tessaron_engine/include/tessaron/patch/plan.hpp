// Patch planning: the files to rebuild turned into the work list of one
// transfer, either new or resumed from the patch journal.
//
// `plan_patch` asks the journal whether the checkpoint "planned_patch" is
// recorded:
//   - not recorded (or `RecordOptions::start_over`): a new plan. Every file
//     of `files` (key order) gets a move record and, when it is not empty, a
//     tracker with nothing written; each chunk of size > 0 becomes a read
//     request at its running offset. Then, in one transaction, everything the
//     journal held is replaced by the plan: the patch intent of
//     `RecordOptions` (none without), one file intent per move record,
//     "planned_patch", and "inherits_files" or "inherits_nothing" as
//     `RecordOptions::inherits` says (neither without options). Planning
//     progress 0/2, 1/2, 2/2, all forced. A new plan writes no plan record:
//     nothing of it is written yet, and the driver writes the record once the
//     disk check has passed, before anything is allocated or transferred.
//   - recorded: a resumed plan, from the journal's file intents (journal
//     order). One whose path is not in `files` contributes nothing. A
//     committed one (its move may have happened: the transfer is done) gets a
//     move record and nothing else: its chunks count as skipped. Otherwise
//     chunks that start below the intent's position are already written: they
//     count as skipped (zero-size ones too); the rest are planned as in a new
//     plan; the tracker starts with `position` bytes written (none when the
//     position has reached the size). Planning progress: forced 0/N and N/N
//     (N intents and new files), throttled per planned file in between.
// Both install their tracker batch in the journal before returning.
//
// The plan record (plan_record.hpp; with `RecordOptions` only). The journal's
// position of a file says how many bytes were written, not of which chunks:
// a resumed plan keeps a position only when the record says the bytes were
// written for the same chunk list. For a file whose digest differs from the
// record's, or that has none in it (no record: a journal of an earlier
// version, a record that is damaged or was deleted), the committed bytes
// are read back and checked against this plan's chunk hashes
// (chunk_check.hpp): the position drops to the end of the longest run of good
// chunks from the start, and the journal keeps the lowered position. Files of
// `files` without an intent (the build's file list changed under the same
// manifest ids) are logged as new intents and planned whole. Then the record
// is rewritten for this plan (when it did not match it), after the journal
// has the lowered positions, so
// the check happens once: a pause and resume of an unchanged plan reads
// nothing back. The caller allocates again (disk.hpp `prepare`) when the
// record did not match `files`: file sizes may have changed.
//
// Without `RecordOptions` no record is read or written and no byte is
// checked: the caller vouches for the positions (the planner's own tests).
//
// Disk space: a new plan requires the sum of the sizes of all files; a
// resumed plan that of the planned files that do not exist yet in
// `downloading_dir`, and nothing once "disk_prepared" is recorded: the disk
// is not allocated again then, and the journal check (plan_journal.hpp) has
// found every file in place, so the files are not asked for again. New files
// of a resumed plan require their whole size.
//
// Chunk sizes come from the store: a chunk larger than `kMaxChunkSize`, or
// one that reaches past the end of its file, fails planning before anything
// is recorded or allocated for it (the transfer sizes its buffers by the
// chunks). The sums of sizes saturate instead of wrapping, so an absurd total
// fails the disk check instead of passing it.
//
// Whether the journal belongs to this patch at all, and still matches the
// disk, is decided before planning (plan_journal.hpp, prior_patch.hpp).
//
// Thread rule: runs on the operation thread; the plan is owned by it. The
// check of committed bytes runs on a few threads of its own, joined before
// planning goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron/patch/patch_chunk.hpp"
#include "tessaron/patch/patch_stats.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_parcel/reader/utils.hpp"

namespace tessaron::patch::app_sender {
class AppSender;
}  // namespace tessaron::patch::app_sender

namespace tessaron::patch::plan {

// The largest chunk (plain or compressed) a plan accepts. Builds are cut into
// chunks of 1 MiB; anything above this is not a chunk of a real build, and
// the transfer would hold it in memory whole. The same bound caps a chunk's
// body on the wire, so the two cannot drift apart.
inline constexpr std::uint64_t kMaxChunkSize = tessaron_parcel::reader::utils::kMaxChunkBodyBytes;

// A file the transfer rebuilds in "downloading" and that is moved into
// "content" afterwards. The path object is shared with the file's chunks.
struct MoveRecord {
  tessaron_parcel::types::SharedPath relative_path;
};

struct Plan {
  stats::PatchStats stats;
  // One per planned file, in planning order.
  std::vector<MoveRecord> move_records;
  // File order, then chunk order.
  std::vector<PatchChunk> read_requests;
  // Bytes the transfer still has to allocate.
  std::uint64_t disk_space_required = 0;
  // Rebuilt from the journal.
  bool resumed = false;
};

// MoveRecord { relative_path: "a/b" }
std::string debug_string(const MoveRecord& record);
// Plan { stats: PatchStats { ... }, move_records: [...], read_requests: [...],
// disk_space_required: 0, resumed: false }
std::string debug_string(const Plan& plan);

// The plan record of the plan being made, and what a resumed plan checks
// its committed bytes with.
struct RecordOptions {
  // The patch the plan belongs to.
  tessaron_journal::model::PatchIntent intent;
  // The plan took over files it may not trust from an earlier patch
  // (prior_patch.hpp): recorded in the journal with a new plan, and written
  // into the record.
  bool inherits = false;
  // A new plan even though the journal holds one: the journal's plan is
  // thrown away (prior_patch.hpp, plan_journal.hpp) and replaced at once.
  bool start_over = false;
  // The install directory, where the record is kept.
  absolute_path::AbsolutePath install_dir;
  // The record found before planning, when it is one of `intent`.
  std::optional<plan_record::PlanRecord> found;
  // Polled while committed bytes are read back.
  interrupt::Interrupt interrupt;
  // Told `chunk_check::kStepCheckedFile` once per file read back.
  std::function<void(std::string_view)> observer;
};

// Checks every chunk of `files` against its file's size and `kMaxChunkSize`.
// Throws: `ManifestReadFailed` whose path is the first file (key order) that
// holds a chunk above the limit or past its end, and whose cause (an
// IoFailure InvalidData) says which chunk and why.
void check_chunk_sizes(const std::map<std::string, manifest::File>& files);

// Plans the patch of `files` (the files to rebuild, by relative path) into
// `downloading_dir`, sending Planning progress through `app_sender`, with the
// plan record of `record` (none: see above).
// Throws: the refusal of `check_chunk_sizes`, before the journal is asked or
// anything is sent; the journal's failure, unchanged (tracker batches and
// progress sent stay); the checked join's refusal of an unsafe intent path
// (resumed plan); the status failure of a file in `downloading_dir` other than
// not-found; the record's write failure (plan_record.hpp), after the journal
// has the lowered positions of a resumed plan; Interrupted while committed
// bytes are checked (nothing is changed then); the check's thread failures.
Plan plan_patch(app_sender::AppSender& app_sender, tessaron_journal::journal::Journal& journal,
                const absolute_path::AbsolutePath& downloading_dir,
                const std::map<std::string, manifest::File>& files,
                const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system(),
                const RecordOptions* record = nullptr);

}  // namespace tessaron::patch::plan
