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

// For every hash planned at least twice in `parcels`, the number of its
// occurrences minus one. Every planned chunk counts, including those the disk
// chunk source will serve.
CacheableHashes compute_cacheable_hashes(const std::vector<types::ChunkParcel>& parcels);

}  // namespace tessaron_parcel::reader::utils
