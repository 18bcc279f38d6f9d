// `PatchChunk`: one chunk a transfer fetches and writes, the read request
// that planning hands to the parcel reader.
//
// It is what the chunk transfer asks of a request (tessaron_parcel/utils.hpp,
// `ParcelRequest`): its hash (`get_chunk_hash`), the shared relative path of
// its target file (`get_relative_path`), and an explicit conversion to the
// transfer's `ChunkInfo` (hash, offset, size, compressed size copied; index 0,
// which parcel planning assigns; the path is left behind).
//
// Invariants in a plan: `size` > 0; `compressed_size` > 0 (a manifest's 0 is
// replaced by the size); `relative_path` is not null and is the one object
// every chunk of that file (and its move record) shares.
//
// Thread rule: a plain value; the shared path is immutable.
#pragma once

#include <cstdint>
#include <string>

#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron_parcel/types.hpp"

namespace tessaron::patch::plan {

struct PatchChunk {
  manifest::ChunkHash hash = 0;
  tessaron_parcel::types::SharedPath relative_path;
  std::uint64_t offset = 0;           // byte offset in the target file
  std::uint64_t size = 0;             // uncompressed length
  std::uint64_t compressed_size = 0;  // length of the compressed frame

  manifest::ChunkHash get_chunk_hash() const noexcept { return hash; }
  const tessaron_parcel::types::SharedPath& get_relative_path() const noexcept { return relative_path; }

  explicit operator tessaron_parcel::types::ChunkInfo() const noexcept {
    return tessaron_parcel::types::ChunkInfo{hash, offset, size, compressed_size, 0};
  }

  // Equal fields, the paths compared by value (component-wise).
  friend bool operator==(const PatchChunk& a, const PatchChunk& b) noexcept;
};

// PatchChunk { hash: <decimal>, relative_path: "a/b", offset: 0, size: 4, compressed_size: 2 }
std::string debug_string(const PatchChunk& chunk);

// The debug form of a shared relative path: the path in quotes, or None.
std::string debug_string(const tessaron_parcel::types::SharedPath& path);

}  // namespace tessaron::patch::plan
