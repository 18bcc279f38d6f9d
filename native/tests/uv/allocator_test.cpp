// The buffer and request pools: last in, first out; the 4,092/4,093-byte
// boundary of pooled request data; sizes the length field cannot hold.
#include "native/uv/allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>

namespace corvane::uv {
namespace {

// Reads the 32-bit length stored in front of the usable memory. It is valid only for a buffer
// whose data AllocRequest supplied; memcpy avoids assumptions about alignment.
std::uint32_t HeaderOf(const uv_buf_t& buf) {
  std::uint32_t length = 0;
  std::memcpy(&length, buf.base - kDataHeaderSize, sizeof length);
  return length;
}

TEST(Allocator, ReceiveBuffersComeBackLastInFirstOut) {
  uv_buf_t a{}, b{};
  // The suggested size is ignored: 10, 1 << 20 and 0 all yield kReceiveBufferSize bytes.
  AllocReceiveBuffer(nullptr, 10, &a);
  AllocReceiveBuffer(nullptr, 1 << 20, &b);
  EXPECT_EQ(a.len, kReceiveBufferSize);
  EXPECT_EQ(b.len, kReceiveBufferSize);
  FreeReceiveBuffer(a.base);
  FreeReceiveBuffer(b.base);
  uv_buf_t first{}, second{};
  AllocReceiveBuffer(nullptr, 0, &first);
  AllocReceiveBuffer(nullptr, 0, &second);
  EXPECT_EQ(first.base, b.base);
  EXPECT_EQ(second.base, a.base);
  {
    // A ReceiveBuffer returns its memory when it goes away; a negative count
    // means nothing was received.
    const ReceiveBuffer received(&first, -4095);
    EXPECT_EQ(received.size(), 0u);
    ReceiveBuffer moved(ReceiveBuffer(&second, 7));
    EXPECT_EQ(moved.size(), 7u);
  }
  uv_buf_t again{};
  // The guards were destroyed in reverse order, second.base first and first.base last, so
  // first.base is on top of the pool.
  AllocReceiveBuffer(nullptr, 0, &again);
  EXPECT_EQ(again.base, first.base);  // freed last: the guards go in reverse order
  FreeReceiveBuffer(again.base);
  FreeReceiveBuffer(nullptr);
}

TEST(Allocator, RequestDataUpTo4092BytesIsPooledAndLargerIsItsOwn) {
  struct Case {
    std::size_t required;
    std::uint32_t header;
    bool pooled;
  };
  // The stored length includes the 4-byte header and is at least 4,096: a request for 1 byte gives
  // 4,096, one for 4,093 gives 4,097.
  for (const Case c : {Case{1, 4096, true}, Case{4092, 4096, true}, Case{4093, 4097, false},
                       Case{100000, 100004, false}}) {
    SCOPED_TRACE(c.required);
    uv_buf_t buf = uv_buf_init(nullptr, 0);
    auto* req = AllocRequest<uv_write_t>(&buf, c.required);
    ASSERT_NE(req, nullptr);
    ASSERT_NE(buf.base, nullptr);
    // The request keeps the start of the block, header included, while the buffer points past it.
    EXPECT_EQ(req->data, buf.base - kDataHeaderSize);
    EXPECT_EQ(buf.len, c.header - kDataHeaderSize);
    EXPECT_EQ(HeaderOf(buf), c.header);
    std::memset(buf.base, 0xAB, buf.len);  // all of it is usable
    // Saved now because FinishRequest clears the field. Reading req afterwards relies on the
    // request block going to the pool rather than being freed.
    void* block = req->data;
    FinishRequest(req, 0);
    EXPECT_EQ(req->data, nullptr);
    uv_buf_t next = uv_buf_init(nullptr, 0);
    auto* reused = AllocRequest<uv_write_t>(&next, 16);
    EXPECT_EQ(reused, req) << "the request block is pooled";
    EXPECT_EQ(reused->data == block, c.pooled);
    FinishRequest(reused, 0);
  }
}

// A buffer that already has memory keeps it, even though 100 bytes are asked for and it holds 8.
TEST(Allocator, ABufferWithMemoryOrNoBufferGetsNoData) {
  char own[8];
  uv_buf_t buf = uv_buf_init(own, sizeof own);
  auto* req = AllocRequest<uv_udp_send_t>(&buf, 100);
  EXPECT_EQ(req->data, nullptr);
  EXPECT_EQ(buf.base, own);
  FinishRequest(req, 0);
  auto* bare = AllocRequest<uv_write_t>(nullptr, 100);
  EXPECT_EQ(bare->data, nullptr);
  FinishRequest(bare, 0);
  FinishRequest(static_cast<uv_req_t*>(nullptr), 0);
}

TEST(Allocator, ASizeTheLengthFieldCannotHoldIsRefused) {
  // Adding the header to the first size gives 2^32, one more than the field holds. The last would
  // wrap round to 3 in size_t, so a check made after the addition would miss it.
  for (const std::size_t required : {std::size_t{std::numeric_limits<std::uint32_t>::max()} - 3,
                                     std::size_t{std::numeric_limits<std::uint32_t>::max()} + 1,
                                     std::numeric_limits<std::size_t>::max()}) {
    // The odd starting length shows that a refusal resets the buffer. The request itself is still
    // handed out and has to be finished.
    uv_buf_t buf = uv_buf_init(nullptr, 123);
    auto* req = AllocRequest<uv_write_t>(&buf, required);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->data, nullptr);
    EXPECT_EQ(buf.base, nullptr);
    EXPECT_EQ(buf.len, 0u);
    FinishRequest(req, 0);
  }
}

}  // namespace
}  // namespace corvane::uv
