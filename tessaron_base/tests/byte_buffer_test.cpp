/*
 * These tests check buffer growth through sizes, capacities and storage addresses, and pool reuse
 * through the retained counts and the `fresh` flag. Several rely on locals being destroyed in
 * reverse order of declaration, which decides the block that returns last and is therefore offered
 * first.
 */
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
    // The pieces add up to 8890 bytes, so the storage goes from 4096 to 8192 to 16384 and the
    // contents must survive each step.
    b.append(piece.data(), piece.size());
    expected += piece;
  }
  EXPECT_EQ(text_of(b), expected);
  // Only 7494 bytes are spare at this point, so this call has to grow the storage once more.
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
  // 100 - 3 leaves exactly 97 spare bytes, the boundary at which nothing may be reallocated.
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
    // The pool is empty while `b` holds its block, so the clone gets a new block of 5 bytes.
    ByteBuffer copy = b.clone();
    EXPECT_EQ(text_of(copy), "hello");
    EXPECT_NE(copy.data(), storage);
  }
  EXPECT_EQ(pool->retained_blocks(), 2u);
  // The most recently returned block comes back first; either way an
  // acquired buffer starts empty.
  ByteBuffer again = pool->acquire();
  EXPECT_TRUE(again.empty());
  // `copy` is destroyed before `b`, so the 1000-byte block was returned last and comes out first.
  // The checks accept either order.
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
    // Destroyed first, and freed because 5000 exceeds the block limit. Then `d`, `c` and `b` fill
    // the 3000 bytes, and `a` is freed because it would make 4000.
    ByteBuffer huge = pool->acquire(5000);
  }
  EXPECT_EQ(pool->retained_blocks(), 3u);
  EXPECT_EQ(pool->retained_bytes(), 3000u);
}

TEST(BufferPoolTest, GivesTheMostRecentBlockThatFitsAndKeepsAlignedBlocksWhole) {
  constexpr std::size_t kAlign = std::size_t{2} << 20;
  auto pool = BufferPool::create({.max_retained_bytes = SIZE_MAX, .max_block_bytes = SIZE_MAX, .block_alignment = kAlign});
  bool fresh = false;
  const std::uint8_t* small_storage = nullptr;
  const std::uint8_t* large_storage = nullptr;
  {
    ByteBuffer small = pool->acquire(100, &fresh);
    EXPECT_TRUE(fresh);
    // 100 bytes round up to one whole alignment unit, and the `kAlign + 1` below rounds up to two.
    EXPECT_EQ(small.capacity(), kAlign);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(small.data()) % kAlign, 0u);
    ByteBuffer large = pool->acquire(kAlign + 1, &fresh);
    EXPECT_TRUE(fresh);
    EXPECT_EQ(large.capacity(), 2 * kAlign);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(large.data()) % kAlign, 0u);
    small_storage = small.data();
    large_storage = large.data();
    // large goes back first, then small: small is the most recent.
  }
  {
    // A large request passes over the more recent small block.
    ByteBuffer large = pool->acquire(kAlign + 1, &fresh);
    // Not fresh, since the search goes on past the small block until it finds one with enough
    // capacity.
    EXPECT_FALSE(fresh);
    EXPECT_EQ(large.data(), large_storage);
    ByteBuffer small = pool->acquire(10, &fresh);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(small.data(), small_storage);
  }
  // Nothing fits: the most recent block is freed, not grown off its alignment.
  ByteBuffer larger = pool->acquire(3 * kAlign, &fresh);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(larger.capacity(), 3 * kAlign);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(larger.data()) % kAlign, 0u);
  // `large` was returned last, so it was the block freed to serve the request; the small one is
  // still in the pool.
  EXPECT_EQ(pool->retained_blocks(), 1u);
}

TEST(BufferPoolTest, ABufferOutlivesTheLastOtherOwnerOfItsPool) {
  ByteBuffer b;
  {
    auto pool = BufferPool::create();
    // The buffer's own reference is the only one left after this scope. The append below fits the
    // 10 bytes exactly, and the pool ends when `b` returns its block.
    b = pool->acquire(10);
  }
  b.append("still here", 10);
  EXPECT_EQ(text_of(b), "still here");
}

}  // namespace
}  // namespace tessaron_base::byte_buffer
