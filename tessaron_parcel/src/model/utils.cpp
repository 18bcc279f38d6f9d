/*
 * Groups requested chunks by file and cuts each file's chunks into parcels. `add` collects chunks
 * under their path; `finish` walks the files in path order, sorts each one's chunks by offset and
 * cuts them with `cut_into`. `compute_inner_parcels` makes the same cut on a list it takes in the
 * given order.
 */
#include "tessaron_parcel/utils.hpp"

#include <algorithm>
#include <map>
#include <utility>

namespace tessaron_parcel::utils {

using types::ChunkInfo;
using types::ChunkParcel;
using types::SharedPath;

namespace {

void cut_into(std::vector<ChunkParcel>& out, const SharedPath& path, const std::vector<ChunkInfo>& chunks,
              std::uint64_t max_parcel_bytes) {
  if (chunks.empty()) return;
  ChunkParcel open(path, chunks.front());
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    // With a limit of 100, adjacent chunks of 60, 60 and 10 bytes give one parcel of 120 and one
    // of 10.
    if (open.push(chunks[i], max_parcel_bytes)) continue;
    // Chunks that are all of size zero make no parcel: `finalize` gives nullopt for them.
    if (auto done = std::move(open).finalize()) out.push_back(std::move(*done));
    open = ChunkParcel(path, chunks[i]);
  }
  if (auto done = std::move(open).finalize()) out.push_back(std::move(*done));
}

}  // namespace

struct ParcelPlanner::State {
  struct Group {
    SharedPath path;
    std::vector<ChunkInfo> chunks;
  };
  std::vector<Group> groups;
  // Path (by value) to its index in `groups`; iterating it gives path order.
  std::map<SharedPath, std::size_t, relative_path::Less> index;
  std::size_t last = SIZE_MAX;  // the group of the previous request
};

ParcelPlanner::ParcelPlanner() : state_(std::make_unique<State>()) {}
ParcelPlanner::~ParcelPlanner() = default;
ParcelPlanner::ParcelPlanner(ParcelPlanner&&) noexcept = default;
ParcelPlanner& ParcelPlanner::operator=(ParcelPlanner&&) noexcept = default;

void ParcelPlanner::add(const SharedPath& path, ChunkInfo chunk) {
  chunk.index = 0;
  State& s = *state_;
  // Requests of one file come in a run and share one path object: only a
  // change of object needs a lookup.
  if (s.last == SIZE_MAX || s.groups[s.last].path != path) {
    // An equal path in another object finds the group already made, so a file has one group
    // however its requests are interleaved.
    auto [it, inserted] = s.index.try_emplace(path, s.groups.size());
    if (inserted) s.groups.push_back({path, {}});
    s.last = it->second;
  }
  s.groups[s.last].chunks.push_back(chunk);
}

std::vector<ChunkParcel> ParcelPlanner::finish(std::uint64_t max_parcel_bytes) && {
  State& s = *state_;
  std::vector<ChunkParcel> parcels;
  const auto by_offset = [](const ChunkInfo& a, const ChunkInfo& b) { return a.offset < b.offset; };
  for (const auto& [path, group_index] : s.index) {
    State::Group& group = s.groups[group_index];
    if (!std::is_sorted(group.chunks.begin(), group.chunks.end(), by_offset)) {
      // Chunks at equal offsets keep their request order. Without the sort, neighbours added out
      // of order would fail the adjacency test in `push` and end up in separate parcels.
      std::stable_sort(group.chunks.begin(), group.chunks.end(), by_offset);
    }
    cut_into(parcels, group.path, group.chunks, max_parcel_bytes);
    group.chunks = {};  // give the memory back as we go
  }
  return parcels;
}

std::vector<ChunkParcel> compute_inner_parcels(const SharedPath& path, const std::vector<ChunkInfo>& chunks,
                                               std::uint64_t max_parcel_bytes) {
  std::vector<ChunkParcel> parcels;
  cut_into(parcels, path, chunks, max_parcel_bytes);
  return parcels;
}

}  // namespace tessaron_parcel::utils
