/*
 * Storage moves between buffers that own it and a pool's list of free blocks. `release` ends a
 * buffer's ownership, returning a pooled block through `give_back` and freeing any other.
 * `acquire` takes a block off the list under the mutex, then does its allocating and freeing
 * outside it, and returns a buffer that holds a reference to the pool. Blocks come from malloc,
 * realloc or aligned_alloc, so std::free can release each of them.
 */
#include "tessaron_base/byte_buffer.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tessaron_base::byte_buffer {

namespace {

std::uint8_t* allocate(std::size_t capacity) {
  // malloc(0) may return null without having failed, so an empty request never reaches it and a
  // null below always means out of memory.
  if (capacity == 0) return nullptr;
  auto* p = static_cast<std::uint8_t*>(std::malloc(capacity));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

ByteBuffer::ByteBuffer(std::size_t size) : data_(allocate(size)), size_(size), capacity_(size) {}

ByteBuffer ByteBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  ByteBuffer buffer(bytes.size());
  if (!bytes.empty()) std::memcpy(buffer.data_, bytes.data(), bytes.size());
  return buffer;
}

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      pool_(std::move(other.pool_)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    // The old block must go back before `data_`, `capacity_` and `pool_` are overwritten, as
    // returning it needs all three.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    pool_ = std::move(other.pool_);
  }
  return *this;
}

ByteBuffer::~ByteBuffer() { release(); }

void ByteBuffer::release() noexcept {
  if (data_ != nullptr) {
    if (pool_) pool_->give_back(data_, capacity_);
    else std::free(data_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
  // Dropped only after `give_back` has returned and unlocked the mutex: this may be the last
  // reference, which destroys the pool and frees the block just returned.
  pool_.reset();
}

void ByteBuffer::grow_to(std::size_t capacity) {
  // realloc keeps the bytes and may extend in place; on failure the old
  // block is untouched.
  void* p = std::realloc(data_, capacity);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = capacity;
}

void ByteBuffer::reserve_more(std::size_t additional) {
  // `size_` never exceeds `capacity_`, so the subtraction cannot wrap, whereas `size_ +
  // additional` could.
  if (capacity_ - size_ >= additional) return;
  if (additional > SIZE_MAX - size_) throw std::bad_alloc();
  grow_to(size_ + additional);
}

void ByteBuffer::append(const void* bytes, std::size_t count) {
  if (count == 0) return;
  if (capacity_ - size_ < count) {
    if (count > SIZE_MAX - size_) throw std::bad_alloc();
    const std::size_t needed = size_ + count;
    const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    // Appending 10 bytes to a full 4096-byte buffer takes max(4106, 8192, 4096) = 8192. Doubling
    // keeps the number of copies low over many small appends.
    grow_to(std::max({needed, doubled, std::size_t{4096}}));
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ += count;
}

void ByteBuffer::resize(std::size_t size) {
  if (size > capacity_) grow_to(size);
  size_ = size;
}

ByteBuffer ByteBuffer::clone() const {
  ByteBuffer copy = pool_ ? pool_->acquire(size_) : ByteBuffer();
  // Without a pool this allocates exactly `size_` bytes; a pooled copy already has the room.
  copy.reserve_more(size_);
  if (size_ != 0) std::memcpy(copy.data_, data_, size_);
  copy.size_ = size_;
  return copy;
}

std::shared_ptr<BufferPool> BufferPool::create(Limits limits) {
  return std::shared_ptr<BufferPool>(new BufferPool(limits));
}

// No lock is needed: every pooled buffer holds a reference, so none is left to return a block.
BufferPool::~BufferPool() {
  for (const Block& block : free_) std::free(block.data);
}

ByteBuffer BufferPool::acquire(std::size_t min_capacity, bool* fresh) {
  Block block{nullptr, 0};
  {
    std::lock_guard lock(mu_);
    // The most recently returned block that is large enough (its pages are
    // the likeliest to be in the caches), else the most recent one.
    auto found = std::find_if(free_.rbegin(), free_.rend(), [&](const Block& b) { return b.capacity >= min_capacity; });
    if (found == free_.rend() && !free_.empty()) found = free_.rbegin();
    if (found != free_.rend()) {
      block = *found;
      // A reverse iterator's base lies one element further on, so `std::next(found).base()` is the
      // forward iterator to the found block itself.
      free_.erase(std::next(found).base());
      retained_ -= block.capacity;
    }
  }
  const std::size_t alignment = limits_.block_alignment;
  if (block.capacity < min_capacity && alignment != 0) {
    std::free(block.data);
    block = Block{nullptr, 0};
  }
  // A block that is too small counts as fresh too, because growing it adds new pages.
  if (fresh != nullptr) *fresh = block.capacity < min_capacity || block.data == nullptr;
  if (block.data == nullptr && alignment != 0 && min_capacity != 0) {
    // With an alignment of 4096, a request for 5000 gives 9095 / 4096 * 4096 = 8192. A sum that
    // wraps round comes out below the request, which the next line catches.
    const std::size_t capacity = (min_capacity + alignment - 1) / alignment * alignment;
    if (capacity < min_capacity) throw std::bad_alloc();
    block = Block{static_cast<std::uint8_t*>(std::aligned_alloc(alignment, capacity)), capacity};
    if (block.data == nullptr) throw std::bad_alloc();
  }
  // The buffer owns the block from here on, so if `grow_to` throws, its destructor returns the
  // block to the pool.
  ByteBuffer buffer(block.data, block.capacity, shared_from_this());
  if (buffer.capacity_ < min_capacity) buffer.grow_to(min_capacity);
  return buffer;
}

void BufferPool::give_back(std::uint8_t* data, std::size_t capacity) noexcept {
  if (capacity <= limits_.max_block_bytes) {
    std::lock_guard lock(mu_);
    if (retained_ + capacity <= limits_.max_retained_bytes) {
      try {
        free_.push_back({data, capacity});
        // Counted only after `push_back` has succeeded, so `retained_` stays the sum of the listed
        // capacities when it throws.
        retained_ += capacity;
        return;
      } catch (...) {
        // No room to remember the block: free it below.
      }
    }
  }
  std::free(data);
}

std::size_t BufferPool::retained_bytes() const {
  std::lock_guard lock(mu_);
  return retained_;
}

std::size_t BufferPool::retained_blocks() const {
  std::lock_guard lock(mu_);
  return free_.size();
}

}  // namespace tessaron_base::byte_buffer
