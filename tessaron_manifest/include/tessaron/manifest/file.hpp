// `File` and `Chunk`: one file of a build and the pieces of its content.
//
// The chunks of a file lie end to end from offset 0 in list order; no offset is
// stored, so the order of `chunks` is part of the content. Both records are
// plain values (a copy is a deep copy).
//
// JSON (see manifest.hpp for the document they live in):
//   File:  {"mtime": u64, "size": u64, "read_only": bool, "chunks": [Chunk...]}
//          every key required.
//   Chunk: {"hash": "32 HEX DIGITS", "size": u64, "compressed_size": u64}
//          "compressed_size" may be missing (0 = not given); it is written as
//          stored, never replaced by the size.
//
// Thread rule: plain values; the functions are pure. A file's modification
// time on disk comes from tessaron/util/file_metadata_ext.hpp.
#pragma once

#include <cstdint>
#include <vector>

#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron_json/record.hpp"

namespace tessaron::manifest {

struct Chunk {
  ChunkHash hash = 0;
  std::uint64_t size = 0;
  // 0 means that no compressed size is given: use `compressed_size(chunk)`.
  std::uint64_t compressed_size = 0;

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// The chunk's compressed size for transfer: the stored `compressed_size`
// unless it is 0, then `size`. The diff compares the stored field instead.
inline std::uint64_t compressed_size(const Chunk& chunk) noexcept {
  return chunk.compressed_size != 0 ? chunk.compressed_size : chunk.size;
}

struct File {
  // Modification time in nanoseconds since the Unix epoch, as the build gives
  // it; carried and written back, never compared with or set on a disk file.
  std::uint64_t mtime = 0;
  std::uint64_t size = 0;
  bool read_only = false;
  std::vector<Chunk> chunks;

  friend bool operator==(const File&, const File&) = default;
};


}  // namespace tessaron::manifest

template <>
struct tessaron_json::Record<tessaron::manifest::Chunk> {
  using Chunk = tessaron::manifest::Chunk;
  static constexpr std::string_view name = "Chunk";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("hash", &Chunk::hash, tessaron::manifest::chunk_hash::Codec{}),
      tessaron_json::required("size", &Chunk::size),
      tessaron_json::defaulted("compressed_size", &Chunk::compressed_size));
};

template <>
struct tessaron_json::Record<tessaron::manifest::File> {
  using File = tessaron::manifest::File;
  static constexpr std::string_view name = "File";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("mtime", &File::mtime),
      tessaron_json::required("size", &File::size),
      tessaron_json::required("read_only", &File::read_only),
      tessaron_json::required("chunks", &File::chunks));
};
