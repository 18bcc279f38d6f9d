// Parcel planning: cutting a flat list of chunk requests into parcels.
//
// `compute_parcels` groups the requests by target file (paths compared by
// value, component-wise: see relative_path.hpp), sorts each file's chunks by
// offset (stable: equal offsets keep their input order), orders the files by
// path, and cuts each file's chunks into parcels with `ChunkParcel::push`. The
// result order is the parcel id order: by path, then by offset. Parcels of
// different files never merge; parcels holding no bytes are dropped.
//
// Cost: linear in the number of chunks apart from the sorts (a file whose
// chunks already come in offset order is not sorted again).
//
// Thread rule: pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <ranges>
#include <vector>

#include "tessaron_parcel/traits.hpp"
#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::utils {

// What `compute_parcels` accepts: a request that names its target file and
// converts into a `ChunkInfo` (hash, offset, size and compressed size copied,
// index 0), for instance through an explicit conversion operator.
template <class T>
concept ParcelRequest = traits::GetRelativePath<T> && std::constructible_from<types::ChunkInfo, const T&>;

// The planner behind `compute_parcels`, fed one request at a time.
class ParcelPlanner {
 public:
  ParcelPlanner();
  ~ParcelPlanner();
  ParcelPlanner(ParcelPlanner&&) noexcept;
  ParcelPlanner& operator=(ParcelPlanner&&) noexcept;

  // Adds one chunk of the file `path` (requires: `path` is not null). A group
  // keeps the path object of its first request.
  void add(const types::SharedPath& path, types::ChunkInfo chunk);
  // The parcels in delivery order.
  std::vector<types::ChunkParcel> finish(std::uint64_t max_parcel_bytes) &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

template <std::ranges::input_range Requests>
  requires ParcelRequest<std::ranges::range_value_t<Requests>>
std::vector<types::ChunkParcel> compute_parcels(const Requests& requests, std::uint64_t max_parcel_bytes) {
  ParcelPlanner planner;
  for (const auto& request : requests) {
    planner.add(request.get_relative_path(), static_cast<types::ChunkInfo>(request));
  }
  return std::move(planner).finish(max_parcel_bytes);
}

// The parcels of one file whose chunks are already in offset order: the cut
// alone, without grouping or sorting.
std::vector<types::ChunkParcel> compute_inner_parcels(const types::SharedPath& path,
                                                      const std::vector<types::ChunkInfo>& chunks,
                                                      std::uint64_t max_parcel_bytes);

}  // namespace tessaron_parcel::utils
