// The chunk index: where each chunk of the installed build already lies.
//
// A map from chunk hash to the places (relative path, byte offset) of that
// chunk in the installed files, resolved against `base_path` (the install's
// "content" directory). The patch driver and repair build it from the
// installed manifest's raw chunk index and hand it to the parcel reader,
// whose disk chunk source reads chunks from those places instead of
// downloading them.
//
// The index takes the raw index over unchanged, whatever its type: anything
// that answers `size()` (distinct hashes) and `find(hash)` (a range of places,
// each with a shared `path` and an `offset`, empty for an unknown hash), such
// as tessaron::manifest::RawChunkIndex. The transfer layer does not link the
// manifest model, so the raw index is wrapped here behind a small interface
// instead of being named.
//
// Thread rule: a cheap-to-copy shared handle on an immutable record; any
// number of threads may use copies at once. The record is never changed
// after construction, so reads need no lock.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ranges>
#include <utility>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::reader::chunk_index {

// One stored place of a chunk: a path relative to the base path, and the
// chunk's offset in that file.
struct ChunkLocationEntry {
  types::SharedPath relative_path;
  std::uint64_t offset = 0;
};

// One place of a chunk on disk.
struct AbsoluteChunkLocation {
  absolute_path::AbsolutePath absolute_path;
  std::uint64_t offset = 0;

  // `base_path` joined with the entry's relative path, and its offset.
  static AbsoluteChunkLocation make(const absolute_path::AbsolutePath& base_path, const ChunkLocationEntry& entry);

  friend bool operator==(const AbsoluteChunkLocation&, const AbsoluteChunkLocation&) = default;
};

// What the index can be built from (see the file comment).
template <class Raw>
concept RawChunkIndexSource = requires(const Raw& raw, types::ChunkHash hash) {
  { raw.size() } -> std::convertible_to<std::size_t>;
  { raw.find(hash) } -> std::ranges::input_range;
  requires requires(std::ranges::range_reference_t<decltype(raw.find(hash))> location) {
    { location.path } -> std::convertible_to<types::SharedPath>;
    { location.offset } -> std::convertible_to<std::uint64_t>;
  };
};

class ChunkIndex {
 public:
  using Chunks = std::vector<types::ChunkInfoWithParcelIdentifier>;

  // The index of `raw` (taken over) under `base_path`.
  template <RawChunkIndexSource Raw>
  static ChunkIndex new_from_raw_chunk_index(absolute_path::AbsolutePath base_path, Raw raw) {
    return ChunkIndex(std::move(base_path), std::make_unique<SourceOf<Raw>>(std::move(raw)));
  }
  // An index that knows no chunk.
  static ChunkIndex empty(absolute_path::AbsolutePath base_path);

  // The number of distinct chunk hashes.
  std::size_t len() const noexcept;
  bool contains(types::ChunkHash hash) const;
  const absolute_path::AbsolutePath& base_path() const noexcept;

  // Splits `chunks`, keeping their order, into those whose hash the index
  // knows and the others: {known, unknown}.
  std::pair<Chunks, Chunks> filter_chunks(Chunks chunks) const;

  // Every place of `hash` in stored order, or nothing for an unknown hash.
  std::optional<std::vector<AbsoluteChunkLocation>> get_absoute_chunk_locations(types::ChunkHash hash) const;

 private:
  // The raw index behind its interface.
  struct Source {
    virtual ~Source() = default;
    virtual std::size_t size() const = 0;
    // Appends the places of `hash` to `out`; false for an unknown hash.
    virtual bool find(types::ChunkHash hash, std::vector<ChunkLocationEntry>* out) const = 0;
  };
  template <class Raw>
  struct SourceOf final : Source {
    explicit SourceOf(Raw r) : raw(std::move(r)) {}
    std::size_t size() const override { return static_cast<std::size_t>(raw.size()); }
    bool find(types::ChunkHash hash, std::vector<ChunkLocationEntry>* out) const override {
      bool found = false;
      for (auto&& location : raw.find(hash)) {
        found = true;
        if (out == nullptr) break;
        out->push_back({location.path, static_cast<std::uint64_t>(location.offset)});
      }
      return found;
    }
    Raw raw;
  };
  struct State;

  ChunkIndex(absolute_path::AbsolutePath base_path, std::unique_ptr<Source> source);

  std::shared_ptr<const State> state_;
};

}  // namespace tessaron_parcel::reader::chunk_index
