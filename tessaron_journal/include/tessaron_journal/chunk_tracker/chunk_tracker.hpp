// The written byte ranges of one target file during a patch, and how many
// bytes from offset 0 are written without a gap (the minimum offset).
//
// The journal keeps one tracker per file being rebuilt and adds every range
// the parcel writer reports. A range that repeats one already held, overlaps
// what is held, or sorts before the first range is refused rather than
// counted twice: such a write is a fault of the caller and must be reported.
//
// Thread rule: a plain value with no lock of its own; its holder serialises
// access (the journal calls it only under the journal's lock).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron_error/failure.hpp"

namespace tessaron_journal::chunk_tracker {

// One written range [start, end) of a file. Ordered by start, then end.
struct ChunkRange {
  uint64_t start = 0;
  uint64_t end = 0;

  friend auto operator<=>(const ChunkRange&, const ChunkRange&) = default;
};

// "ChunkRange { start: 0, end: 100 }".
std::string debug_string(const ChunkRange& range);

// Why `add_chunk` refused a range. Carries the refused range as start and end
// (start plus length). No cause, no backtrace of its own.
class ChunkTrackerError final : public tessaron_error::Failure {
 public:
  enum class Kind { BelowMinimumOffset, DuplicateRange, OverlappingRange };

  ChunkTrackerError(Kind kind, uint64_t start, uint64_t end) : kind_(kind), start_(start), end_(end) {}

  Kind kind() const noexcept { return kind_; }
  uint64_t start() const noexcept { return start_; }
  uint64_t end() const noexcept { return end_; }

  // e.g. "Range (start=0, stop=100) has already been seen."
  std::string display() const override;
  // e.g. "DuplicateRange(0, 100)".
  std::string debug() const override;
  std::string_view name() const override { return "chunk_tracker::ChunkTrackerError"; }

 private:
  Kind kind_;
  uint64_t start_;
  uint64_t end_;
};

// "BelowMinimumOffset", "DuplicateRange", "OverlappingRange".
std::string_view kind_name(ChunkTrackerError::Kind kind) noexcept;

// Invariants, held at all times:
//  - the list is never empty and its first range starts at 0 (it may be 0..0);
//  - ranges are ascending and neither overlap nor touch: each range's end is
//    less than the next range's start (touching ranges are merged on add).
class ChunkTracker {
 public:
  // Nothing written yet: the one range 0..0.
  ChunkTracker() = default;

  // The first `offset` bytes count as written: the one range 0..offset. Used
  // when a patch resumes a file from its stored position.
  static ChunkTracker with_offset(uint64_t offset);

  // Records the range start..start+length, merging it with the ranges it
  // touches.
  // Throws: Error holding a ChunkTrackerError, the first that applies of
  //  - DuplicateRange: the exact range is already held;
  //  - BelowMinimumOffset: the range sorts before the first range (it starts
  //    at 0 and ends before the written prefix does);
  //  - OverlappingRange: it overlaps a held range, or start+length does not
  //    fit in 64 bits (then the error's end is UINT64_MAX).
  // On a throw the list is exactly as it was.
  void add_chunk(uint64_t start, uint64_t length);

  // The end of the first range: bytes written without a gap from offset 0.
  uint64_t get_min_offset() const noexcept { return inner_.front().end; }

  // Number of ranges held (1 when everything written is one run from 0).
  size_t len() const noexcept { return inner_.size(); }

  const std::vector<ChunkRange>& ranges() const noexcept { return inner_; }

  friend bool operator==(const ChunkTracker&, const ChunkTracker&) = default;

 private:
  std::vector<ChunkRange> inner_{ChunkRange{0, 0}};
};

// "ChunkTracker { inner: [ChunkRange { start: 0, end: 100 }] }".
std::string debug_string(const ChunkTracker& tracker);

}  // namespace tessaron_journal::chunk_tracker
