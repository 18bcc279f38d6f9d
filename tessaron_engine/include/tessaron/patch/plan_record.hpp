// The plan record: what a plan was made of, kept beside its journal, so
// that a later run can tell whether the bytes an earlier run committed belong
// to the plan that now uses them.
//
// The journal records how many bytes of each file are written, not which
// chunks they are. The store may serve other content under the same manifest
// ids between two runs of one patch (a republished build, a stale cache):
// trusting the journal's positions then keeps the old chunks and writes the
// new ones after them, and "content" ends up matching neither build. So a new
// plan keeps, for each file it rebuilds, a digest of the file's chunk list;
// a resumed plan compares it with its own, and checks the committed bytes of
// a file whose digest differs (or that has none) against its chunk hashes
// before it keeps any of them (plan.hpp).
//
// The record only ever saves work: a missing or damaged record means "check
// the bytes", never agreement. What a later patch must not trust (files of
// another build an interrupted move may have left, a plan that took them
// over) is kept in the journal itself (prior_patch.hpp), which a user
// freeing space does not delete with "downloading". The record's "inherits"
// line repeats what the journal says, for the log's reader.
//
// File: <install directory>/".tessaron-plan", beside "journal.sqlite" and
// outside "content" and "downloading", so that no path of a build can ever
// take its name. It is replaced whole: the bytes go to ".tessaron-plan.new",
// which is flushed (fsync), renamed over the record, and the directory is
// flushed. The record of a new plan is written before any byte of the plan is
// allocated or written (a crash before that leaves a plan whose positions are
// all 0, which needs no record), and a resumed plan lowers the journal's
// positions before it writes the record that vouches for them, so a crash
// never leaves committed bytes under a record of another plan. It goes with
// "downloading" (disk.hpp `clean`).
//
// Format (version 1), a byte string:
//   "tessaron-plan-record 1\n"
//   "intent " S(application_id) " " S(branch_id) " " S(build_id) " " N
//       then N times " " S(manifest_id) (ascending), then "\n"
//   "inherits " ("0" | "1") "\n"
//   "files " N "\n"
//   N lines: the file's digest as 32 uppercase hexadecimal digits, " ",
//       S(relative path), "\n"; paths in ascending byte order, each once
//   "check " 32 uppercase hexadecimal digits "\n": the BLAKE2b-128 digest of
//       every byte before this line
// S(text) is the text's length in bytes, ":", and the bytes themselves, so a
// path may hold any byte (blanks and line breaks too). Numbers are decimal
// without leading zeros. A file's digest is the BLAKE2b-128 digest of its
// size as 8 little-endian bytes, then, for each chunk in order, its offset
// and its size (8 little-endian bytes each) and its hash (16 bytes, most
// significant first); compressed sizes and modification times play no part.
//
// Reading is strict: a missing or unreadable file, another version, a
// malformed line, a check that does not hold or anything after it read as no
// record.
//
// Thread rule: plain functions; `write_record`, `read_record` and
// `remove_record` touch only the record's files.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron_journal/model.hpp"

namespace tessaron::patch::plan_record {

inline constexpr std::string_view kRecordName = ".tessaron-plan";
inline constexpr std::string_view kRecordTempName = ".tessaron-plan.new";

using Digest = tessaron_hash::Digest;

struct PlanRecord {
  tessaron_journal::model::PatchIntent intent;
  // The plan inherited files it may not trust from an earlier patch.
  bool inherits = false;
  // Relative path -> `chunk_list_digest` of every file the plan rebuilds.
  std::map<std::string, Digest> digests;

  friend bool operator==(const PlanRecord&, const PlanRecord&) = default;
};

// The digest of `file`'s size and chunk list (see the format above).
Digest chunk_list_digest(const manifest::File& file);

// The record of a plan for `intent` that rebuilds `files`.
PlanRecord make_record(const tessaron_journal::model::PatchIntent& intent, bool inherits,
                       const std::map<std::string, manifest::File>& files);

// Whether `record` is the record of a plan for `intent` that rebuilds exactly
// `files` as they are now. False for none.
bool matches(const std::optional<PlanRecord>& record, const tessaron_journal::model::PatchIntent& intent,
             const std::map<std::string, manifest::File>& files);

// The file's bytes, and the record they hold (none for anything malformed).
std::string encode(const PlanRecord& record);
std::optional<PlanRecord> decode(std::string_view bytes);

// The record in the install directory `install_dir`, reached without
// following a symbolic link (in place of the record), or none when there is
// none or it cannot be read or decoded (logged at debug level). Never throws
// but std::bad_alloc.
std::optional<PlanRecord> read_record(const absolute_path::AbsolutePath& install_dir);

// Replaces the record in `install_dir` (made when missing) by `record`, as
// described above. A directory standing where the record goes is removed
// first. `install_dir` itself is reached as the system resolves it, here and
// in `remove_record`: a symbolic link at its path (the install directory
// kept on another drive) is the user's, and stays. (`read_record` reads no
// record through such a link: the committed bytes are then checked, which
// only costs time.)
// Throws: a path-annotated failure ("tessaron::patch::plan_record:NN") of the
// step that failed; the temporary file is removed then, and the record that
// was there stays as it was.
void write_record(const absolute_path::AbsolutePath& install_dir, const PlanRecord& record,
                  const tessaron_fs::FileSystem& fs);

// Removes the record and its temporary file from `install_dir`, whichever are
// there (never through a symbolic link).
// Throws: the path-annotated failure ("tessaron::patch::plan_record:66") of
// a removal that fails for another reason than the file's absence.
void remove_record(const absolute_path::AbsolutePath& install_dir, const tessaron_fs::FileSystem& fs);

}  // namespace tessaron::patch::plan_record
