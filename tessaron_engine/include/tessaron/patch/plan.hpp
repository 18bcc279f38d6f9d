// Patch planning: the files to rebuild turned into the work list of one
// transfer, either new or resumed from the patch journal.
//
// `plan_patch` asks the journal whether the checkpoint "planned_patch" is
// recorded:
//   - not recorded: a new plan. Every file of `files` (key order) gets a move
//     record and, when it is not empty, a tracker with nothing written; each
//     chunk of size > 0 becomes a read request at its running offset. Then
//     the journal's intents are cleared (the stored patch intent with them:
//     the driver stores it again after planning), one file intent is logged
//     per move record, and "planned_patch" is recorded, last. Planning
//     progress 0/2, 1/2, 2/2, all forced.
//   - recorded: a resumed plan, from the journal's file intents (journal
//     order). A committed intent, or one whose path is not in `files`,
//     contributes nothing. Otherwise chunks that start below the intent's
//     position are already written: they count as skipped (zero-size ones
//     too); the rest are planned as in a new plan; the tracker starts with
//     `position` bytes written (none when the position has reached the size).
//     Nothing is cleared or logged in the journal. Planning progress: forced
//     0/N and N/N (N intents), throttled per planned file in between.
// Both install their tracker batch in the journal before returning.
//
// Disk space: a new plan requires the sum of the sizes of all files; a
// resumed plan that of the planned files that do not exist yet in
// `downloading_dir`, and nothing once "disk_prepared" is recorded: the disk
// is not allocated again then, and the journal check (plan_journal.hpp) has
// found every file in place, so the files are not asked for again.
//
// Chunk sizes come from the store: a chunk larger than `kMaxChunkSize`, or
// one that reaches past the end of its file, fails planning before anything
// is recorded or allocated for it (the transfer sizes its buffers by the
// chunks). The sums of sizes saturate instead of wrapping, so an absurd total
// fails the disk check instead of passing it.
//
// Whether the journal belongs to this patch at all, and still matches the
// disk, is decided before planning (plan_journal.hpp).
//
// Thread rule: runs on the operation thread; the plan is owned by it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron/patch/patch_chunk.hpp"
#include "tessaron/patch/patch_stats.hpp"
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

// Checks every chunk of `files` against its file's size and `kMaxChunkSize`.
// Throws: `ManifestReadFailed` whose path is the first file (key order) that
// holds a chunk above the limit or past its end, and whose cause (an
// IoFailure InvalidData) says which chunk and why.
void check_chunk_sizes(const std::map<std::string, manifest::File>& files);

// Plans the patch of `files` (the files to rebuild, by relative path) into
// `downloading_dir`, sending Planning progress through `app_sender`.
// Throws: the refusal of `check_chunk_sizes`, before the journal is asked or
// anything is sent; the journal's failure, unchanged (tracker batches and
// progress sent stay); the checked join's refusal of an unsafe intent path (resumed plan);
// the status failure of a file in `downloading_dir` other than not-found.
Plan plan_patch(app_sender::AppSender& app_sender, tessaron_journal::journal::Journal& journal,
                const absolute_path::AbsolutePath& downloading_dir,
                const std::map<std::string, manifest::File>& files,
                const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system());

}  // namespace tessaron::patch::plan
