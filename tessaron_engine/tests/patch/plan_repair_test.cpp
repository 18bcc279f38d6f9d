#include "tessaron/patch/plan_repair.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/manifest_records.hpp"
#include "tessaron_parcel/relative_path.hpp"

namespace tessaron::patch::plan {
namespace {

using manifest::Chunk;
using manifest::File;
using tessaron_parcel::relative_path::make_shared_path;
using test_support::file_with;

using Files = std::map<std::string, File>;

ChunkLocation at(const char* path, std::uint64_t offset, std::uint64_t size) {
  return ChunkLocation{make_shared_path(path), offset, size};
}

PatchChunk request(manifest::ChunkHash hash, const char* path, std::uint64_t offset, std::uint64_t size,
                   std::uint64_t compressed) {
  return PatchChunk{hash, make_shared_path(path), offset, size, compressed};
}

// "a" and "b" share chunk 0x11; "b" holds 0x22 twice; 0x33 has no compressed
// size in the manifest.
const Files kFiles = {
    {"a", file_with({Chunk{0x10, 4, 2}, Chunk{0x11, 8, 3}})},
    {"b", file_with({Chunk{0x22, 6, 5}, Chunk{0x11, 8, 3}, Chunk{0x22, 6, 5}, Chunk{0x33, 7, 0}})},
};

TEST(PlanRepairTest, NothingCorruptPlansNothing) {
  const Plan plan = plan_repair({}, kFiles);
  EXPECT_TRUE(plan.read_requests.empty());
  EXPECT_TRUE(plan.move_records.empty());
  EXPECT_EQ(plan.stats.total_chunks, 0u);
  EXPECT_EQ(plan.disk_space_required, 0u);
  EXPECT_FALSE(plan.resumed);
  EXPECT_TRUE(plan.stats.is_complete());
}

TEST(PlanRepairTest, EachCorruptHashIsPlannedOnceWithAllItsPlacesAtItsFirstOccurrence) {
  // Verification lists 0x11 in "b" before "a" (files finish in any order);
  // 0x22 at both of its places in "b"; 0x33 once; a place of size 0 of
  // 0x10; and 0x99, which no file holds.
  const CorruptChunks corrupt = {
      {0x10, {at("a", 0, 0)}},
      {0x11, {at("b", 6, 8), at("a", 4, 8)}},
      {0x22, {at("b", 0, 6), at("b", 20, 6)}},
      {0x33, {at("b", 26, 7)}},
      {0x99, {at("z", 0, 9)}},
  };
  const Plan plan = plan_repair(corrupt, kFiles);

  // "a" is walked first: 0x11 is planned there with both places, in the
  // order verification gave them; then "b": 0x22 twice, 0x33 with its size
  // as the compressed size.
  const std::vector<PatchChunk> expected = {
      request(0x11, "b", 6, 8, 3), request(0x11, "a", 4, 8, 3), request(0x22, "b", 0, 6, 5),
      request(0x22, "b", 20, 6, 5), request(0x33, "b", 26, 7, 7),
  };
  EXPECT_EQ(plan.read_requests, expected);
  EXPECT_EQ(plan.stats.total_chunks, 5u);
  EXPECT_EQ(plan.stats.total_uncompressed_bytes, 8u + 8 + 6 + 6 + 7);
  EXPECT_EQ(plan.stats.total_compressed_bytes, 3u + 3 + 5 + 5 + 7);
  EXPECT_EQ(plan.stats.skipped_chunks, 0u);
  EXPECT_TRUE(plan.move_records.empty());
  EXPECT_EQ(plan.disk_space_required, 0u);
  EXPECT_FALSE(plan.resumed);
}

TEST(PlanRepairTest, RequestsShareTheLocationsPathObjects) {
  const auto path = make_shared_path("a");
  const Plan plan = plan_repair({{0x10, {ChunkLocation{path, 0, 4}}}}, kFiles);
  ASSERT_EQ(plan.read_requests.size(), 1u);
  EXPECT_EQ(plan.read_requests[0].relative_path.get(), path.get());
}

}  // namespace
}  // namespace tessaron::patch::plan
