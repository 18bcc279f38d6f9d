// The interfaces through which the chunk transfer reaches the rest of the
// engine. The transfer declares them; other parts implement them:
//   GetChunkHash, GetRelativePath  the patch's chunk request (and ChunkInfo)
//   ChunkRequestSigner             the request signer of the store API layer
//   ParcelReaderProgressReporter   the patching engine's progress reporter
//   ParcelWriterProgressReporter   the same progress reporter
// The writer's journal interface is tessaron_journal::FileJournal.
#pragma once

#include <concepts>
#include <memory>
#include <string>

#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::traits {

// A value that knows the hash of its chunk.
template <class T>
concept GetChunkHash = requires(const T& t) {
  { t.get_chunk_hash() } -> std::same_as<types::ChunkHash>;
};

// A value that knows the shared relative path of its chunk's target file.
template <class T>
concept GetRelativePath = requires(const T& t) {
  { t.get_relative_path() } -> std::convertible_to<const types::SharedPath&>;
};

// Turns a chunk into its signed download URL.
// Thread rule: the reader thread calls `sign`; `refresh_signatures` runs on a
// helper thread of the reader, one call at a time, while the reader goes on
// signing. A signer whose signatures can change must therefore let `sign`
// run during a refresh (a lock, or an immutable set swapped whole) and
// replace its signatures at once. The helper thread may outlive the reader
// (the reader never waits for a refresh), so a signer must not rely on
// anything that the reader's owner releases.
class ChunkRequestSigner {
 public:
  virtual ~ChunkRequestSigner() = default;
  // The signed URL of the chunk. Called for every chunk sent to the network,
  // first requests and retries alike.
  // Throws: Error (the signer's failure); it ends the reader.
  virtual std::string sign(const types::ChunkInfoWithParcelIdentifier& chunk) const = 0;

  // The content server refused a signed URL (401 or 403): the signatures may
  // have expired during a long transfer. The reader calls this on its helper
  // thread and signs the refused chunk's retry once it has returned; it may
  // block while the signer asks the store (it should end promptly when the
  // operation is paused or cancelled). A signer whose signatures can be
  // fetched again must:
  //   - apply its own rate rule (at most one fetch per interval), since every
  //     refused chunk asks, and do nothing (successfully) inside it;
  //   - fetch the new signatures into a new set and replace the current set
  //     only when the whole fetch succeeded;
  //   - on a failed fetch keep the current signatures, log a warning, and
  //     return normally: a store hiccup must not end the transfer (the
  //     refused chunk is retried after its backoff, and asks again).
  // Returns false when the rate rule held the fetch back (fresher signatures
  // may come later), true when the signer asked the store, whatever came of
  // it: a refusal of the signatures it then holds may end the transfer
  // (reader.hpp, giving up).
  // The default does nothing and returns true: signatures that never expire.
  // Throws: nothing the reader depends on; should a signer throw anyway, the
  // reader logs a warning and goes on as after a fetch that failed.
  virtual bool refresh_signatures() { return true; }
};

// The parcel reader's progress reports.
// Thread rule: called on the reader thread only.
class ParcelReaderProgressReporter {
 public:
  virtual ~ParcelReaderProgressReporter() = default;
  // A chunk arrived intact from the network; `cache_hit` when the request
  // cache answered it. Throws: Error (the engine no longer listens); it ends
  // the reader.
  virtual void handle_chunk_read_from_network(bool cache_hit, types::ChunkReadSummary summary) = 0;
  // A chunk was read and verified from an installed file. Throws as above.
  virtual void handle_chunk_read_from_disk(types::ChunkReadSummary summary) = 0;
  // The receiver of the reader thread's fatal error.
  virtual std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> get_failure_reporter() = 0;
};

// The parcel writer's progress reports.
// Thread rule: called on the writer's manager thread only.
class ParcelWriterProgressReporter {
 public:
  virtual ~ParcelWriterProgressReporter() = default;
  // A parcel has been written to its file. Throws: Error (the engine no longer
  // listens); it ends the writer.
  virtual void handle_parcel_written_to_disk(types::ParcelWriteSummary summary) = 0;
  // The bytes waiting to be written reached the high watermark: the reader is
  // to pause. Throws as above.
  virtual void handle_parcel_writer_buffer_high_watermark_hit() = 0;
  // The bytes waiting to be written fell below the low watermark: the reader
  // may resume. Throws as above.
  virtual void handle_parcel_writer_buffer_low_watermark_hit() = 0;
  // The receiver of the manager thread's fatal error.
  virtual std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> get_failure_reporter() = 0;
};

}  // namespace tessaron_parcel::traits
