/*
 * Builds an index over two small installed files and checks how it answers for chunk hashes. The
 * file map is turned into a raw index, which is joined with the base path; lookups then give
 * absolute places, and filtering splits a list of wanted chunks into those the index knows and the
 * rest. Order matters throughout, for the places of one chunk as for both halves of a split.
 */
#include "tessaron_parcel/reader/chunk_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tessaron/manifest/patch_utils.hpp"

namespace tessaron_parcel::reader::chunk_index {
namespace {

using absolute_path::AbsolutePath;

const AbsolutePath kBase = AbsolutePath::with_path("/install/content");

// Offsets grow by 10 per chunk, repeats included, so a chunk's offset tells its position in the
// list: the fourth one starts at 30.
std::vector<types::ChunkInfoWithParcelIdentifier> tagged(std::initializer_list<types::ChunkHash> hashes) {
  std::vector<types::ChunkInfoWithParcelIdentifier> chunks;
  std::uint64_t offset = 0;
  for (types::ChunkHash hash : hashes) {
    chunks.push_back(types::ChunkInfo{hash, offset, 10, 10, 0}.with_identifier(1));
    offset += 10;
  }
  return chunks;
}

// The installed build's index, as the patch driver makes it: from the
// installed manifest's files.
ChunkIndex index_of_installed_files() {
  using tessaron::manifest::Chunk;
  using tessaron::manifest::File;
  // The map sorts by path, so places in "bin/game" come before those in "data/pak".
  std::map<std::string, File> files;
  // Offsets are running sums of the sizes: 0xA at 0, 0xB at 100, and 0xA again at 100 + 50 = 150.
  files["bin/game"].chunks = {Chunk{0xA, 100, 0}, Chunk{0xB, 50, 0}, Chunk{0xA, 100, 0}};
  files["data/pak"].chunks = {Chunk{0xC, 10, 0}, Chunk{0xB, 50, 0}};
  return ChunkIndex::new_from_raw_chunk_index(kBase, tessaron::manifest::get_raw_chunk_index(files));
}

TEST(ChunkIndexTest, LocatesEveryPlaceOfAChunkInStoredOrder) {
  const ChunkIndex index = index_of_installed_files();
  // Five chunk entries but three distinct hashes: the length counts hashes, not places.
  EXPECT_EQ(index.len(), 3u);
  EXPECT_EQ(index.base_path(), kBase);
  EXPECT_EQ(index.get_absoute_chunk_locations(0xB),
            (std::vector<AbsoluteChunkLocation>{{kBase.join("bin/game"), 100}, {kBase.join("data/pak"), 10}}));
  EXPECT_EQ(index.get_absoute_chunk_locations(0xA),
            (std::vector<AbsoluteChunkLocation>{{kBase.join("bin/game"), 0}, {kBase.join("bin/game"), 150}}));
  // An unknown hash gives nullopt rather than an empty list.
  EXPECT_EQ(index.get_absoute_chunk_locations(0xD), std::nullopt);
}

TEST(ChunkIndexTest, FilterKeepsTheOrderOfBothParts) {
  const ChunkIndex index = index_of_installed_files();
  auto [known, unknown] = index.filter_chunks(tagged({0xD, 0xA, 0xE, 0xC, 0xA}));
  std::vector<types::ChunkHash> known_hashes, unknown_hashes;
  for (const auto& c : known) known_hashes.push_back(c.get_chunk_hash());
  for (const auto& c : unknown) unknown_hashes.push_back(c.get_chunk_hash());
  EXPECT_EQ(known_hashes, (std::vector<types::ChunkHash>{0xA, 0xC, 0xA}));
  EXPECT_EQ(unknown_hashes, (std::vector<types::ChunkHash>{0xD, 0xE}));
  // The second known chunk is 0xC, fourth in the input, so it must still carry offset 30.
  EXPECT_EQ(known[1].chunk_info.offset, 30u);  // chunks pass unchanged
}

TEST(ChunkIndexTest, AnEmptyIndexKnowsNothingAndCopiesShareOneIndex) {
  const ChunkIndex empty = ChunkIndex::empty(kBase);
  EXPECT_EQ(empty.len(), 0u);
  EXPECT_FALSE(empty.contains(0xA));
  EXPECT_EQ(empty.filter_chunks(tagged({0xA})).second.size(), 1u);

  const ChunkIndex index = index_of_installed_files();
  const ChunkIndex copy = index;
  EXPECT_TRUE(copy.contains(0xC));
  // Comparing addresses, not values, proves that the copy refers to the same stored path.
  EXPECT_EQ(&copy.base_path(), &index.base_path());
}

}  // namespace
}  // namespace tessaron_parcel::reader::chunk_index
