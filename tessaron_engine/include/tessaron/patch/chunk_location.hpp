// `ChunkLocation`: one place in an installed file where a chunk was found
// corrupt.
//
// Verification records one per failing chunk (keyed by the chunk's hash in
// `verify::VerificationResult`), and repair planning turns each into a
// download written back at the same place. The path is relative to the
// install's "content" directory and shared: every location in one file holds
// the same path object, allocated once per file (`SharedRelativePath`, the
// handle the planner's records use for a file's path as well).
//
// Thread rule: a plain value. The shared path is immutable, so copies may
// travel to other threads freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace tessaron::patch {

// A relative path held once per file and shared by everything that points
// into that file.
using SharedRelativePath = std::shared_ptr<const std::filesystem::path>;

struct ChunkLocation {
  SharedRelativePath path;
  // Byte offset of the chunk in the file: the sum of the sizes of the chunks
  // before it.
  std::uint64_t offset = 0;
  // The chunk's uncompressed size.
  std::uint64_t size = 0;

  // Compares the paths by value, not by object; two null paths are equal.
  friend bool operator==(const ChunkLocation& a, const ChunkLocation& b) noexcept;
};

// ChunkLocation { path: "bin/game", offset: 1048576, size: 4096 }
// (a null path shows as None). Invalid UTF-8 in the path shows as U+FFFD.
std::string debug_string(const ChunkLocation& location);

}  // namespace tessaron::patch
