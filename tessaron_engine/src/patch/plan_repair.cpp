#include "tessaron/patch/plan_repair.hpp"

#include <unordered_set>

namespace tessaron::patch::plan {
namespace {

// Chunk hashes are BLAKE2b digests: their low bits spread a hash table.
struct HashOfChunkHash {
  std::size_t operator()(manifest::ChunkHash hash) const noexcept { return static_cast<std::size_t>(hash); }
};

}  // namespace

Plan plan_repair(const CorruptChunks& corrupt_chunks, const std::map<std::string, manifest::File>& files) {
  Plan plan;
  if (corrupt_chunks.empty()) return plan;

  std::unordered_set<manifest::ChunkHash, HashOfChunkHash> seen;
  for (const auto& [relative_path, file] : files) {
    for (const manifest::Chunk& chunk : file.chunks) {
      const auto corrupt = corrupt_chunks.find(chunk.hash);
      if (corrupt == corrupt_chunks.end() || !seen.insert(chunk.hash).second) continue;
      const std::uint64_t compressed = manifest::compressed_size(chunk);
      for (const ChunkLocation& location : corrupt->second) {
        if (location.size == 0) continue;
        plan.stats.add_planned_chunk(location.size, compressed);
        plan.read_requests.push_back(PatchChunk{chunk.hash, location.path, location.offset, location.size, compressed});
      }
      // Every corrupt hash has found its first occurrence: the rest of the
      // build plans nothing more.
      if (seen.size() == corrupt_chunks.size()) return plan;
    }
  }
  return plan;
}

}  // namespace tessaron::patch::plan
