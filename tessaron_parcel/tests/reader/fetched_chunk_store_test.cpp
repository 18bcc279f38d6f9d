#include "tessaron_parcel/reader/fetched_chunk_store.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessaron_parcel::reader::fetched_chunk_store {
namespace {

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The store holds at most its bound: the oldest chunks go first, a chunk put
// again replaces its entry and becomes the newest, a chunk larger than the
// bound is not kept, taking empties the entry, and a take for another size
// leaves it.
TEST(FetchedChunkStoreTest, HoldsAtMostItsBoundDroppingTheOldestFirst) {
  FetchedChunkStore store(100);
  EXPECT_FALSE(store.take(1, 0).has_value());  // empty
  store.put(1, bytes(std::string(40, 'a')));
  store.put(2, bytes(std::string(40, 'b')));
  store.put(1, bytes(std::string(40, 'a')));  // now the newest
  EXPECT_EQ(store.entries(), 2u);
  store.put(3, bytes(std::string(30, 'c')));  // 2 goes
  EXPECT_EQ(store.bytes(), 70u);
  EXPECT_FALSE(store.take(2, 40).has_value());
  store.put(4, bytes(std::string(101, 'd')));
  EXPECT_FALSE(store.take(4, 101).has_value());

  EXPECT_FALSE(store.take(1, 39).has_value());
  const std::optional<types::ByteBuffer> taken = store.take(1, 40);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(taken->data()), taken->size()), std::string(40, 'a'));
  EXPECT_FALSE(store.take(1, 40).has_value());
  EXPECT_EQ(store.bytes(), 30u);

  store.clear();
  EXPECT_EQ(store.entries(), 0u);
  EXPECT_EQ(store.bytes(), 0u);
  EXPECT_FALSE(store.take(3, 30).has_value());
}

}  // namespace
}  // namespace tessaron_parcel::reader::fetched_chunk_store
