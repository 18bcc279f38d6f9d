#include "tessaron_curl_client/downloader/partial_body_store.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tessaron_curl_client::downloader::partial_body_store {
namespace {

ByteBuffer bytes(std::size_t size, char fill = 'x') {
  const std::string text(size, fill);
  return ByteBuffer::copy_of({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(PartialBodyStoreTest, KeysLeaveOutTheQueryAndFragment) {
  EXPECT_EQ(key_of("http://h/blocks/AB?signature=1&expires=2"), "http://h/blocks/AB");
  EXPECT_EQ(key_of("http://h/blocks/AB#x?y"), "http://h/blocks/AB");
  EXPECT_EQ(key_of("http://h/blocks/AB"), "http://h/blocks/AB");
  PartialBodyStore store;
  store.put("http://h/a?signature=old", bytes(10), 100);
  EXPECT_FALSE(store.take("http://h/b?signature=old").has_value());
  const std::optional<PartialBody> taken = store.take("http://h/a?signature=new");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->prefix.size(), 10u);
  EXPECT_EQ(taken->total, 100u);
  EXPECT_FALSE(store.take("http://h/a").has_value());  // taking empties it
  EXPECT_EQ(store.bytes(), 0u);
}

// The store holds at most its bound: the oldest entries go first, a new
// entry for a key replaces the old one, an empty prefix only drops, and an
// entry larger than the bound is not kept.
TEST(PartialBodyStoreTest, HoldsAtMostItsBoundDroppingTheOldestFirst) {
  PartialBodyStore store(100);
  store.put("http://h/1", bytes(40), std::nullopt);
  store.put("http://h/2", bytes(40), std::nullopt);
  store.put("http://h/1", bytes(50), std::nullopt);  // replaces, and is now the newest
  EXPECT_EQ(store.bytes(), 90u);
  store.put("http://h/3", bytes(30), std::nullopt);  // 2 goes
  EXPECT_EQ(store.entries(), 2u);
  EXPECT_FALSE(store.take("http://h/2").has_value());
  EXPECT_EQ(store.bytes(), 80u);
  store.put("http://h/3", ByteBuffer(), std::nullopt);
  EXPECT_FALSE(store.take("http://h/3").has_value());
  store.put("http://h/4", bytes(101), std::nullopt);
  EXPECT_FALSE(store.take("http://h/4").has_value());
  ASSERT_TRUE(store.take("http://h/1").has_value());
  store.put("http://h/5", bytes(10), std::nullopt);
  store.clear();
  EXPECT_EQ(store.entries(), 0u);
  EXPECT_EQ(store.bytes(), 0u);
}

}  // namespace
}  // namespace tessaron_curl_client::downloader::partial_body_store
