// The content witness: a small file in the install directory that says, and
// keeps saying through a crash or a power cut, that a patch may have changed
// "content" since "MANIFEST" was last written.
//
// The patch journal tells what a stopped patch did (prior_patch.hpp), but it
// is the easiest file of the install to lose: SQLite commits to its
// write-ahead log without a flush, a damaged file or one of a later engine
// version is wiped and replaced by an empty one, a user freeing space may
// delete it. Lost, it would let a Cancel call the installed build complete,
// or a patch trust "MANIFEST", over files of another build. The witness is
// what survives that: while it is there, a journal that cannot account for
// what changed "content" (missing, emptied, damaged, of another branch, or
// showing no move) is not believed. A Cancel is refused, and the next patch
// checks every file of its target against the target's chunks before it
// reports complete (prior_patch.hpp).
//
// Its life:
//   - written, and flushed with its directory, before the first change a
//     patch makes to "content": before its move's first rename, and before a
//     patch that follows an untrusted one removes the files that one placed;
//   - removed once "MANIFEST" describes "content" again: right after the
//     driver has written the new "MANIFEST", and by an uninstall once the
//     build is gone. A removal lost in a power cut only costs the next patch
//     a check of every file.
// A Cancel never removes it: while it is there, a Cancel is refused.
//
// File: <install directory>/".tessaron-content-changed", beside the journal
// and outside "content", replaced atomically (util/replace_file.hpp). Its
// text says which patch wrote it, for the log's reader:
//   "tessaron-content-changed 1\n"
//   "intent " S(application_id) " " S(branch_id) " " S(build_id) "\n"
// with S(text) the text's length in bytes, ":" and the bytes. Only its
// presence counts: any entry at its name (a link, a directory, a file of any
// content) is a witness, so that nothing a user or a crash leaves there can
// make it say less.
//
// Thread rule: plain functions; they touch only the witness's files. The
// driver calls them on the operation thread, which holds the application
// lock of the directory.
#pragma once

#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron_journal/model.hpp"

namespace tessaron::patch::content_witness {

inline constexpr std::string_view kWitnessName = ".tessaron-content-changed";

// Whether the witness is in `install_dir` (no link followed). A status that
// cannot be read (a permission) counts as present; a missing directory as
// absent.
bool present(const absolute_path::AbsolutePath& install_dir) noexcept;

// Makes sure the witness is in `install_dir`, written for `intent` when it
// was not there, flushed with the directory before this returns.
// Throws: the path-annotated failure ("tessaron::patch::content_witness:1")
// of the write; nothing has changed in "content" then.
void make_sure_present(const absolute_path::AbsolutePath& install_dir,
                       const tessaron_journal::model::PatchIntent& intent, const tessaron_fs::FileSystem& fs);

// Removes the witness from `install_dir` when it is there (never through a
// link at its name; a directory at its name is removed with what it holds)
// and flushes the directory. A link at the install directory's own path (the
// folder kept on another drive) is followed.
// Throws: the path-annotated failure ("tessaron::patch::content_witness:2").
void remove(const absolute_path::AbsolutePath& install_dir, const tessaron_fs::FileSystem& fs);

}  // namespace tessaron::patch::content_witness
