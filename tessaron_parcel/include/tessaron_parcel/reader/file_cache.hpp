// The disk worker's open installed files: at most `max_size` files stay open,
// the least recently used one is closed first, and each file remembers where
// its last read ended, so that chunks lying back to back in one file are read
// as one sequential run and the disk source can prefer such a location.
//
// Failures: a file that cannot be opened gives the path-annotated failure
// "[tessaron_parcel::reader::file_cache:108] PATH: CAUSE"; a failed or short
// read gives the OS failure (UnexpectedEof for a file that ends too soon) and
// leaves the file open with an unknown position.
//
// Thread rule: the disk worker's thread only.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "absolute_path/absolute_path.hpp"
#include "fs/fd.hpp"
#include "tessaron_base/byte_buffer.hpp"

namespace tessaron_parcel::reader::file_cache {

using tessaron_base::byte_buffer::BufferPool;
using tessaron_base::byte_buffer::ByteBuffer;

// One installed file, open for reading.
class FileWrapper {
 public:
  explicit FileWrapper(tessaron_fs::Fd file) : file_(std::move(file)) {}

  // `size` bytes at `offset`, in a buffer from `pool`.
  // Throws: Error holding the OS's IoFailure, or UnexpectedEof when the file
  // ends before offset + size; the position is then unknown.
  ByteBuffer read_at_offset(std::uint64_t offset, std::uint64_t size, BufferPool& pool);

  // Where the next read would continue without a seek; none when unknown.
  std::optional<std::uint64_t> position() const noexcept { return position_; }

 private:
  tessaron_fs::Fd file_;
  std::optional<std::uint64_t> position_ = 0;
};

class FileCache {
 public:
  // An empty cache that keeps at most `max_size` files open (at least one is
  // opened for a read, then closed again when the limit is 0).
  static FileCache with_size(std::uint64_t max_size, std::shared_ptr<BufferPool> pool = BufferPool::create());

  // `size` bytes at `offset` of the file `path`, opening it when it is not
  // open (then closing the least recently used files over the limit); the
  // file becomes the most recently used.
  // Throws: as the file comment says.
  ByteBuffer read_at_offset(const absolute_path::AbsolutePath& path, std::uint64_t offset, std::uint64_t size);

  // The position of `path` when it is open and known; its place in the
  // recently-used order does not change.
  std::optional<std::uint64_t> get_current_position(const absolute_path::AbsolutePath& path) const;

  bool is_open(const absolute_path::AbsolutePath& path) const { return index_.contains(path); }
  std::size_t open_files() const noexcept { return files_.size(); }

 private:
  using Entry = std::pair<absolute_path::AbsolutePath, FileWrapper>;
  FileCache(std::uint64_t max_size, std::shared_ptr<BufferPool> pool) : max_size_(max_size), pool_(std::move(pool)) {}

  std::uint64_t max_size_;
  std::shared_ptr<BufferPool> pool_;
  std::list<Entry> files_;  // most recently used first
  std::unordered_map<absolute_path::AbsolutePath, std::list<Entry>::iterator> index_;
};

}  // namespace tessaron_parcel::reader::file_cache
