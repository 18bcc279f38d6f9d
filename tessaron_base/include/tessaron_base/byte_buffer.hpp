// Byte buffers for chunk and parcel data, and a pool that reuses them.
//
// A fresh 1 MiB allocation per downloaded chunk costs page faults each time
// (measured 2-3x slower than reusing buffers on this kind of machine), and a
// parcel buffer is written whole before it is read, so zero-filling it would
// be wasted work. `ByteBuffer` therefore never initialises its bytes, and a
// buffer taken from a `BufferPool` hands its storage back to the pool when it
// is destroyed, on whatever thread that happens.
//
// Ownership: a `ByteBuffer` owns its storage and is move-only (copy with
// `clone`, deliberately explicit). A pooled buffer keeps its pool alive, so
// buffers may outlive every other owner of the pool.
//
// Failures: allocation failure throws std::bad_alloc; the buffer is then
// unchanged.
//
// Thread rule: one `ByteBuffer` is used by one thread at a time and may move
// between threads. `BufferPool` is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace tessaron_base::byte_buffer {

class BufferPool;

class ByteBuffer {
 public:
  ByteBuffer() noexcept = default;
  // `size` bytes whose content is unspecified (not zeroed).
  explicit ByteBuffer(std::size_t size);
  // A buffer holding a copy of `bytes`.
  static ByteBuffer copy_of(std::span<const std::uint8_t> bytes);

  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;
  ~ByteBuffer();

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }

  // Makes room for at least `additional` more bytes without further
  // allocation (exactly that much when it has to grow).
  void reserve_more(std::size_t additional);
  // Appends bytes, growing the storage geometrically when needed.
  void append(const void* bytes, std::size_t count);
  // Sets the size; new bytes are unspecified.
  void resize(std::size_t size);
  void clear() noexcept { size_ = 0; }

  // A copy of the bytes, taken from the same pool when this buffer has one.
  ByteBuffer clone() const;

 private:
  friend class BufferPool;
  ByteBuffer(std::uint8_t* data, std::size_t capacity, std::shared_ptr<BufferPool> pool) noexcept
      : data_(data), capacity_(capacity), pool_(std::move(pool)) {}
  void grow_to(std::size_t capacity);
  void release() noexcept;

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<BufferPool> pool_;  // null for a buffer that is not pooled
};

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  struct Limits {
    // Free storage kept for reuse, at most; storage beyond it is freed.
    std::size_t max_retained_bytes = std::size_t{64} << 20;
    // A block larger than this is never kept.
    std::size_t max_block_bytes = std::size_t{16} << 20;
    // When not 0 (a power of two), every new block starts at a multiple of
    // it and holds a whole number of it, and a free block too small for a
    // request is never grown (which would move it off the alignment): it is
    // freed, and a new block is made. For storage the caller has backed by
    // pages of that size.
    std::size_t block_alignment = 0;
  };

  static std::shared_ptr<BufferPool> create(Limits limits);
  static std::shared_ptr<BufferPool> create() { return create(Limits{}); }
  ~BufferPool();

  // An empty buffer whose storage comes from the pool when it holds a free
  // block: the most recently returned one of at least `min_capacity` bytes,
  // or else the most recently returned one, grown (without an alignment; with
  // one it is freed instead). Otherwise a new block of `min_capacity` bytes
  // (rounded up to the alignment). `fresh`, when given, tells whether the
  // storage is new (its pages not yet touched).
  ByteBuffer acquire(std::size_t min_capacity = 0, bool* fresh = nullptr);

  std::size_t retained_bytes() const;
  std::size_t retained_blocks() const;

 private:
  explicit BufferPool(Limits limits) : limits_(limits) {}
  friend class ByteBuffer;
  struct Block {
    std::uint8_t* data;
    std::size_t capacity;
  };
  // Takes a block back, or frees it when the pool is full. Never throws.
  void give_back(std::uint8_t* data, std::size_t capacity) noexcept;

  const Limits limits_;
  mutable std::mutex mu_;
  std::vector<Block> free_;    // guarded by mu_; most recently returned last
  std::size_t retained_ = 0;  // guarded by mu_; sum of free_ capacities
};

}  // namespace tessaron_base::byte_buffer
