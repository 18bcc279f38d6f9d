// The patch before this one: what the journal tells of it, and what a new
// patch must not trust because of it.
//
// The installed "MANIFEST" describes "content" only while no patch is half
// done. A patch moves its rebuilt files into "content" one by one and removes
// the obsolete ones after that; "MANIFEST" changes last. A patch stopped
// anywhere in between (killed, failed) leaves "content" a mix: some files of
// the new build, some deleted, the rest of the old one, all under the old
// "MANIFEST". A later patch that trusted "MANIFEST" would count the moved
// files as up to date (or, with the installed build as its target, not run
// at all) and report complete over bytes of another build.
//
// Everything this depends on is in the journal, which is replaced only whole
// (a new plan replaces the old one in one transaction: plan.hpp): nothing in
// "downloading" or in the plan record is needed to know what a stopped patch
// may have left, so a user deleting "downloading" to free space, or a crash
// at any point, cannot make it forgotten. The journal tells:
//   - the prior's intent, its checkpoints and its file intents (its work
//     list: every file it rebuilds, including the files it took over);
//   - whether its move may have begun ("downloaded" recorded);
//   - which files its move may have placed in "content": its move marks a
//     batch of files committed before it renames them, so a file is placed
//     only when it is committed and its rebuilt copy is no longer in
//     "downloading" (the rename is atomic; a copy still there was not moved).
//     With "downloading" gone every committed file counts as placed; an
//     uncommitted file never does. A journal of an earlier version marks
//     nothing before the move ends: there every file is taken as placed once
//     the transfer is done and its copy is gone from "downloading";
//   - whether its plan took over files it may not trust: a new plan records
//     "inherits_files" or "inherits_nothing" with its file intents. Only
//     "inherits_nothing" proves that it took over nothing; without it (a
//     journal of an earlier version, or one of unknown owner) it may have.
//
// The journal is the record of the prior, but it is the easiest file to
// lose (a power cut takes its last commits, a damaged file or one of a later
// engine version is wiped, a user deletes it). The content witness
// (content_witness.hpp), written durably before a patch first changes
// "content" and removed once "MANIFEST" is written again, says that the
// journal has something to account for. While it is there, only a journal
// of this branch whose own checkpoints show a move that may have begun
// ("downloaded") or a plan that took over files of one ("inherits_files")
// is believed; any other (none, emptied, of another branch, of an earlier
// version, one that shows no move) leaves "content" unaccounted for: the
// prior is untrusted and, since nothing tells what it did, nothing is
// removed and every file of the target is checked (steps 2 and 3 below over
// the whole target, as a repair would). Before the move's first rename the
// driver also makes "downloaded" durable, so that a power cut cannot leave a
// journal that shows a move never begun while its renames reached the disk.
//
// So before a patch diffs against "MANIFEST", `settle` looks at the prior:
//   - none, and no witness: nothing to do.
//   - a witness, and a journal that does not account for it (above): the
//     untrusted prior, every file of the target checked.
//   - the same patch (same intent): its own resume. Every file it planned is
//     planned again, even when "MANIFEST" counts it as up to date: a plan
//     that took over files must not lose them when it is paused. The new
//     plan takes over what the prior took over. When its transfer was done
//     ("downloaded"), the files it produced must still be this plan's: its
//     move's traces must be intact ("downloading" still there, since only a
//     rebuilt copy left in it tells that a marked file was not moved yet;
//     finalize.hpp `find_move_mismatch`), and,
//     when the plan record does not match the plan now made (the store served
//     other content under the same ids, or the record is gone), each file is
//     checked against this plan's chunks, in "downloading" when it is still
//     there, in "content" otherwise. A move's marks run a batch ahead of its
//     renames, so the last batch of marked files gone from "downloading" (a
//     user may have deleted a rebuilt copy the move had not reached) is
//     read back in "content" against this plan's chunks: at most
//     `kMoveMarkBatch` files. All good: the record is written for this plan
//     and the resume goes on. Anything else: an untrusted prior (below).
//   - a patch of another application, or of another branch (a journal copied
//     or linked in from another install, or restored from one): it is no
//     prior of this install and tells nothing of this "content". Without the
//     witness nothing here changed since "MANIFEST" was written: it is only
//     thrown away, and nothing is removed or checked on its account; with
//     the witness, the untrusted prior of a journal that does not account
//     for it (above).
//   - another patch of this branch (another intent, or a journal without
//     one): it is thrown away, and the new plan replaces it. It is untrusted
//     when its move may have begun, or when nothing proves that it took over
//     nothing.
//
// An untrusted prior, before anything else is done (the witness is written
// first, when it was not there: from here on "content" differs from
// "MANIFEST" until a patch completes):
//   1. every file its move may have placed is removed from "content" (as a
//      file, never through a symbolic link, never a directory) unless it is
//      user data by the target's patterns, or both the installed "MANIFEST"
//      and the target hold it: it is a file of another build that the target
//      does not hold, or one the installed build does not list and the target
//      rebuilds anyway. A file the move never reached (a user's own file at a
//      path the prior would have written) is never removed;
//   2. every file the diff counts as up to date (the target's files that are
//     not to be patched, less user data present in "content") is looked at:
//     missing, not a regular file, or of another size, it is patched;
//   3. of the rest, every path of its work list is read back and checked
//     against the target's chunk hashes (chunk_check.hpp); a file that fails
//     is patched.
// A file that passes step 3 holds exactly what the target, and the installed
// "MANIFEST" (which gives it the same chunks), say: it needs nothing. Every
// other file of the work list left in "content" is held by both builds and is
// now among the files to patch, so in the new plan's file intents, which the
// new plan records as taken over ("inherits_files"): a later patch that
// follows this one before it is done checks them again. What the prior's move
// placed and the installed build does not list is gone, so nothing needs to
// remember it.
//
// Cost: a pause and resume of one plan reads nothing back. A patch that
// follows an interrupted one reads back the files of the interrupted one's
// work list that it would otherwise keep, once; switching the target while a
// transfer runs whose plan took over nothing reads nothing.
//
// Thread rule: runs on the operation thread, which holds the application
// lock; the reads of step 3 and of the resume check run on a few threads of
// their own, joined before `settle` returns.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_journal/model.hpp"

namespace tessaron::patch::prior_patch {

// What the journal says of the prior patch.
struct PriorPatch {
  std::optional<tessaron_journal::model::PatchIntent> intent;
  std::set<std::string> checkpoints;
  std::vector<tessaron_journal::model::FileIntent> file_intents;
  // The install directory's content witness was there (content_witness.hpp).
  bool witnessed = false;

  // Nothing in the journal: no intent, checkpoint or file intent (the
  // witness aside).
  bool empty() const noexcept { return !intent && checkpoints.empty() && file_intents.empty(); }
  bool has(std::string_view checkpoint) const { return checkpoints.contains(std::string(checkpoint)); }
  // Its transfer was done: its move may have begun.
  bool downloaded() const;
  // Its plan proves that it took over no file it may not trust.
  bool inherits_nothing() const;
  // Its intent names another application than `application_id`, or another
  // branch than `branch_id` (none: any branch of the application counts): a
  // patch of another install, no prior of this one. A journal without an
  // intent is of no install in particular: false.
  bool of_another_install(std::string_view application_id, std::optional<std::string_view> branch_id) const;
  // Its move marks files before it renames them (a plan of this version).
  bool moves_marked() const;
};

// Reads the prior patch of the journal. Throws: the journal's failure.
PriorPatch read_prior_patch(tessaron_journal::journal::Journal& journal);
// The same, and whether `install_dir` holds the content witness.
PriorPatch read_prior_patch(tessaron_journal::journal::Journal& journal,
                            const absolute_path::AbsolutePath& install_dir);

// The paths of `prior`'s file intents whose file its move may have placed in
// "content" (see above), in journal order; unsafe paths are left out.
// `downloading_dir` is the install's "downloading".
// Throws: the failure of a status other than not-found.
std::vector<std::string> files_its_move_may_have_placed(const PriorPatch& prior,
                                                        const absolute_path::AbsolutePath& downloading_dir,
                                                        const tessaron_fs::FileSystem& fs);

// Whether the install directory holds a patch in progress, of any build: the
// content witness, or a journal with anything in it. False without opening
// anything when there is neither.
// Throws: the journal's failure (journal.hpp: one that cannot be opened).
bool patch_in_progress(const absolute_path::AbsolutePath& install_dir);

// Why forgetting the patch in progress in `install_dir` could leave "content"
// other than "MANIFEST" says: its move may have begun ("downloaded"
// recorded), or nothing proves that it took over no file of such a patch, or
// the content witness is there (whatever the journal says, or when there is
// none). None when nothing of it can have reached "content" (or there is no
// patch in progress): a cancel may then throw it away. The reason reads as
// the end of a sentence, "its move may have begun". The journal is opened
// first, when there is one.
// Throws: the journal's failure (one that cannot be opened included: a full
// disk, a directory at its name), before the witness is looked at.
std::optional<std::string> content_changed_by_patch_in_progress(const absolute_path::AbsolutePath& install_dir);

// The patch about to run.
struct Patch {
  tessaron_journal::model::PatchIntent intent;
  const manifest::Manifest* target = nullptr;
  // The installed manifest (the empty default when nothing is installed).
  const manifest::Manifest* installed = nullptr;
  absolute_path::AbsolutePath install_dir;
};

// What `settle` decided for the plan.
struct Settled {
  // The new plan takes over files it may not trust.
  bool inherits = false;
  // The prior's plan is thrown away: the new plan replaces it (and
  // "downloading" must go first).
  bool start_over = false;
};

// Applies the rules above to the prior patch `prior`: adds to `files_to_patch`
// (the target's files by relative path) what must be patched beyond the diff,
// and removes the files of step 1. The journal is not changed: a prior to
// throw away is replaced by the new plan.
// `observer` is told `chunk_check::kStepCheckedFile` once per file read back.
// Throws: Interrupted (polled while files are read back; nothing is lost
// then: a later run settles the same prior again); the removal's
// path-annotated failure ("tessaron::patch::patcher:366"); the record's write
// failure; the user-data pattern error of the target.
Settled settle(const PriorPatch& prior, const Patch& patch, std::map<std::string, manifest::File>& files_to_patch,
               const tessaron_fs::FileSystem& fs, const interrupt::Interrupt& interrupt,
               const std::function<void(std::string_view)>& observer);

}  // namespace tessaron::patch::prior_patch
