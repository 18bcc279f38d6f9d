// The records of the chunk transfer: chunks to place, parcels (runs of chunks
// that lie back to back in one file), downloaded parcels and the progress
// records of the parcel threads. Parcels exist only in memory; nothing here is
// stored.
//
// All sizes and offsets are unsigned 64-bit byte counts. A chunk hash is the
// 16-byte BLAKE2b digest of the chunk's uncompressed bytes read big-endian.
//
// Thread rule: plain values; a record is used by one thread at a time and may
// move between threads (the shared path inside is immutable).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "tessaron_hash/blake2b.hpp"
#include "tessaron_base/byte_buffer.hpp"
#include "tessaron_parcel/relative_path.hpp"

namespace tessaron_parcel::types {

using ChunkHash = tessaron_hash::u128;
using relative_path::SharedPath;
using tessaron_base::byte_buffer::ByteBuffer;

// Progress record of one chunk fetched.
struct ChunkReadSummary {
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  friend bool operator==(const ChunkReadSummary&, const ChunkReadSummary&) = default;
};

struct ChunkInfoWithParcelIdentifier;

// One chunk to place into its target file.
struct ChunkInfo {
  ChunkHash hash = 0;
  std::uint64_t offset = 0;  // byte offset in the target file
  std::uint64_t size = 0;    // uncompressed length
  // Length of the compressed frame as the caller gives it (the plain size
  // when the manifest gives none): for progress and statistics; with the
  // plain size it sets the bound of a downloaded body (reader/utils.hpp,
  // chunk_body_bound), but it is never compared with a body.
  std::uint64_t compressed_size = 0;
  std::uint64_t index = 0;  // position inside its parcel; 0 until placed

  ChunkHash get_chunk_hash() const noexcept { return hash; }
  ChunkReadSummary read_summary() const noexcept { return {size, compressed_size}; }
  ChunkInfoWithParcelIdentifier with_identifier(std::uint64_t id) const noexcept;

  friend bool operator==(const ChunkInfo&, const ChunkInfo&) = default;
};

// A chunk tagged with the id of its parcel: the payload of every disk and
// network request.
struct ChunkInfoWithParcelIdentifier {
  std::uint64_t id = 0;
  ChunkInfo chunk_info;

  ChunkHash get_chunk_hash() const noexcept { return chunk_info.hash; }
  explicit operator ChunkInfo() const noexcept { return chunk_info; }

  friend bool operator==(const ChunkInfoWithParcelIdentifier&, const ChunkInfoWithParcelIdentifier&) = default;
};

inline ChunkInfoWithParcelIdentifier ChunkInfo::with_identifier(std::uint64_t id) const noexcept {
  return {id, *this};
}

struct ChunkParcelWithIdentifier;

// A run of chunks of one file, contiguous in the file.
//
// Invariants: `chunks` is non-empty; chunk i has `index` i; the first chunk
// starts at `offset` and each further chunk starts where the one before it
// ends; `uncompressed_size` and `compressed_size` are the sums of the chunks'
// sizes, so the parcel covers [offset, offset + uncompressed_size) of its file.
// `push` never lets the parcel's end or its compressed sum pass 2^64.
struct ChunkParcel {
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t offset = 0;
  SharedPath relative_path;
  std::vector<ChunkInfo> chunks;

  ChunkParcel() = default;
  // A parcel holding only `chunk` (its index set to 0).
  ChunkParcel(SharedPath path, ChunkInfo chunk);

  // Appends `chunk` (setting its index) and answers true, or answers false
  // and leaves the parcel unchanged when the chunk does not continue it:
  //   - the parcel already holds at least `max_parcel_bytes` (so its last
  //     chunk may carry it past the limit, and a single chunk larger than the
  //     limit forms a parcel of its own);
  //   - the chunk does not start where the parcel ends (a gap, an overlap or a
  //     chunk out of order);
  //   - the parcel's end or compressed sum would pass 2^64.
  bool push(ChunkInfo chunk, std::uint64_t max_parcel_bytes);

  // The parcel itself, or nothing when it holds no bytes (only empty chunks).
  std::optional<ChunkParcel> finalize() &&;

  ChunkParcelWithIdentifier with_identifier(std::uint64_t id) &&;

  friend bool operator==(const ChunkParcel&, const ChunkParcel&) = default;
};

// A parcel with its id. Ids are 1, 2, 3, ... in planning order, which is the
// order in which parcels reach the writer.
struct ChunkParcelWithIdentifier {
  std::uint64_t id = 0;
  ChunkParcel parcel;
};

// Progress record of a written parcel.
struct ParcelWriteSummary {
  SharedPath relative_path;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t num_chunks = 0;
};

// A parcel whose bytes are all present: byte k of `data` is the file byte at
// `offset` + k, and `data.size()` is the parcel's uncompressed size.
struct DownloadedParcel {
  std::uint64_t compressed_size = 0;
  std::uint64_t offset = 0;
  SharedPath relative_path;
  std::vector<ChunkInfo> chunks;
  ByteBuffer data;

  // The parcel's summary; releases the chunk list and the buffer.
  ParcelWriteSummary into_write_summary() &&;
};

}  // namespace tessaron_parcel::types
