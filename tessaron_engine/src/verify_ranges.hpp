// How verification cuts a file into chunk ranges that workers check at the
// same time (package-private to verify.cpp and its tests).
//
// A range is cut only right after a chunk at which a reader of the whole file
// sends a `Stats` event and starts counting from 0 again, so each range starts
// with the count at 0 and sends exactly the events that reader sends for the
// same chunks.
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessaron/manifest/file.hpp"

namespace tessaron::verify::verify_ranges {

// A file's `Stats` count is sent once it passes this many bytes (strictly).
inline constexpr std::uint64_t kStatsBytes = 2 * 1024 * 1024;

// Chunks [first, end) of a file; `offset` is where chunk `first` starts and
// `bytes` the sum of their sizes.
struct ChunkRange {
  std::size_t first = 0;
  std::size_t end = 0;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const ChunkRange&, const ChunkRange&) = default;
};

// All chunks of `file` as one range.
inline ChunkRange whole_file(const manifest::File& file) {
  ChunkRange range{0, file.chunks.size(), 0, 0};
  for (const manifest::Chunk& chunk : file.chunks) range.bytes += chunk.size;
  return range;
}

// `file` cut into ranges of at least `range_bytes` each (the last one may be
// shorter), in chunk order, covering every chunk once. A file without chunks
// gives one empty range.
inline std::vector<ChunkRange> split_into_ranges(const manifest::File& file, std::uint64_t range_bytes) {
  std::vector<ChunkRange> ranges;
  ChunkRange current;
  std::uint64_t unreported = 0;
  for (std::size_t i = 0; i < file.chunks.size(); ++i) {
    const std::uint64_t size = file.chunks[i].size;
    current.bytes += size;
    unreported += size;
    if (unreported <= kStatsBytes) continue;
    unreported = 0;
    if (current.bytes >= range_bytes && i + 1 < file.chunks.size()) {
      current.end = i + 1;
      ranges.push_back(current);
      current = ChunkRange{i + 1, 0, current.offset + current.bytes, 0};
    }
  }
  current.end = file.chunks.size();
  ranges.push_back(current);
  return ranges;
}

}  // namespace tessaron::verify::verify_ranges
