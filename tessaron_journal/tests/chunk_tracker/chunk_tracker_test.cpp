/*
 * Checks how a chunk tracker merges written ranges and which refusal it gives, first against
 * hand-written tables and then against a simple per-byte model fed with random writes. Successful
 * writes must leave sorted, maximal ranges whose first one starts at zero, and refused writes must
 * leave the ranges unchanged. The helpers build a tracker from a list of writes and turn a thrown
 * refusal into a value, so that tests can compare its kind and bounds.
 */
#include "tessaron_journal/chunk_tracker/chunk_tracker.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace tessaron_journal::chunk_tracker {
namespace {

using Kind = ChunkTrackerError::Kind;
using tessaron_error::Error;

// Writes are given as start and length, while ranges hold start and exclusive end: the write {200,
// 50} becomes the range {200, 250}.
struct Add {
  uint64_t start;
  uint64_t length;
};

// The refusal of `add_chunk`, or none when it succeeded.
std::optional<ChunkTrackerError> try_add(ChunkTracker& tracker, uint64_t start, uint64_t length) {
  try {
    tracker.add_chunk(start, length);
    return std::nullopt;
  } catch (const Error& e) {
    const auto* failure = e.as<ChunkTrackerError>();
    // Any other failure is not a refusal and must fail the test rather than pass for one.
    if (failure == nullptr) throw;
    return *failure;
  }
}

// Setup writes bypass try_add, so a refused one throws and fails the test instead of leaving a
// wrong starting state.
ChunkTracker built(const std::vector<Add>& adds) {
  ChunkTracker tracker;
  for (const Add& add : adds) tracker.add_chunk(add.start, add.length);
  return tracker;
}

struct Case {
  const char* name;
  std::vector<Add> before;  // applied to a new tracker first
  Add add;
  std::optional<Kind> refused;  // with the refused range carried as (start, start + length)
  std::vector<ChunkRange> after;
};

// Each case applies one write to a prepared tracker. With {0, 100} and {200, 250} held, adding
// start 100 and length 100 touches both neighbours and leaves the single range {0, 250}; adding
// start 150 and length 100 would reach 250 and is refused with both ranges kept.
TEST(ChunkTrackerTest, AddChunkTable) {
  const std::vector<Case> cases = {
      {"first write from zero", {}, {0, 100}, std::nullopt, {{0, 100}}},
      {"gap after the prefix", {{0, 100}}, {200, 50}, std::nullopt, {{0, 100}, {200, 250}}},
      {"fills the gap joining three", {{0, 100}, {200, 50}}, {100, 100}, std::nullopt, {{0, 250}}},
      {"exact repeat", {{0, 100}}, {0, 100}, Kind::DuplicateRange, {{0, 100}}},
      {"shorter from zero", {{0, 100}}, {0, 50}, Kind::BelowMinimumOffset, {{0, 100}}},
      {"inside the prefix", {{0, 100}}, {50, 10}, Kind::OverlappingRange, {{0, 100}}},
      {"longer from zero", {{0, 100}}, {0, 150}, Kind::OverlappingRange, {{0, 100}}},
      {"overlaps the next range", {{0, 100}, {200, 50}}, {150, 100}, Kind::OverlappingRange, {{0, 100}, {200, 250}}},
      {"touches the next range", {{0, 100}, {200, 50}}, {150, 50}, std::nullopt, {{0, 100}, {150, 250}}},
      {"empty at the prefix end", {{0, 100}}, {100, 0}, std::nullopt, {{0, 100}}},
      {"empty on a new tracker", {}, {0, 0}, Kind::DuplicateRange, {{0, 0}}},
      {"repeat of a later range", {{0, 10}, {20, 10}}, {20, 10}, Kind::DuplicateRange, {{0, 10}, {20, 30}}},
      {"overlaps the previous range's tail", {{0, 10}, {20, 10}}, {25, 10}, Kind::OverlappingRange, {{0, 10}, {20, 30}}},
      {"covers a later range", {{0, 10}, {20, 10}}, {15, 30}, Kind::OverlappingRange, {{0, 10}, {20, 30}}},
      {"isolated after a gap", {{0, 10}, {20, 10}}, {40, 5}, std::nullopt, {{0, 10}, {20, 30}, {40, 45}}},
      {"touches the previous range only", {{0, 10}, {40, 5}}, {10, 5}, std::nullopt, {{0, 15}, {40, 45}}},
      {"between two, touching neither", {{0, 10}, {40, 5}}, {20, 5}, std::nullopt, {{0, 10}, {20, 25}, {40, 45}}},
      {"end at the largest offset", {{0, 10}}, {std::numeric_limits<uint64_t>::max() - 5, 5}, std::nullopt,
       {{0, 10}, {std::numeric_limits<uint64_t>::max() - 5, std::numeric_limits<uint64_t>::max()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkTracker tracker = built(c.before);
    const auto refusal = try_add(tracker, c.add.start, c.add.length);
    // This stops the test on a mismatch, so that the expected kind is dereferenced below only when
    // it exists.
    ASSERT_EQ(refusal.has_value(), c.refused.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->kind(), *c.refused);
      EXPECT_EQ(refusal->start(), c.add.start);
      EXPECT_EQ(refusal->end(), c.add.start + c.add.length);
    }
    EXPECT_EQ(tracker.ranges(), c.after);
    EXPECT_EQ(tracker.len(), c.after.size());
    // The minimum offset is the end of the first range. Every expected list has a first range,
    // since even a new tracker holds the empty range {0, 0}.
    EXPECT_EQ(tracker.get_min_offset(), c.after.front().end);
  }
}

// A range whose end passes 2^64 must not wrap around into a small range that
// would then count as written near the start of the file.
TEST(ChunkTrackerTest, RangeEndingPastTheLargestOffsetIsRefusedAsOverlap) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // In 64-bit arithmetic 10 + kMax wraps to 9 and the other three ends wrap to 0, so a plain sum
  // would put each end below its start.
  const std::vector<Add> adds = {{10, kMax}, {kMax, 1}, {kMax - 1, 2}, {1, kMax}};
  for (const Add& add : adds) {
    SCOPED_TRACE(add.start);
    ChunkTracker tracker = built({{0, 10}});
    const auto refusal = try_add(tracker, add.start, add.length);
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->kind(), Kind::OverlappingRange);
    EXPECT_EQ(refusal->start(), add.start);
    // The refusal carries the end clamped to the largest offset, not the wrapped sum.
    EXPECT_EQ(refusal->end(), kMax);
    EXPECT_EQ(tracker.ranges(), (std::vector<ChunkRange>{{0, 10}}));
  }
}

TEST(ChunkTrackerTest, WithOffset) {
  ChunkTracker resumed = ChunkTracker::with_offset(4096);
  EXPECT_EQ(resumed.get_min_offset(), 4096u);
  // A resumed tracker acts as if {0, 4096} had been written, so a chunk starting exactly there
  // extends the prefix to 4106 instead of opening a second range.
  resumed.add_chunk(4096, 10);
  EXPECT_EQ(resumed.ranges(), (std::vector<ChunkRange>{{0, 4106}}));
  // The prefix counts as one range after the merge: repeating all of it is a duplicate, while a
  // shorter write from zero is below the minimum.
  EXPECT_EQ(try_add(resumed, 0, 4106)->kind(), Kind::DuplicateRange);
  EXPECT_EQ(try_add(resumed, 0, 100)->kind(), Kind::BelowMinimumOffset);

  EXPECT_EQ(ChunkTracker::with_offset(0), ChunkTracker());
}

TEST(ChunkTrackerTest, ErrorTexts) {
  struct TextCase {
    Kind kind;
    const char* display;
    const char* debug;
  };
  const std::vector<TextCase> cases = {
      {Kind::BelowMinimumOffset, "Range (start=0, stop=50) is below existing minimal contiguous offset.",
       "BelowMinimumOffset(0, 50)"},
      {Kind::DuplicateRange, "Range (start=0, stop=50) has already been seen.", "DuplicateRange(0, 50)"},
      {Kind::OverlappingRange, "Range (start=0, stop=50) overlaps existing range.", "OverlappingRange(0, 50)"},
  };
  for (const TextCase& c : cases) {
    // The texts are read through the wrapping Error, which shows that it passes the refusal's own
    // text on and adds no cause.
    const Error error{ChunkTrackerError(c.kind, 0, 50)};
    EXPECT_EQ(error.display(), c.display);
    EXPECT_EQ(error.failure().debug(), c.debug);
    EXPECT_EQ(error.failure().name(), "chunk_tracker::ChunkTrackerError");
    EXPECT_EQ(error.cause(), nullptr);
  }
}

TEST(ChunkTrackerTest, DebugForms) {
  const ChunkTracker tracker = built({{0, 100}, {200, 50}});
  EXPECT_EQ(debug_string(tracker),
            "ChunkTracker { inner: [ChunkRange { start: 0, end: 100 }, ChunkRange { start: 200, end: 250 }] }");
}

// The plain model: one flag per byte. The tracker's ranges are the maximal
// runs of written bytes (the first always from 0, possibly empty), and its
// refusal follows from the flags alone.
class BitmapModel {
 public:
  explicit BitmapModel(size_t size) : written_(size, false) {}

  std::vector<ChunkRange> runs() const {
    // The initial empty run matches a new tracker. If byte 0 is written, it grows from there;
    // otherwise it stays {0, 0} and later bytes open runs of their own. With bytes 0, 1 and 4
    // written, the result is {0, 2} and {4, 5}.
    std::vector<ChunkRange> runs{{0, 0}};
    for (size_t i = 0; i < written_.size(); ++i) {
      if (!written_[i]) continue;
      if (runs.back().end == i) {
        runs.back().end = i + 1;
      } else {
        runs.push_back({i, i + 1});
      }
    }
    return runs;
  }

  // Lengths are at least 1 here: an empty range has no bytes to model.
  std::optional<Kind> refusal(uint64_t start, uint64_t end) const {
    // The order of these checks decides the kind, since one write can meet several conditions.
    // With {0, 16} held, the range {0, 16} is a duplicate, {0, 8} is below the minimum, and {0,
    // 24} or {8, 16} overlaps.
    const std::vector<ChunkRange> held = runs();
    if (std::find(held.begin(), held.end(), ChunkRange{start, end}) != held.end()) return Kind::DuplicateRange;
    if (start == 0 && end < held.front().end) return Kind::BelowMinimumOffset;
    for (uint64_t i = start; i < end; ++i) {
      if (written_[i]) return Kind::OverlappingRange;
    }
    return std::nullopt;
  }

  void write(uint64_t start, uint64_t end) {
    for (uint64_t i = start; i < end; ++i) written_[i] = true;
  }

 private:
  std::vector<bool> written_;
};

TEST(ChunkTrackerTest, MatchesBitmapModelOnRandomWrites) {
  const uint32_t seed = std::random_device{}();
  // The seed differs on each run and is printed with a failure, so fixing it to that value replays
  // the same writes.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr uint64_t kSize = 96;
  for (int round = 0; round < 300; ++round) {
    ChunkTracker tracker;
    BitmapModel model(kSize);
    for (int step = 0; step < 120; ++step) {
      // Mostly chunk-aligned writes (as the writer makes them) mixed with
      // arbitrary ones, so that exact repeats and touching ranges are common.
      uint64_t start;
      uint64_t length;
      if (random() % 2 == 0) {
        // Aligned starts are multiples of 8 from 0 to 88, with a length of 8 or 16.
        start = (random() % (kSize / 8)) * 8;
        length = 8 * (1 + random() % 2);
      } else {
        start = random() % kSize;
        length = 1 + random() % 12;
      }
      // Writes are cut at the model's last byte, since it has no flags beyond: start 90 with
      // length 12 becomes length 6.
      if (start + length > kSize) length = kSize - start;
      if (length == 0) continue;

      const std::vector<ChunkRange> before = tracker.ranges();
      // The model must be asked before anything is written to it, or the new bytes would count as
      // already held.
      const auto expected = model.refusal(start, start + length);
      const auto refusal = try_add(tracker, start, length);
      ASSERT_EQ(refusal.has_value(), expected.has_value()) << "round " << round << " add " << start << "+" << length;
      if (refusal) {
        ASSERT_EQ(refusal->kind(), *expected) << "round " << round << " add " << start << "+" << length;
        ASSERT_EQ(refusal->end(), start + length);
        ASSERT_EQ(tracker.ranges(), before);
      } else {
        // Only accepted writes reach the model, which keeps both sides in step for the following
        // writes.
        model.write(start, start + length);
      }
      const std::vector<ChunkRange> runs = model.runs();
      // The complete state is compared after every write, so a wrong merge shows up at the step
      // that caused it.
      ASSERT_EQ(tracker.ranges(), runs) << "round " << round;
      ASSERT_EQ(tracker.get_min_offset(), runs.front().end);
      ASSERT_EQ(tracker.len(), runs.size());
    }
  }
}

}  // namespace
}  // namespace tessaron_journal::chunk_tracker
