/*
 * Recycles the memory blocks that libuv reads and requests need: each kind has its own free list,
 * with malloc as the source when a list is empty. A receive block goes out in AllocReceiveBuffer,
 * can be owned by a ReceiveBuffer, and comes back when that releases it. A request goes out in
 * AllocRequestBlock, with a data block if needed, and both come back through FinishRequest. One
 * lock guards all the lists.
 */
#include "native/uv/allocator.hpp"

#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "thread_utils/mutex.hpp"

namespace corvane::uv {
namespace {

struct AllocatorState {
  thread_utils::Mutex globalBufferMutex;
  std::vector<void*> freeRequests GUARDED_BY(globalBufferMutex);
  std::vector<void*> freeRequestBuffers GUARDED_BY(globalBufferMutex);
  std::vector<void*> freeReceiveBuffers GUARDED_BY(globalBufferMutex);
};

// Made when the library is loaded and never freed: buffers may come back
// from any thread at any time, even during exit.
AllocatorState* const sState = new AllocatorState();

// `pool` names one of the free lists, which are only touched under the lock.
void* TakeOrAllocate(std::vector<void*> AllocatorState::*pool, std::size_t size) {
  {
    thread_utils::MutexLock lock(sState->globalBufferMutex);
    std::vector<void*>& free = sState->*pool;
    if (!free.empty()) {
      void* block = free.back();
      free.pop_back();
      return block;
    }
  }
  return std::malloc(size);
}

}  // namespace

// The suggested size is ignored: freeReceiveBuffers records no sizes, so every block on it must
// have kReceiveBufferSize bytes.
void AllocReceiveBuffer(uv_handle_t* /*handle*/, std::size_t /*suggestedSize*/, uv_buf_t* buf) {
  buf->base = static_cast<char*>(TakeOrAllocate(&AllocatorState::freeReceiveBuffers, kReceiveBufferSize));
  // No memory: libuv reports a zero-length buffer to the read callback as
  // UV_ENOBUFS.
  buf->len = buf->base != nullptr ? kReceiveBufferSize : 0;
}

void FreeReceiveBuffer(char* base) {
  if (base == nullptr) return;
  thread_utils::MutexLock lock(sState->globalBufferMutex);
  sState->freeReceiveBuffers.push_back(base);
}

// Takes over buf->base even when nread is zero or negative, so that Release can return the block
// after an error or end of file too.
ReceiveBuffer::ReceiveBuffer(const uv_buf_t* buf, ssize_t nread)
    : data_(buf->base), usedLength_(nread > 0 ? static_cast<std::size_t>(nread) : 0), capacity_(buf->len) {}

ReceiveBuffer::ReceiveBuffer(ReceiveBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      usedLength_(std::exchange(other.usedLength_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ReceiveBuffer& ReceiveBuffer::operator=(ReceiveBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    usedLength_ = std::exchange(other.usedLength_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void ReceiveBuffer::Release() noexcept {
  FreeReceiveBuffer(std::exchange(data_, nullptr));
}

uv_req_t* AllocRequestBlock(uv_buf_t* buffer, std::size_t requiredSize) {
  auto* req = static_cast<uv_req_t*>(TakeOrAllocate(&AllocatorState::freeRequests, kRequestBlockSize));
  if (req == nullptr) return nullptr;
  req->data = nullptr;
  // A buffer that already points at memory is the caller's own and gets no data block; req->data
  // stays null, so FinishRequest leaves that memory alone.
  if (buffer == nullptr || buffer->base != nullptr) return req;
  // The header keeps the length in 32 bits, and this check also stops the additions below from
  // wrapping. On failure the request still comes back, with len 0.
  if (requiredSize > std::numeric_limits<std::uint32_t>::max() - kDataHeaderSize) {
    buffer->len = 0;
    return req;
  }
  std::size_t length = kRequestDataBlockSize;
  void* block = nullptr;
  if (requiredSize + kDataHeaderSize <= kRequestDataBlockSize) {
    block = TakeOrAllocate(&AllocatorState::freeRequestBuffers, kRequestDataBlockSize);
  } else {
    length = requiredSize + kDataHeaderSize;
    block = std::malloc(length);
  }
  if (block == nullptr) {
    buffer->len = 0;
    return req;
  }
  static_cast<DataHeader*>(block)->length = static_cast<std::uint32_t>(length);
  req->data = block;
  buffer->base = static_cast<char*>(block) + kDataHeaderSize;
  buffer->len = length - kDataHeaderSize;
  return req;
}

void FinishRequest(uv_req_t* req, int /*status*/) {
  if (req == nullptr) return;
  void* oversized = nullptr;
  {
    thread_utils::MutexLock lock(sState->globalBufferMutex);
    if (void* block = std::exchange(req->data, nullptr)) {
      // The stored length tells the kinds apart: an oversized block is always longer than
      // kRequestDataBlockSize. It stays off the list and is freed once the lock is dropped.
      if (static_cast<DataHeader*>(block)->length == kRequestDataBlockSize) {
        sState->freeRequestBuffers.push_back(block);
      } else {
        oversized = block;
      }
    }
    sState->freeRequests.push_back(req);
  }
  std::free(oversized);
}

}  // namespace corvane::uv
