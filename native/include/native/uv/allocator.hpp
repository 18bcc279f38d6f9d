// Pooled memory for libuv reads and write requests.
//
// Three process-wide pools under one lock: 32,768-byte receive buffers,
// 1,320-byte request blocks (large enough for any libuv request this
// library sends) and 4,096-byte request data blocks. Each pool is a stack
// (the block freed last is handed out first), unbounded, never shrinking;
// blocks may be taken on one thread and returned on another.
//
// A request data block starts with a 4-byte header holding the block's
// total length; the caller's buffer is the rest of it. Data that does not
// fit a pooled block gets a block of its own, freed (not pooled) at the end.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace corvane::uv {

inline constexpr std::size_t kReceiveBufferSize = 32768;
inline constexpr std::size_t kRequestBlockSize = 1320;
inline constexpr std::size_t kRequestDataBlockSize = 4096;

struct DataHeader {
  std::uint32_t length;  // the whole block's length, header included
};
inline constexpr std::size_t kDataHeaderSize = sizeof(DataHeader);

static_assert(sizeof(uv_write_t) <= kRequestBlockSize && sizeof(uv_udp_send_t) <= kRequestBlockSize);

// A libuv alloc callback: a pooled (or new) receive buffer of 32,768 bytes,
// whatever size libuv suggests.
void AllocReceiveBuffer(uv_handle_t* handle, std::size_t suggestedSize, uv_buf_t* buf);
// Returns a receive buffer to the pool; null does nothing.
void FreeReceiveBuffer(char* base);

// One received chunk: owns the buffer given to a read callback and returns
// it to the pool when it goes away. Movable, not copyable.
class ReceiveBuffer {
 public:
  ReceiveBuffer() = default;
  // Takes `buf->base`; a negative `nread` (end of stream, error) counts as 0
  // bytes received.
  ReceiveBuffer(const uv_buf_t* buf, ssize_t nread);
  ReceiveBuffer(ReceiveBuffer&& other) noexcept;
  ReceiveBuffer& operator=(ReceiveBuffer&& other) noexcept;
  ReceiveBuffer(const ReceiveBuffer&) = delete;
  ReceiveBuffer& operator=(const ReceiveBuffer&) = delete;
  ~ReceiveBuffer() { Release(); }

  const char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return usedLength_; }
  std::size_t capacity() const noexcept { return capacity_; }

  // Returns the buffer to the pool now.
  void Release() noexcept;

 private:
  char* data_ = nullptr;
  std::size_t usedLength_ = 0;
  std::size_t capacity_ = 0;
};

// A request block for a write or UDP send. When `buffer` is given without
// memory, it receives a data block of at least `requiredSize` bytes and the
// request's `data` points to that block; otherwise `data` is null. A size
// that the 4-byte length field cannot hold is refused, as is data that
// cannot be allocated: the request comes without data and `buffer` is left
// empty. Null when no request block can be allocated.
uv_req_t* AllocRequestBlock(uv_buf_t* buffer, std::size_t requiredSize);

template <class Request>
Request* AllocRequest(uv_buf_t* buffer, std::size_t requiredSize) {
  static_assert(sizeof(Request) <= kRequestBlockSize);
  return reinterpret_cast<Request*>(AllocRequestBlock(buffer, requiredSize));
}

// A libuv completion callback shape: returns the request's data block and
// the request to the pools (the status is not looked at); null does nothing.
void FinishRequest(uv_req_t* req, int status);

template <class Request>
void FinishRequest(Request* req, int status) {
  FinishRequest(reinterpret_cast<uv_req_t*>(req), status);
}

}  // namespace corvane::uv
