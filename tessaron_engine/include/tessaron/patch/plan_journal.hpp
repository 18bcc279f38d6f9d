// Whether the journal of an install directory may be resumed by a patch, and
// starting over when it may not.
//
// The patch driver calls `reconcile_journal` right after the prior patch is
// settled (prior_patch.hpp) and before it reads the checkpoints. The journal
// is a mismatch, and the patch in progress is thrown away ("downloading"
// removed; the new plan then replaces the journal's plan in one step, so the
// journal is never left without the files the thrown-away plan worked on),
// when:
//   - it holds a patch intent that is not this patch's (another build, other
//     manifests, another branch);
//   - it holds no patch intent but does hold a checkpoint or a file intent.
//     That is a patch whose owner is unknown: a run killed between a new
//     plan's clearing of the intents and the driver storing the intent again,
//     or a journal upgraded from a schema without the intent table. Resuming
//     it for this patch could finish the wrong build and call it a success;
//   - the transfer is not finished ("downloaded" not recorded) and the disk no
//     longer holds what the journal says was written: an uncommitted file
//     intent whose position is above 0 while its file in "downloading" is
//     missing (a symbolic link in its place or on its way counts as missing:
//     nothing in "downloading" is reached through a link) or shorter than
//     that position, a file that is missing although
//     "disk_prepared" is recorded (allocation would be skipped and the writer
//     could not open it), a negative position, or an intent path that could
//     leave "downloading". Recreating such a file would leave zeros below a
//     committed position, so only a new plan is safe.
// A journal that holds nothing, or this patch with its files in place, is
// kept as it is.
//
// Once "downloaded" is recorded, files missing from "downloading" are the
// ones an interrupted move already put into "content": they are not checked.
//
// Thread rule: runs on the operation thread, which holds the application lock.
#pragma once

#include <optional>
#include <string>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_journal/model.hpp"

namespace tessaron::patch::plan {

// Why the journal cannot be resumed by the patch `intent`, or none when it
// can (or holds nothing). `downloading_dir` is the install's "downloading".
// Reads the journal and the status of the files it lists; changes nothing.
// Throws: the journal's failure; a status failure other than not-found.
std::optional<std::string> find_journal_mismatch(tessaron_journal::journal::Journal& journal,
                                                 const tessaron_journal::model::PatchIntent& intent,
                                                 const absolute_path::AbsolutePath& downloading_dir,
                                                 const tessaron_fs::FileSystem& fs);

// `find_journal_mismatch`; on a mismatch logs at info level why (for another
// patch: "This patch does not match the patch in progress on disk. Cleaning up
// and restarting. " stored " != " intent, both in debug form) and removes
// `install_dir`/"downloading" with the plan record (disk.hpp `clean`); the
// journal is left as it is, for the caller's new plan to replace. Returns
// whether there was a mismatch: the caller must then make a new plan
// (plan.hpp `RecordOptions::start_over`).
// Throws: the journal's failure; the removal's I/O failure.
bool reconcile_journal(tessaron_journal::journal::Journal& journal,
                       const tessaron_journal::model::PatchIntent& intent,
                       const absolute_path::AbsolutePath& install_dir,
                       const tessaron_fs::FileSystem& fs = tessaron_fs::system_file_system());

}  // namespace tessaron::patch::plan
