// Helpers of the parcel reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::reader::utils {

// Chunk hashes are uniform already: their low 64 bits spread a hash table.
struct ChunkHashHasher {
  std::size_t operator()(types::ChunkHash hash) const noexcept { return static_cast<std::size_t>(hash); }
};

using CacheableHashes = std::unordered_map<types::ChunkHash, std::uint64_t, ChunkHashHasher>;

// The most bytes any chunk's body may take on the wire: far above the real
// chunks of 1 MiB. Planning refuses a chunk whose size or compressed size is
// above it (tessaron::patch::plan::kMaxChunkSize).
inline constexpr std::uint64_t kMaxChunkBodyBytes = std::uint64_t{64} << 20;

// How long the body of a successful answer for `chunk` may be: the larger of
// its compressed size and the longest zstd frame of its plain size
// (ZSTD_compressBound), never more than kMaxChunkBodyBytes. The compressed
// size is the manifest's word only (0 or the plain size when it gives none,
// or one that is simply off): the chunk's hash decides whether the bytes are
// right, so the bound must not refuse a frame its plain size allows. It only
// cuts a body that no frame of the chunk can be.
std::size_t chunk_body_bound(const types::ChunkInfo& chunk) noexcept;

// For every hash planned at least twice in `parcels`, the number of its
// occurrences minus one. Every planned chunk counts, including those the disk
// chunk source will serve.
CacheableHashes compute_cacheable_hashes(const std::vector<types::ChunkParcel>& parcels);

}  // namespace tessaron_parcel::reader::utils
