#include "tessaron_parcel/reader/utils.hpp"

namespace tessaron_parcel::reader::utils {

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
