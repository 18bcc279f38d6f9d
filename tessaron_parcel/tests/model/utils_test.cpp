/*
 * Checks how chunk requests are sorted, grouped by file and cut into parcels. Table cases pass
 * through `requests_of`, `compute_parcels` and `summary_of`, so a row states only paths, offsets
 * and sizes. The single tests cover what that summary leaves out: hashes, the identity of the path
 * object, index resets, refused additions and conversions between the parcel types. The id counter
 * is tested at the end.
 */
#include "tessaron_parcel/utils.hpp"

#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_parcel/id_generator.hpp"

namespace tessaron_parcel::utils {
namespace {

using types::ChunkInfo;
using types::ChunkParcel;
using types::SharedPath;

constexpr std::uint64_t MiB = 1024 * 1024;
// A parcel closes once it has reached this size, so it is a threshold and not a maximum: two
// chunks of 3 MiB make one parcel of 6 MiB.
constexpr std::uint64_t kLimit = 4 * MiB;

// A chunk request as the patch hands it over: a shared path and a chunk.
struct Request {
  SharedPath path;
  types::ChunkHash hash = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;

  const SharedPath& get_relative_path() const { return path; }
  // Half the size as compressed size keeps the two sums distinguishable, and the index 99 shows
  // whether planning renumbers the chunks.
  explicit operator ChunkInfo() const { return {hash, offset, size, size / 2, 99}; }
};

struct In {
  std::string path;
  std::uint64_t offset;
  std::uint64_t size;
};

// One planned parcel: its file, and the offsets of its chunks.
struct Out {
  std::string path;
  std::vector<std::uint64_t> chunk_offsets;
  std::uint64_t size;
};

struct Case {
  // Becomes part of the test's name, so it has to be unique and made of letters and digits.
  std::string name;
  std::vector<In> input;
  std::vector<Out> expected;
};

// Back-to-back chunks of one file.
std::vector<In> run_of(const std::string& path, std::uint64_t chunk_size, int count) {
  std::vector<In> in;
  // A chunk size of 3 MiB and a count of 2 give offsets 0 and 3 MiB, each chunk starting where the
  // one before it ends.
  for (int i = 0; i < count; ++i) in.push_back({path, i * chunk_size, chunk_size});
  return in;
}

std::vector<Request> requests_of(const std::vector<In>& input) {
  // Requests with the same path text share one path object.
  std::map<std::string, SharedPath> paths;
  std::vector<Request> requests;
  // Hashes number the requests from 1 in input order.
  types::ChunkHash hash = 1;
  for (const In& in : input) {
    auto& shared = paths[in.path];
    if (!shared) shared = relative_path::make_shared_path(in.path);
    requests.push_back({shared, hash++, in.offset, in.size});
  }
  return requests;
}

std::vector<Out> summary_of(const std::vector<ChunkParcel>& parcels) {
  std::vector<Out> out;
  for (const ChunkParcel& p : parcels) {
    // Hashes, indexes and compressed sizes are left out here; `PlanningTest` checks the last two
    // on the parcels themselves.
    Out o{p.relative_path->native(), {}, p.uncompressed_size};
    for (const ChunkInfo& c : p.chunks) o.chunk_offsets.push_back(c.offset);
    out.push_back(o);
  }
  return out;
}

// Used by the gmock matcher to compare a planned parcel with an expected one.
bool operator==(const Out& a, const Out& b) {
  return a.path == b.path && a.chunk_offsets == b.chunk_offsets && a.size == b.size;
}
// GoogleTest finds this by argument lookup and prints readable parcels on a failure instead of raw
// bytes.
void PrintTo(const Out& o, std::ostream* os) {
  *os << o.path << " size=" << o.size << " chunks at " << testing::PrintToString(o.chunk_offsets);
}

class PlanningTest : public testing::TestWithParam<Case> {};

TEST_P(PlanningTest, CutsTheRequestsIntoParcels) {
  const Case& c = GetParam();
  const std::vector<ChunkParcel> parcels = compute_parcels(requests_of(c.input), kLimit);
  EXPECT_THAT(summary_of(parcels), testing::ElementsAreArray(c.expected));
  // Every parcel keeps its invariants: indexes, contiguity, sums.
  for (const ChunkParcel& p : parcels) {
    // An empty parcel would pass the loop below without a single check, so the test stops here.
    ASSERT_FALSE(p.chunks.empty());
    // `end` walks through the parcel: each chunk must start where the previous one ended, and the
    // distance covered must be the parcel's size.
    std::uint64_t end = p.offset, compressed = 0;
    for (std::size_t i = 0; i < p.chunks.size(); ++i) {
      EXPECT_EQ(p.chunks[i].index, i);
      EXPECT_EQ(p.chunks[i].offset, end);
      end += p.chunks[i].size;
      compressed += p.chunks[i].compressed_size;
    }
    EXPECT_EQ(end - p.offset, p.uncompressed_size);
    EXPECT_EQ(compressed, p.compressed_size);
  }
}

// The first list is taken by value, so it can be extended and returned without changing the
// caller's.
std::vector<In> concat(std::vector<In> a, const std::vector<In>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rows near the limit show when a parcel closes: at 4 MiB - 1 it is still open and takes a whole 2
// MiB chunk, ending at 6 MiB - 1, while at exactly 4 MiB it takes nothing more. A gap, a repeat or
// an overlap starts a new parcel because the next offset is not the current end. "a/b" comes first
// in its row because its component "a" is a prefix of "a-b" and "a.b", and '-' sorts before '.'.
// An empty chunk stays if its parcel has bytes; a parcel without bytes is dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, PlanningTest,
    testing::Values(
        Case{"EmptyListPlansNothing", {}, {}},
        Case{"OneMiBChunksMakeParcelsOfFour",
             run_of("f", MiB, 10),
             {{"f", {0, MiB, 2 * MiB, 3 * MiB}, 4 * MiB},
              {"f", {4 * MiB, 5 * MiB, 6 * MiB, 7 * MiB}, 4 * MiB},
              {"f", {8 * MiB, 9 * MiB}, 2 * MiB}}},
        Case{"ThreeMiBChunksOvershootToSix",
             run_of("f", 3 * MiB, 5),
             {{"f", {0, 3 * MiB}, 6 * MiB}, {"f", {6 * MiB, 9 * MiB}, 6 * MiB}, {"f", {12 * MiB}, 3 * MiB}}},
        Case{"OneByteBelowTheLimitTakesOneMoreWholeChunk",
             {{"f", 0, 4 * MiB - 1}, {"f", 4 * MiB - 1, 2 * MiB}, {"f", 6 * MiB - 1, 1}},
             {{"f", {0, 4 * MiB - 1}, 6 * MiB - 1}, {"f", {6 * MiB - 1}, 1}}},
        Case{"ExactlyTheLimitCloses",
             {{"f", 0, 4 * MiB}, {"f", 4 * MiB, 1}},
             {{"f", {0}, 4 * MiB}, {"f", {4 * MiB}, 1}}},
        Case{"OneTenMiBChunkIsOneParcel", {{"f", 0, 10 * MiB}}, {{"f", {0}, 10 * MiB}}},
        Case{"AGapStartsANewParcel",
             {{"f", 0, 100}, {"f", 200, 100}},
             {{"f", {0}, 100}, {"f", {200}, 100}}},
        Case{"TheSameChunkTwiceIsPlannedTwice",
             {{"f", 0, 100}, {"f", 0, 100}},
             {{"f", {0}, 100}, {"f", {0}, 100}}},
        Case{"AnOverlapStartsANewParcel",
             {{"f", 0, 100}, {"f", 50, 100}},
             {{"f", {0}, 100}, {"f", {50}, 100}}},
        Case{"OutOfOrderInputIsSortedFirst",
             {{"f", 2 * MiB, MiB}, {"f", 0, MiB}, {"f", 3 * MiB, MiB}, {"f", MiB, MiB}, {"f", 4 * MiB, MiB}},
             {{"f", {0, MiB, 2 * MiB, 3 * MiB}, 4 * MiB}, {"f", {4 * MiB}, MiB}}},
        Case{"FilesInPathOrderWhateverTheInputOrder",
             {{"b", 0, 10}, {"a/c", 0, 10}},
             {{"a/c", {0}, 10}, {"b", {0}, 10}}},
        Case{"ComponentOrderPutsASlashBeforeADot",
             {{"a.b", 0, 10}, {"a/b", 0, 10}, {"a-b", 0, 10}},
             {{"a/b", {0}, 10}, {"a-b", {0}, 10}, {"a.b", {0}, 10}}},
        Case{"FilesNeverMerge",
             {{"x", 0, 10}, {"y", 10, 10}, {"x", 10, 10}},
             {{"x", {0, 10}, 20}, {"y", {10}, 10}}},
        Case{"OnlyEmptyChunksPlanNoParcel", {{"e", 0, 0}, {"e", 0, 0}, {"f", 0, 5}}, {{"f", {0}, 5}}},
        Case{"AnEmptyChunkJoinsTheChunkAtItsOffset",
             {{"f", 0, 0}, {"f", 0, 10}},
             {{"f", {0, 0}, 10}}},
        Case{"EachFileCutsOnItsOwn",
             concat(run_of("big", 3 * MiB, 3), run_of("small", MiB, 2)),
             {{"big", {0, 3 * MiB}, 6 * MiB}, {"big", {6 * MiB}, 3 * MiB}, {"small", {0, MiB}, 2 * MiB}}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Sorting gives hash 5 at 0, then 7 and 6 at 100. Chunk 7 continues the first parcel to 110, so
// chunk 6, again at 100, has to start a second one. An unstable sort could swap the two.
TEST(PlanningTest, EqualOffsetsKeepTheirInputOrder) {
  const SharedPath f = relative_path::make_shared_path("f");
  const std::vector<Request> requests = {{f, 7, 100, 10}, {f, 5, 0, 100}, {f, 6, 100, 10}};
  const auto parcels = compute_parcels(requests, kLimit);
  ASSERT_EQ(parcels.size(), 2u);
  EXPECT_EQ(parcels[0].chunks.at(1).hash, 7u);  // first of the two at offset 100, in input order
  EXPECT_EQ(parcels[1].chunks.at(0).hash, 6u);
}

TEST(PlanningTest, PathsGroupByValueAndKeepTheFirstPathObject) {
  const SharedPath first = relative_path::make_shared_path("dir/file");
  const SharedPath same_text = relative_path::make_shared_path("dir/file");
  const SharedPath same_path = relative_path::make_shared_path("dir//file/");
  const std::vector<Request> requests = {{first, 1, 0, 10}, {same_text, 2, 10, 10}, {same_path, 3, 20, 10}};
  const auto parcels = compute_parcels(requests, kLimit);
  // The chunks cover 0..10, 10..20 and 20..30, so a single parcel shows that all three spellings
  // were taken as one file.
  ASSERT_EQ(parcels.size(), 1u);
  EXPECT_EQ(parcels[0].relative_path, first);  // the very object, not a copy
  EXPECT_EQ(parcels[0].chunks.size(), 3u);
}

TEST(PlanningTest, ConversionCopiesTheChunkAndResetsTheIndex) {
  const SharedPath f = relative_path::make_shared_path("f");
  const auto parcels = compute_parcels(std::vector<Request>{{f, 42, 0, 10}}, kLimit);
  ASSERT_EQ(parcels.size(), 1u);
  // The compressed size is 10 / 2 = 5, and the request's index 99 has become 0.
  EXPECT_EQ(parcels[0].chunks[0], (ChunkInfo{42, 0, 10, 5, 0}));
  EXPECT_EQ(parcels[0].compressed_size, 5u);
}

TEST(PlanningTest, InnerParcelsCutWithoutSorting) {
  const SharedPath f = relative_path::make_shared_path("f");
  const std::vector<ChunkInfo> chunks = {{1, 10, 10, 10, 0}, {2, 0, 10, 10, 0}, {3, 10, 10, 10, 0}};
  const auto parcels = compute_inner_parcels(f, chunks, kLimit);
  // Taken as given: 0 does not continue 10..20, and the third chunk continues 0..10.
  ASSERT_EQ(parcels.size(), 2u);
  // Sorted input would have put offset 0 first, so a first parcel at 10 shows that the order is
  // left to the caller.
  EXPECT_EQ(parcels[0].offset, 10u);
  EXPECT_EQ(parcels[0].uncompressed_size, 10u);
  EXPECT_EQ(parcels[1].offset, 0u);
  EXPECT_EQ(parcels[1].uncompressed_size, 20u);
}

TEST(ParcelTest, PushGivesBackAChunkThatWouldWrapTheEnd) {
  const SharedPath f = relative_path::make_shared_path("f");
  // The parcel ends at UINT64_MAX - 5. Six more bytes would wrap that end to 0 and are refused,
  // leaving the parcel unchanged; five more end exactly at UINT64_MAX and are accepted.
  ChunkParcel parcel(f, {1, UINT64_MAX - 10, 5, 5, 0});
  EXPECT_FALSE(parcel.push({2, UINT64_MAX - 5, 6, 1, 0}, kLimit));
  EXPECT_EQ(parcel.chunks.size(), 1u);
  EXPECT_TRUE(parcel.push({3, UINT64_MAX - 5, 5, 1, 0}, kLimit));
  EXPECT_EQ(parcel.uncompressed_size, 10u);

  // Here the offsets fit, but the compressed sum UINT64_MAX + 1 would wrap, which is refused as
  // well.
  ChunkParcel compressed(f, {1, 0, 5, UINT64_MAX, 0});
  EXPECT_FALSE(compressed.push({2, 5, 5, 1, 0}, kLimit));
}

TEST(ParcelTest, ConversionsKeepTheirFields) {
  const SharedPath f = relative_path::make_shared_path("f");
  // Five different values, so that two swapped fields would show.
  const ChunkInfo chunk{9, 100, 30, 20, 4};
  EXPECT_EQ(chunk.read_summary(), (types::ChunkReadSummary{30, 20}));
  const auto tagged = chunk.with_identifier(7);
  EXPECT_EQ(tagged.id, 7u);
  EXPECT_EQ(tagged.get_chunk_hash(), 9u);
  EXPECT_EQ(static_cast<ChunkInfo>(tagged), chunk);

  ChunkParcel parcel(f, chunk);
  // Entering a parcel resets the chunk's index from 4 to 0, whereas `with_identifier` above kept
  // it.
  EXPECT_EQ(parcel.chunks[0].index, 0u);
  // A copy is converted so that the original is still there to compare with.
  const auto with_id = ChunkParcel(parcel).with_identifier(3);
  EXPECT_EQ(with_id.id, 3u);
  EXPECT_EQ(with_id.parcel, parcel);

  types::DownloadedParcel downloaded{20, 100, f, parcel.chunks, types::ByteBuffer(30)};
  // The conversion consumes the parcel: it has to be called on an rvalue, and the variable stays
  // alive only for the buffer check below.
  const types::ParcelWriteSummary summary = std::move(downloaded).into_write_summary();
  EXPECT_EQ(summary.relative_path, f);
  EXPECT_EQ(summary.uncompressed_size, 30u);
  EXPECT_EQ(summary.compressed_size, 20u);
  EXPECT_EQ(summary.num_chunks, 1u);
  EXPECT_EQ(downloaded.data.capacity(), 0u);  // the buffer is released
}

TEST(ParcelTest, FinalizeDropsAParcelWithoutBytes) {
  const SharedPath f = relative_path::make_shared_path("f");
  // Both chunks have a compressed size of 0, so the uncompressed size alone decides: 0 bytes give
  // nothing, 1 byte keeps the parcel.
  EXPECT_FALSE(ChunkParcel(f, {1, 0, 0, 0, 0}).finalize().has_value());
  EXPECT_TRUE(ChunkParcel(f, {1, 0, 1, 0, 0}).finalize().has_value());
}

// Each call moves on by one, and a fresh generator does not hand out 0 first.
TEST(IdGeneratorTest, CountsFromOne) {
  id_generator::IdGenerator ids;
  EXPECT_EQ(ids.next(), 1u);
  EXPECT_EQ(ids.next(), 2u);
  EXPECT_EQ(ids.next(), 3u);
}

}  // namespace
}  // namespace tessaron_parcel::utils
