// Verification: reads installed files back and checks every chunk against its
// hash, so that a repair fetches exactly the chunks that are wrong.
//
// A chunk is good when the 16-byte BLAKE2b digest of its bytes, read
// big-endian, equals its hash. A chunk that hashes differently is recorded in
// the result, never reported as an error. A file that cannot be opened or read
// to the end (missing, truncated, a directory, a FIFO or device in its place,
// an I/O error) is not an error either: every chunk of it, zero-size ones
// included, is recorded corrupt at its own offset, so that a repair rewrites
// the whole file.
//
// Progress: while a file is read, a `Stats` event carries the bytes checked
// since that file's previous `Stats` event, sent as soon as the count passes
// 2 MiB (strictly) and once more for the rest after the file's last chunk.
// The `bytes_verified` of all `Stats` events of a pass add up to the sizes of
// the chunks read, whatever the number of workers.
//
// Work sharing: `verify_files` runs on processors − 1 worker threads (at
// least one) through `tessaron::util::execute_unordered`. A large file is cut
// into chunk ranges that different workers check at the same time, so that a
// single huge file does not hold the pass on one core. Ranges are cut only
// where a file's `Stats` count starts again from 0, so the events are the
// ones a single reader of the whole file would send; a read failure anywhere
// in a file still marks the whole file corrupt.
//
// Cancelling: verification takes no interrupt flag. A listener that stops
// listening drops its receiver; the next `Stats` send then fails, the worker
// stops reading, and `verify_files` fails with "sending on a closed channel"
// once every worker has stopped: each stops at its next `Stats` event, a
// little over 2 MiB of reading later at most.
//
// Thread rule: the functions may run on any thread and share nothing between
// calls; the event sender is shared by the workers of one call (the channel is
// multi-producer). `VerificationResult` values belong to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron/patch/chunk_location.hpp"
#include "tessaron_error/failure.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron::verify {

using manifest::ChunkHash;
using patch::ChunkLocation;

// The corrupt chunks of a verification pass: chunk hash -> every place where
// a chunk with that hash failed its check. One hash may be listed at several
// places, in several files; inside one file the places are in chunk order.
struct VerificationResult {
  std::map<ChunkHash, std::vector<ChunkLocation>> corrupt_chunks;

  // True when no chunk is corrupt.
  bool is_valid() const noexcept { return corrupt_chunks.empty(); }
  // Appends each list of `other` to the list of the same hash.
  void merge(VerificationResult other);
  // Appends `location` to the list of `hash`.
  void mark_corrupt(ChunkHash hash, ChunkLocation location);
  // The number of corrupt places over all hashes (not of distinct hashes).
  std::size_t corrupt_chunk_count() const noexcept;

  friend bool operator==(const VerificationResult&, const VerificationResult&) = default;
};

// VerificationResult { corrupt_chunks: {<hash in decimal>: [ChunkLocation { ... }, ...], ...} }
std::string debug_string(const VerificationResult& result);

// The events of a verification run, in tag order: progress, the merged result
// at the end, or the failure that ended it.
struct Stats {
  // Bytes checked in one file since that file's previous `Stats` event.
  std::uint64_t bytes_verified = 0;
};
struct Complete {
  VerificationResult result;
};
struct FatalError {
  tessaron_error::Error error;
};
using VerificationEvent = std::variant<Stats, Complete, FatalError>;

// Stats { bytes_verified: 4194304 } / Complete { result: VerificationResult { ... } } /
// FatalError(<the error's debug text>)
std::string debug_string(const VerificationEvent& event);

// Where the events go. Sends never block; a failed send means the listener is
// gone.
using EventSender = thread_utils::Sender<VerificationEvent>;

// How `verify_files` shares its work. The defaults are the product's; tests
// and benchmarks set them to reach particular layouts.
struct VerifyOptions {
  // Worker threads; 0 means processors − 1, at least 1.
  std::size_t workers = 0;
  // A file is cut into ranges of at least this many bytes (each ends at the
  // first point after it where the file's `Stats` count starts again);
  // smaller files are one work item each.
  std::uint64_t range_bytes = 32ull << 20;
};

// Checks every chunk of `file`, read from `file_path` (the chunks lie end to
// end from offset 0); `relative_path` names the file in the locations of the
// result. Sends `Stats` events as described above. Never throws except
// std::bad_alloc: an unreadable file gives the all-corrupt result (logged at
// debug level "Failed to open or read file. file_path=... err=..."). When a
// `Stats` event cannot be sent, reading stops and the result found so far is
// returned; it is of no use to anyone then.
VerificationResult verify_chunks(const EventSender& sender, const manifest::File& file,
                                 const absolute_path::AbsolutePath& file_path,
                                 std::string_view relative_path);

// Checks every file of `files` (relative path -> File) below `directory` and
// returns the merged result, files in the order their checks finished.
// Throws: the `Error` of the parallel execution (a worker that could not be
// started, a crash of a worker as `ThreadPanic`), or the closed-channel
// failure when the listener went away (see Cancelling). No partial result.
VerificationResult verify_files(const absolute_path::AbsolutePath& directory,
                                const std::map<std::string, manifest::File>& files,
                                const EventSender& sender, const VerifyOptions& options = {});

// The library entry for a whole install: reads `install_directory`/"MANIFEST",
// leaves out its user-data files, and checks the rest below
// `install_directory`/"content".
// Throws: `ManifestReadFailed`, the user-data pattern error, or what
// `verify_files` throws.
VerificationResult verify(const absolute_path::AbsolutePath& install_directory, const EventSender& sender);

// The body of the thread a repair starts for one verification pass: runs
// `verify_files` and sends its outcome as exactly one event, `Complete` with
// the result or `FatalError` holding `VerifierFailed` (inner: the failure's
// debug text), the latter also logged at warning level "Failed to verify.
// error=...". A crash becomes the `VerifierFailed` of a `ThreadPanic` after
// the crash hook has heard of it. A send that fails because nobody listens is
// ignored. Never throws.
void run_verification(absolute_path::AbsolutePath content_directory,
                      std::map<std::string, manifest::File> files, EventSender sender,
                      VerifyOptions options = {}) noexcept;

}  // namespace tessaron::verify
