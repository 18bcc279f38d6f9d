#include "tessaron_base/byte_buffer.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tessaron_base::byte_buffer {
namespace {

std::string text_of(const ByteBuffer& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(ByteBufferTest, AppendGrowsAndKeepsTheBytes) {
  ByteBuffer b;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    const std::string piece = std::to_string(i) + ",";
    b.append(piece.data(), piece.size());
    expected += piece;
  }
  EXPECT_EQ(text_of(b), expected);
  b.reserve_more(1 << 20);
  EXPECT_GE(b.capacity() - b.size(), std::size_t{1} << 20);
  EXPECT_EQ(text_of(b), expected);
}

TEST(ByteBufferTest, ReserveMoreAllocatesOnlyWhenShort) {
  ByteBuffer b;
  b.reserve_more(100);
  EXPECT_EQ(b.capacity(), 100u);
  const std::uint8_t* storage = b.data();
  b.append("xyz", 3);
  b.reserve_more(97);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(b.capacity(), 100u);
}

TEST(BufferPoolTest, ReusesReturnedStorageAndClonesFromThePool) {
  auto pool = BufferPool::create();
  const std::uint8_t* storage = nullptr;
  {
    ByteBuffer b = pool->acquire(1000);
    b.append("hello", 5);
    storage = b.data();
    ByteBuffer copy = b.clone();
    EXPECT_EQ(text_of(copy), "hello");
    EXPECT_NE(copy.data(), storage);
  }
  EXPECT_EQ(pool->retained_blocks(), 2u);
  // The most recently returned block comes back first; either way an
  // acquired buffer starts empty.
  ByteBuffer again = pool->acquire();
  EXPECT_TRUE(again.empty());
  EXPECT_GE(again.capacity(), 5u);
  ByteBuffer other = pool->acquire();
  EXPECT_TRUE(again.data() == storage || other.data() == storage);
  EXPECT_EQ(pool->retained_blocks(), 0u);
}

TEST(BufferPoolTest, KeepsNoMoreThanItsLimits) {
  auto pool = BufferPool::create({/*max_retained_bytes=*/3000, /*max_block_bytes=*/2000});
  {
    ByteBuffer a = pool->acquire(1000), b = pool->acquire(1000), c = pool->acquire(1000);
    ByteBuffer d = pool->acquire(1000);
    ByteBuffer huge = pool->acquire(5000);
  }
  EXPECT_EQ(pool->retained_blocks(), 3u);
  EXPECT_EQ(pool->retained_bytes(), 3000u);
}

TEST(BufferPoolTest, ABufferOutlivesTheLastOtherOwnerOfItsPool) {
  ByteBuffer b;
  {
    auto pool = BufferPool::create();
    b = pool->acquire(10);
  }
  b.append("still here", 10);
  EXPECT_EQ(text_of(b), "still here");
}

}  // namespace
}  // namespace tessaron_base::byte_buffer
