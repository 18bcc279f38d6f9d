/*
 * Grows parcels from adjacent chunks of one file and reduces a downloaded parcel to its write
 * summary. A parcel starts with one chunk, takes more through `push` until that returns false, and
 * is then closed with `finalize`.
 */
#include "tessaron_parcel/types.hpp"

#include <utility>

namespace tessaron_parcel::types {

ChunkParcel::ChunkParcel(SharedPath path, ChunkInfo chunk)
    : uncompressed_size(chunk.size),
      compressed_size(chunk.compressed_size),
      offset(chunk.offset),
      relative_path(std::move(path)) {
  chunk.index = 0;
  chunks.push_back(chunk);
}

bool ChunkParcel::push(ChunkInfo chunk, std::uint64_t max_parcel_bytes) {
  // The size test looks at the parcel before the chunk is added.
  if (uncompressed_size >= max_parcel_bytes) return false;
  std::uint64_t end = 0;
  // With offset 100 and 50 bytes held, only a chunk at 150 fits; a gap or overlap is refused.
  if (__builtin_add_overflow(offset, uncompressed_size, &end) || end != chunk.offset) return false;
  std::uint64_t new_end = 0;
  std::uint64_t new_compressed = 0;
  // Both sums are checked before a member changes, so a refused chunk leaves the parcel as it was.
  if (__builtin_add_overflow(end, chunk.size, &new_end) ||
      __builtin_add_overflow(compressed_size, chunk.compressed_size, &new_compressed)) {
    return false;
  }
  uncompressed_size += chunk.size;
  compressed_size = new_compressed;
  chunk.index = chunks.size();
  chunks.push_back(chunk);
  return true;
}

std::optional<ChunkParcel> ChunkParcel::finalize() && {
  if (uncompressed_size == 0) return std::nullopt;
  return std::move(*this);
}

ChunkParcelWithIdentifier ChunkParcel::with_identifier(std::uint64_t id) && {
  return {id, std::move(*this)};
}

ParcelWriteSummary DownloadedParcel::into_write_summary() && {
  ParcelWriteSummary summary{std::move(relative_path), data.size(), compressed_size, chunks.size()};
  chunks = {};
  data = ByteBuffer();
  return summary;
}

}  // namespace tessaron_parcel::types
