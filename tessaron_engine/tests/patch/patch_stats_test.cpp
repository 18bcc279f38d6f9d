/*
 * Checks how chunk and byte counters of a patch add up and what is derived from them. A chunk
 * first enters the totals as planned or skipped, transfer reports then count its reads and its
 * write, and completion, progress, the summary line and the debug text are computed from the
 * resulting counters. Several tests set the counters directly instead, to reach values that the
 * add calls would not produce together. Each test builds its own objects, so nothing carries over
 * between them.
 */
#include "tessaron/patch/patch_stats.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaron::patch::stats {
namespace {

// The 64-bit type matters for products built from this constant: 5 * kMiB * 1024 is 5,368,709,120,
// which does not fit in 32 bits.
constexpr std::uint64_t kMiB = 1024 * 1024;

TEST(PatchStatsTest, StartsAtZeroAndAPlanWithoutChunksIsComplete) {
  const PatchStats stats{};
  EXPECT_EQ(stats.to_progress(), Progress{});
  // Nothing done out of nothing planned counts as finished, so a plan without chunks doesn't wait
  // for a write that never comes.
  EXPECT_TRUE(stats.is_complete());
}

TEST(PatchStatsTest, PlanningCountsSkippedChunksInTheTotalsToo) {
  PatchStats stats;
  stats.add_planned_chunk(/*uncompressed=*/100, /*compressed=*/40);
  stats.add_skipped_chunk(/*uncompressed=*/200, /*compressed=*/80);
  // A zero-size chunk below the resume position counts as skipped as well.
  stats.add_skipped_chunk(0, 0);

  // A skipped chunk grows the skipped counters and the totals alike: 100 + 200 = 300 bytes
  // uncompressed, 40 + 80 = 120 compressed, and 1 + 2 = 3 chunks. The zero-size chunk changes only
  // the chunk counts.
  PatchStats expected;
  expected.skipped_compressed_bytes = 80;
  expected.skipped_uncompressed_bytes = 200;
  expected.skipped_chunks = 2;
  expected.total_uncompressed_bytes = 300;
  expected.total_compressed_bytes = 120;
  expected.total_chunks = 3;
  EXPECT_EQ(stats, expected) << debug_string(stats);
  EXPECT_FALSE(stats.is_complete());

  // One written chunk and two skipped ones make up the three in the totals, and the byte sums meet
  // their totals as well (100 + 200 and 40 + 80).
  stats.add_parcel_written(100, 40, 1);
  EXPECT_TRUE(stats.is_complete());
}

TEST(PatchStatsTest, TransferReportsFillTheirCounters) {
  PatchStats stats;
  stats.add_network_read(/*cache_hit=*/false, 1000, 300);
  stats.add_network_read(/*cache_hit=*/true, 2000, 500);
  stats.add_disk_read(4000, 900);
  stats.add_parcel_written(7000, 1700, 3);

  // Cache hits are a subset of the network counters, not a separate source: the network figures
  // hold both reads (300 + 500 = 800 compressed), while the cached ones repeat the second read
  // alone. Transfers leave the totals untouched, since only planning and skipping feed those.
  PatchStats expected;
  expected.network_compressed_bytes = 800;
  expected.network_uncompressed_bytes = 3000;
  expected.cached_uncompressed_bytes = 2000;
  expected.cached_compressed_bytes = 500;
  expected.network_chunks = 2;
  expected.disk_compressed_bytes = 900;
  expected.disk_uncompressed_bytes = 4000;
  expected.disk_chunks = 1;
  expected.written_compressed_bytes = 1700;
  expected.written_uncompressed_bytes = 7000;
  expected.written_chunks = 3;
  EXPECT_EQ(stats, expected) << debug_string(stats);
}

TEST(PatchStatsTest, ProgressFromCounters) {
  struct Case {
    const char* what;
    PatchStats stats;
    Progress progress;
  };
  // Fills a fresh set of counters for one case and returns it by value, so that a case can call
  // the add methods inside the table.
  auto with = [](auto fill) {
    PatchStats s;
    fill(s);
    return s;
  };
  // The five positional values of Progress are, in order: uncompressed bytes written, compressed
  // network bytes less cache hits, KiB read, KiB written or skipped, and KiB in total. The KiB
  // values are rounded down. In the fourth case the network figure is 3500 - 500 = 3000, and 3500
  // / 1024 gives 3 for both read and written.
  const std::vector<Case> cases = {
      {"1023 written compressed bytes are not yet a KiB",
       with([](PatchStats& s) { s.written_compressed_bytes = 1023; }), Progress{0, 0, 0, 0, 0}},
      {"1024 are one",
       with([](PatchStats& s) { s.written_compressed_bytes = 1024; }), Progress{0, 0, 0, 1, 0}},
      {"every network read a cache hit: nothing came over the network",
       with([](PatchStats& s) {
         s.add_network_read(true, 10 * kMiB, 3 * kMiB);
         s.add_network_read(true, 5 * kMiB, 5 * kMiB);
       }),
       Progress{0, 0, 8 * 1024, 0, 0}},
      {"disk progress in bytes, network progress less the cache hits in bytes",
       with([](PatchStats& s) {
         s.add_network_read(false, 5000, 3000);
         s.add_network_read(true, 700, 500);
         s.add_parcel_written(5700, 3500, 2);
       }),
       Progress{5700, 3000, 3, 3, 0}},
      {"the reader counts disk reads uncompressed, network and skipped chunks compressed",
       with([](PatchStats& s) {
         s.add_skipped_chunk(4096, 1024);
         s.add_disk_read(8192, 100);
         s.add_network_read(false, 9999, 2048);
       }),
       Progress{0, 2048, (1024 + 8192 + 2048) / 1024, 1, 1}},
      {"each sum is divided as a whole",
       with([](PatchStats& s) {
         // Dividing each 600 on its own would give 0 + 0; the sum 1200 / 1024 gives 1. The total
         // of 2047 also rounds down to 1.
         s.skipped_compressed_bytes = 600;
         s.written_compressed_bytes = 600;
         s.total_compressed_bytes = 2047;
       }),
       Progress{0, 0, 0, 1, 1}},
      {"inconsistent cache reports stop the network figure at 0",
       with([](PatchStats& s) { s.cached_compressed_bytes = 1; }), Progress{0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.stats.to_progress(), c.progress) << debug_string(c.stats.to_progress());
  }
}

TEST(PatchStatsTest, ProgressReachesTotalExactlyWhenEveryChunkIsWrittenOrSkipped) {
  // The total is 4 MiB + 1 byte, which rounds down to 4096 KiB. Progress starts at the skipped
  // 3072 KiB and ends at 4096, because both sides then divide the same byte sum.
  PatchStats stats;
  stats.add_skipped_chunk(4 * kMiB, 3 * kMiB);
  stats.add_planned_chunk(4 * kMiB, 1 * kMiB + 1);
  EXPECT_LT(stats.to_progress().progress, stats.to_progress().total);
  stats.add_parcel_written(4 * kMiB, 1 * kMiB + 1, 1);
  EXPECT_TRUE(stats.is_complete());
  EXPECT_EQ(stats.to_progress().progress, stats.to_progress().total);
}

TEST(PatchStatsTest, SummaryLine) {
  PatchStats stats;
  stats.network_compressed_bytes = 3 * kMiB;
  stats.cached_compressed_bytes = kMiB / 2;
  stats.network_chunks = 4;
  stats.disk_uncompressed_bytes = 2048;
  stats.disk_chunks = 1;
  // The done figures add skipped and written: 2 + 2 of 8 chunks, and 2,000,000 of 4,000,000 bytes
  // uncompressed. Compressed, 1024 of 4096 would be 25%, so the 50.00% printed at the end can only
  // be the uncompressed share. The net figure still includes its cached part.
  stats.skipped_uncompressed_bytes = 1'500'000;
  stats.skipped_compressed_bytes = 512;
  stats.skipped_chunks = 2;
  stats.written_uncompressed_bytes = 500'000;
  stats.written_compressed_bytes = 512;
  stats.written_chunks = 2;
  stats.total_uncompressed_bytes = 4'000'000;
  stats.total_compressed_bytes = 4096;
  stats.total_chunks = 8;
  // skip= is in decimal units; every other size in binary units. The
  // uncompressed share stands after the compressed figures.
  EXPECT_EQ(stats.summary(),
            "| Read(net=3.0 MiB [512.0 KiB cached] => 4, disk=2.0 KiB => 1, skip=1.5 MB => 2) | "
            "Chunks(totals=4/8 (50.00%)) | "
            "Write(uncompressed=1.9 MiB/3.8 MiB, compressed=1.0 KiB/4.0 KiB (50.00%)) |");
}

// With zero totals the shares are 0 / 0, which is printed as NaN instead of being replaced by 0%
// or 100%.
TEST(PatchStatsTest, SummaryOfAnEmptyPlanShowsNaNShares) {
  EXPECT_EQ(PatchStats{}.summary(),
            "| Read(net=0 B [0 B cached] => 0, disk=0 B => 0, skip=0 B => 0) | "
            "Chunks(totals=0/0 (NaN%)) | Write(uncompressed=0 B/0 B, compressed=0 B/0 B (NaN%)) |");
}

TEST(PatchStatsTest, DebugStringNamesEveryCounterInOrder) {
  PatchStats stats;
  // Listed in the order the text prints them. Each counter gets its own number from 1 to 17, so
  // two swapped or repeated fields would show up in the string.
  std::uint64_t* counters[] = {
      &stats.network_compressed_bytes, &stats.network_uncompressed_bytes, &stats.cached_uncompressed_bytes,
      &stats.cached_compressed_bytes,  &stats.network_chunks,             &stats.disk_compressed_bytes,
      &stats.disk_uncompressed_bytes,  &stats.disk_chunks,                &stats.written_compressed_bytes,
      &stats.written_uncompressed_bytes, &stats.written_chunks,           &stats.skipped_compressed_bytes,
      &stats.skipped_uncompressed_bytes, &stats.skipped_chunks,           &stats.total_uncompressed_bytes,
      &stats.total_compressed_bytes,   &stats.total_chunks};
  // A counter added to the struct but not to this list breaks the build here: 17 pointers stand
  // for 17 * 8 = 136 bytes.
  static_assert(sizeof(PatchStats) == sizeof(counters) / sizeof(counters[0]) * sizeof(std::uint64_t),
                "seventeen counters and nothing else");
  std::uint64_t n = 1;
  for (std::uint64_t* c : counters) *c = n++;
  EXPECT_EQ(debug_string(stats),
            "PatchStats { network_compressed_bytes: 1, network_uncompressed_bytes: 2, "
            "cached_uncompressed_bytes: 3, cached_compressed_bytes: 4, network_chunks: 5, "
            "disk_compressed_bytes: 6, disk_uncompressed_bytes: 7, disk_chunks: 8, "
            "written_compressed_bytes: 9, written_uncompressed_bytes: 10, written_chunks: 11, "
            "skipped_compressed_bytes: 12, skipped_uncompressed_bytes: 13, skipped_chunks: 14, "
            "total_uncompressed_bytes: 15, total_compressed_bytes: 16, total_chunks: 17 }");
}

TEST(PatchStatsTest, BinarySizes) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The unit is picked before rounding, so one byte short of a MiB prints as 1024.0 KiB, not 1.0
  // MiB. In the same way the largest 64-bit value, just under 16 EiB, rounds up to 16.0. Plain
  // bytes carry no decimal.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {kMiB - 1, "1024.0 KiB"},
      {kMiB, "1.0 MiB"},
      {5 * kMiB * 1024 + kMiB * 512, "5.5 GiB"},
      {std::uint64_t{1} << 40, "1.0 TiB"},
      {std::uint64_t{1} << 50, "1.0 PiB"},
      {std::uint64_t{1} << 60, "1.0 EiB"},
      {std::numeric_limits<std::uint64_t>::max(), "16.0 EiB"},
  };
  for (const Case& c : cases) EXPECT_EQ(binary_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace tessaron::patch::stats
