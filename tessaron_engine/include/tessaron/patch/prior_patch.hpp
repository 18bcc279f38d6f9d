// The patch before this one: what the journal (and the plan record beside
// the files in "downloading") tell of it, and what a new patch must not trust
// because of it.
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
// So before a patch diffs against "MANIFEST", `settle` looks at the prior
// patch the journal records:
//
//   - none: nothing to do.
//   - the same patch (same intent): its own resume, as always. Every file it
//     planned (its uncommitted file intents, and the files its plan record
//     names) is planned again, even when "MANIFEST" counts it as up to date:
//     a patch that inherited files (below) must not lose them when it is
//     paused; and when its journal is thrown away (a rebuilt file changed,
//     plan_journal.hpp), the driver writes such a plan's record before the
//     journal is cleared. When its transfer was done ("downloaded") and its
//     plan record
//     does not match the plan now made (the store served other content under
//     the same ids, or there is no record), the files it produced are
//     checked against this plan's chunks before they are trusted: each file
//     still in "downloading" there, each file already moved in "content".
//     All good: the record is written for this plan and the resume goes on.
//     Anything else: it is handled as an untrusted prior (below).
//   - another patch (another intent, or a journal without one): it is thrown
//     away, as before, by `plan_journal.hpp`. It is also untrusted when its
//     move may have begun ("downloaded" recorded), when its plan record says
//     it inherited files, or when it has no readable record (a journal of an
//     earlier version, a record that was never kept): nothing then proves
//     that "content" is as "MANIFEST" says.
//
// An untrusted prior. Its work list W is every path of its file intents and
// of its plan record. Then, before anything else is done:
//   1. every path of W that the target does not hold, and that is not user
//      data by the target's patterns, is removed from "content" when it is a
//      file (never through a symbolic link, never a directory): it is a file
//      of another build, or one the target drops anyway;
//   2. every file the diff counts as up to date (the target's files that are
//      not to be patched, less user data present in "content") is looked at:
//      missing, not a regular file, or of another size, it is patched;
//   3. of the rest, every path of W is read back and checked against the
//      target's chunk hashes (chunk_check.hpp); a file that fails is patched.
// A file that passes the check of step 3 holds exactly what the target, and
// the installed "MANIFEST" (which gives it the same chunks), say: it needs
// nothing. Every other file a later patch could mistake for up to date is
// now among the files to patch, and so in this patch's own journal and plan
// record; the new plan records that it inherits them, so that a later patch
// which follows this one before it is done checks them again. Then
// "downloading" is removed, the new plan's record written (inheriting), and
// only then is the prior's journal cleared: a crash at any point leaves
// either the prior's record or the new one.
//
// Cost: a pause and resume of one plan reads nothing back. A patch that
// follows an interrupted one reads back the files of the interrupted one's
// work list that it would otherwise keep, once; switching the target while a
// transfer runs (nothing moved yet, record present) reads nothing. A plan
// without a record (an earlier version's journal, a run stopped between
// planning and writing the record, a record damaged) is taken to have
// inherited files when it is resumed: nothing says it did not, and the price
// is one check of its work list if another target follows it.
//
// What is not covered: a target that takes the plan record's names keeps no
// record (plan_record.hpp). A patch that follows an untrusted prior with such
// a target carries what it inherited in its journal alone, which a crash in
// the moment between the prior's journal being cleared and the new plan's
// file intents being logged loses.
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
#include "tessaron/patch/plan_record.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_journal/model.hpp"

namespace tessaron::patch::prior_patch {

// What the journal and the plan record say of the prior patch.
struct PriorPatch {
  // The journal's intent; the record's when the journal holds none.
  std::optional<tessaron_journal::model::PatchIntent> intent;
  std::set<std::string> checkpoints;
  std::vector<tessaron_journal::model::FileIntent> file_intents;
  // The plan record, when it is readable and belongs to `intent` (or the
  // journal holds no intent).
  std::optional<plan_record::PlanRecord> record;

  // Nothing at all: no intent, checkpoint, file intent or record.
  bool empty() const noexcept { return !intent && checkpoints.empty() && file_intents.empty() && !record; }
};

// Reads the prior patch of the journal and of `downloading_dir`'s record
// (not read when `record_kept` is false: the target takes its names).
// Throws: the journal's failure.
PriorPatch read_prior_patch(tessaron_journal::journal::Journal& journal,
                            const absolute_path::AbsolutePath& downloading_dir, bool record_kept);

// Whether the install directory holds a patch in progress, of any build: a
// journal with anything in it, or a plan record. False without opening
// anything when there is neither a journal nor a record. `target` decides
// whether a record is looked for (plan_record.hpp).
// Throws: the journal's failure.
bool patch_in_progress(const absolute_path::AbsolutePath& install_dir, const manifest::Manifest& target);

// Why forgetting the patch in progress in `install_dir` would leave
// "content" other than "MANIFEST" says: its move may have begun
// ("downloaded" recorded), or its plan record says it inherited files of such
// a patch. None when nothing of it can have reached "content" (or there is no
// patch in progress): a cancel may then throw it away. The reason reads as
// the end of a sentence, "its move may have begun".
// Throws: the journal's failure.
std::optional<std::string> content_changed_by_patch_in_progress(const absolute_path::AbsolutePath& install_dir);

// The patch about to run.
struct Patch {
  tessaron_journal::model::PatchIntent intent;
  const manifest::Manifest* target = nullptr;
  absolute_path::AbsolutePath install_dir;
  // False when the target takes the plan record's names.
  bool record_kept = true;
};

// What `settle` decided for the plan.
struct Settled {
  // The new plan inherits files it may not trust: its record says so.
  bool inherits = false;
  // The prior's journal was cleared (its record and "downloading" with it).
  bool discarded = false;
};

// Applies the rules above to the prior patch `prior`: adds to `files_to_patch`
// (the target's files by relative path) what must be patched beyond the diff,
// removes the files of step 1, and, for an untrusted prior, clears it.
// `observer` is told `chunk_check::kStepCheckedFile` once per file read back.
// Throws: Interrupted (polled while files are read back; nothing is cleared
// then, and a later run starts over); the removal's path-annotated failure
// ("tessaron::patch::patcher:366"); the record's write failure; the journal's
// failure; the user-data pattern error of the target.
Settled settle(const PriorPatch& prior, const Patch& patch, std::map<std::string, manifest::File>& files_to_patch,
               tessaron_journal::journal::Journal& journal, const tessaron_fs::FileSystem& fs,
               const interrupt::Interrupt& interrupt, const std::function<void(std::string_view)>& observer);

}  // namespace tessaron::patch::prior_patch
