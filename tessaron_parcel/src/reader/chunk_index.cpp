/*
 * Tells which chunks are known under a base directory and where, by asking a `Source` and joining
 * the relative paths it gives to the base path. The state is const and shared, so copies of an
 * index use the same source. Without a source the index acts as empty: length 0, no hash found.
 */
#include "tessaron_parcel/reader/chunk_index.hpp"

namespace tessaron_parcel::reader::chunk_index {

struct ChunkIndex::State {
  absolute_path::AbsolutePath base_path;
  std::unique_ptr<Source> source;  // null for the empty index
};

AbsoluteChunkLocation AbsoluteChunkLocation::make(const absolute_path::AbsolutePath& base_path,
                                                  const ChunkLocationEntry& entry) {
  return {base_path.join(*entry.relative_path), entry.offset};
}

ChunkIndex::ChunkIndex(absolute_path::AbsolutePath base_path, std::unique_ptr<Source> source)
    : state_(std::make_shared<const State>(State{std::move(base_path), std::move(source)})) {}

ChunkIndex ChunkIndex::empty(absolute_path::AbsolutePath base_path) {
  return ChunkIndex(std::move(base_path), nullptr);
}

std::size_t ChunkIndex::len() const noexcept { return state_->source ? state_->source->size() : 0; }

bool ChunkIndex::contains(types::ChunkHash hash) const {
  return state_->source && state_->source->find(hash, nullptr);
}

const absolute_path::AbsolutePath& ChunkIndex::base_path() const noexcept { return state_->base_path; }

// Moves each chunk into one of two lists, known first, and both keep the order of the input. With
// no source they all land in the second.
std::pair<ChunkIndex::Chunks, ChunkIndex::Chunks> ChunkIndex::filter_chunks(Chunks chunks) const {
  Chunks known;
  Chunks unknown;
  for (types::ChunkInfoWithParcelIdentifier& chunk : chunks) {
    (contains(chunk.get_chunk_hash()) ? known : unknown).push_back(std::move(chunk));
  }
  return {std::move(known), std::move(unknown)};
}

std::optional<std::vector<AbsoluteChunkLocation>> ChunkIndex::get_absoute_chunk_locations(
    types::ChunkHash hash) const {
  std::vector<ChunkLocationEntry> entries;
  // The source test comes first because an empty index has nothing to call. Nullopt means the hash
  // is unknown.
  if (!state_->source || !state_->source->find(hash, &entries)) return std::nullopt;
  std::vector<AbsoluteChunkLocation> locations;
  locations.reserve(entries.size());
  for (const ChunkLocationEntry& entry : entries) {
    locations.push_back(AbsoluteChunkLocation::make(state_->base_path, entry));
  }
  return locations;
}

}  // namespace tessaron_parcel::reader::chunk_index
