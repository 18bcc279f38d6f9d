/*
 * Keeps the byte ranges added so far as a sorted list in which no two ranges overlap or touch. A
 * new chunk is located by binary search, checked against its two neighbours, then merged with them
 * or inserted between them. Every check comes before the first change, so a refused chunk leaves
 * the list as it was. The first range is never removed; its end grows as chunks join it.
 */
#include "tessaron_journal/chunk_tracker/chunk_tracker.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace tessaron_journal::chunk_tracker {

using tessaron_error::Error;

std::string debug_string(const ChunkRange& range) {
  return fmt::format("ChunkRange {{ start: {}, end: {} }}", range.start, range.end);
}

std::string_view kind_name(ChunkTrackerError::Kind kind) noexcept {
  switch (kind) {
    case ChunkTrackerError::Kind::BelowMinimumOffset: return "BelowMinimumOffset";
    case ChunkTrackerError::Kind::DuplicateRange: return "DuplicateRange";
    case ChunkTrackerError::Kind::OverlappingRange: return "OverlappingRange";
  }
  return "OverlappingRange";
}

std::string ChunkTrackerError::display() const {
  std::string_view tail;
  switch (kind_) {
    case Kind::BelowMinimumOffset: tail = "is below existing minimal contiguous offset."; break;
    case Kind::DuplicateRange: tail = "has already been seen."; break;
    case Kind::OverlappingRange: tail = "overlaps existing range."; break;
  }
  return fmt::format("Range (start={}, stop={}) {}", start_, end_, tail);
}

std::string ChunkTrackerError::debug() const {
  return fmt::format("{}({}, {})", kind_name(kind_), start_, end_);
}

// Relies on a new tracker already holding one range: front() on an empty list would be undefined.
ChunkTracker ChunkTracker::with_offset(uint64_t offset) {
  ChunkTracker tracker;
  tracker.inner_.front().end = offset;
  return tracker;
}

void ChunkTracker::add_chunk(uint64_t start, uint64_t length) {
  using Kind = ChunkTrackerError::Kind;
  // A range whose end does not fit in 64 bits would wrap to a small end and
  // be merged as if it were written low in the file: refuse it instead. It
  // reaches past every offset a file can have, so it is reported as an
  // overlap, with the end pinned to the largest value.
  if (length > std::numeric_limits<uint64_t>::max() - start) {
    throw Error(ChunkTrackerError(Kind::OverlappingRange, start, std::numeric_limits<uint64_t>::max()));
  }
  const ChunkRange added{start, start + length};

  const auto pos = std::lower_bound(inner_.begin(), inner_.end(), added);
  // Only a range stored in exactly this form counts as a duplicate. Once 0..10 and 10..20 have
  // merged into 0..20, adding 10..20 again is reported as an overlap.
  if (pos != inner_.end() && *pos == added) {
    throw Error(ChunkTrackerError(Kind::DuplicateRange, added.start, added.end));
  }
  // Must come before the step back to the previous range, which does not exist when the chunk
  // sorts first.
  if (pos == inner_.begin()) {
    throw Error(ChunkTrackerError(Kind::BelowMinimumOffset, added.start, added.end));
  }
  const auto prev = pos - 1;
  if (prev->end > added.start) {
    throw Error(ChunkTrackerError(Kind::OverlappingRange, added.start, added.end));
  }
  const bool has_next = pos != inner_.end();
  if (has_next && pos->start < added.end) {
    throw Error(ChunkTrackerError(Kind::OverlappingRange, added.start, added.end));
  }

  // With 0..10 and 20..30 stored, a chunk at 10 of length 10 touches both: the first becomes 0..30
  // and the second is erased, after its end has been copied.
  const bool touches_prev = prev->end == added.start;
  const bool touches_next = has_next && pos->start == added.end;
  if (touches_prev && touches_next) {
    prev->end = pos->end;
    inner_.erase(pos);
  } else if (touches_prev) {
    prev->end = added.end;
  } else if (touches_next) {
    pos->start = added.start;
  } else {
    inner_.insert(pos, added);
  }
}

std::string debug_string(const ChunkTracker& tracker) {
  std::string out = "ChunkTracker { inner: [";
  bool first = true;
  for (const auto& range : tracker.ranges()) {
    if (!first) out += ", ";
    first = false;
    out += debug_string(range);
  }
  out += "] }";
  return out;
}

}  // namespace tessaron_journal::chunk_tracker
