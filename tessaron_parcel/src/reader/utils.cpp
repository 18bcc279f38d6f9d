#include "tessaron_parcel/reader/utils.hpp"

#include <zstd.h>

#include <algorithm>

namespace tessaron_parcel::reader::utils {

std::size_t chunk_body_bound(const types::ChunkInfo& chunk) noexcept {
  // ZSTD_compressBound answers an error code for sizes it cannot bound; any
  // size from the cap up has a frame bound past the cap anyway.
  const std::size_t frame = chunk.size < kMaxChunkBodyBytes ? ZSTD_compressBound(chunk.size) : kMaxChunkBodyBytes;
  const std::uint64_t frame_bound = ZSTD_isError(frame) != 0 ? kMaxChunkBodyBytes : frame;
  return static_cast<std::size_t>(std::min(std::max(frame_bound, chunk.compressed_size), kMaxChunkBodyBytes));
}

CacheableHashes compute_cacheable_hashes(const std::vector<types::ChunkParcel>& parcels) {
  CacheableHashes counts;
  for (const types::ChunkParcel& parcel : parcels) {
    for (const types::ChunkInfo& chunk : parcel.chunks) ++counts[chunk.hash];
  }
  std::erase_if(counts, [](const auto& entry) { return entry.second < 2; });
  for (auto& [hash, count] : counts) --count;
  return counts;
}

}  // namespace tessaron_parcel::reader::utils
