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

// How long the downloaded body of `chunk` may be: its compressed size, when
// the manifest gives one. Planning gives the plain size when it does not (a
// compressed size equal to the plain size), and a zstd frame of
// incompressible data is longer than that: the bound is then the longest
// frame of the plain size (ZSTD_compressBound). Never more than
// kMaxChunkBodyBytes.
std::size_t chunk_body_bound(const types::ChunkInfo& chunk) noexcept;

// For every hash planned at least twice in `parcels`, the number of its
// occurrences minus one. Every planned chunk counts, including those the disk
// chunk source will serve.
CacheableHashes compute_cacheable_hashes(const std::vector<types::ChunkParcel>& parcels);

}  // namespace tessaron_parcel::reader::utils
