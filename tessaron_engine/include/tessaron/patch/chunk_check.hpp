// Bytes that an earlier run put on disk, checked against the chunk hashes of
// the plan that now wants to use them, the way the disk chunk source checks a
// chunk it takes from an installed file: a chunk is good when the 16-byte
// BLAKE2b digest of its bytes, read big-endian, equals its hash.
//
// A resumed plan checks the committed prefix of a rebuilt file whose chunk
// list changed since the bytes were written (plan.hpp); a patch that follows
// an interrupted one checks the files that one may have moved into "content"
// (prior_patch.hpp).
//
// Nothing here fails: a file that cannot be opened or read (missing, a
// directory, shorter than its chunks, an I/O error) is simply not good from
// where the read fails, which is what the callers must assume of it.
//
// Thread rule: plain functions; `check_files` runs its files on a few worker
// threads of its own, joined before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/manifest/file.hpp"

namespace tessaron::patch::chunk_check {

// The step name the callers tell their observer once per file whose bytes
// they read back and hashed.
inline constexpr std::string_view kStepCheckedFile = "checked_file";

// How the file is reached.
enum class Reach : std::uint8_t {
  // A file of the engine's own "downloading": a symbolic link in its place
  // is no rebuilt file, and counts as missing.
  NoLinks,
  // An installed file: a link the user made there leads where they chose.
  FollowLinks,
};

// One file to check: its path, its chunks, and how much of it to trust at most.
struct CheckRequest {
  absolute_path::AbsolutePath path;
  const manifest::File* file = nullptr;
  // Only chunks that end at or below this offset are checked (the file's
  // size: all of them).
  std::uint64_t limit = 0;
  Reach reach = Reach::NoLinks;
};

// The end of the longest run of the request's chunks from offset 0 that end
// at or below `limit` and whose bytes hash to their hashes (0 when the first
// chunk with bytes is wrong). Zero-size chunks hold no bytes and pass.
// Stops reading (and gives what it has verified so far) once `interrupt` is
// set. Never throws but std::bad_alloc.
std::uint64_t verified_length(const CheckRequest& request, const interrupt::Interrupt& interrupt);

// Whether the request's file is exactly its `file`: a regular file of the
// file's size whose chunks all hash right (`limit` is ignored).
bool holds_file(const CheckRequest& request, const interrupt::Interrupt& interrupt);

// What `check_files` found of one request.
struct Checked {
  // As `verified_length`.
  std::uint64_t verified = 0;
  // As `holds_file`.
  bool whole = false;
};

// Every request checked, on a few threads; the outcomes in request order.
// `on_checked` (when set) is called on the calling thread once per request,
// after all are done.
// Throws: Interrupted when `interrupt` was set before all were checked; the
// failure to start a thread; ThreadPanic for a crash of one.
std::vector<Checked> check_files(const std::vector<CheckRequest>& requests, const interrupt::Interrupt& interrupt,
                                 const std::function<void()>& on_checked = {});

}  // namespace tessaron::patch::chunk_check
