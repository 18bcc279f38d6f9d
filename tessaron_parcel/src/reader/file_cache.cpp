/*
 * Reads byte ranges out of files and keeps recently used descriptors open for later reads.
 * `files_` runs from most to least recently used and `index_` maps each path to its list node, so
 * a hit only splices the node to the front and the stored iterators stay valid. No lock covers the
 * two, so calls on one cache must not overlap.
 */
#include "tessaron_parcel/reader/file_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "tessaron_error/result_ext.hpp"

namespace tessaron_parcel::reader::file_cache {

namespace {
constexpr const char* kOpenLabel = "tessaron_parcel::reader::file_cache:108";
}  // namespace

ByteBuffer FileWrapper::read_at_offset(std::uint64_t offset, std::uint64_t size, BufferPool& pool) {
  // Positioned reads need no seek: `position_` only records where the last
  // read ended, which is what the disk source ranks locations by.
  position_.reset();
  // Subtracting on the right keeps the check itself from overflowing: a size of 10 passes at
  // offset INT64_MAX - 10 and is refused one byte further on.
  if (size > static_cast<std::uint64_t>(SSIZE_MAX) || offset > static_cast<std::uint64_t>(INT64_MAX) - size) {
    throw tessaron_error::Error(tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::InvalidInput,
                                                          "read range out of bounds"));
  }
  ByteBuffer out = pool.acquire(static_cast<std::size_t>(size));
  out.resize(static_cast<std::size_t>(size));
  std::size_t done = 0;
  // One `pread` may bring less than asked: if 60 of 100 bytes come, the next call asks for 40 at
  // `offset` + 60. A size of zero never enters the loop.
  while (done < out.size()) {
    const ssize_t n = tessaron_fs::retry_on_eintr([&] {
      return ::pread(file_.get(), out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    });
    if (n < 0) throw tessaron_error::last_os_error();
    if (n == 0) {
      throw tessaron_error::Error(tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::UnexpectedEof,
                                                            "failed to fill whole buffer"));
    }
    done += static_cast<std::size_t>(n);
  }
  position_ = offset + size;
  return out;
}

FileCache FileCache::with_size(std::uint64_t max_size, std::shared_ptr<BufferPool> pool) {
  return FileCache(max_size, std::move(pool));
}

ByteBuffer FileCache::read_at_offset(const absolute_path::AbsolutePath& path, std::uint64_t offset,
                                     std::uint64_t size) {
  // A hit reads through the descriptor already open, so a file since replaced at this path is
  // still read as it was when opened.
  if (const auto found = index_.find(path); found != index_.end()) {
    files_.splice(files_.begin(), files_, found->second);
    return found->second->second.read_at_offset(offset, size, *pool_);
  }
  // If the open throws, list and index are still unchanged.
  tessaron_fs::Fd file =
      tessaron_error::with_path(kOpenLabel, path.path(), [&] { return tessaron_fs::Fd::open(path.path(), O_RDONLY); });
  files_.emplace_front(path, FileWrapper(std::move(file)));
  index_.emplace(path, files_.begin());
  // The read's outcome, good or bad, comes after the eviction: a file that
  // failed to read still counts as the most recently used one.
  std::optional<ByteBuffer> bytes;
  std::optional<tessaron_error::Error> failure;
  try {
    bytes = files_.front().second.read_at_offset(offset, size, *pool_);
  } catch (const tessaron_error::Error& e) {
    failure = e;
  }
  // With a `max_size_` of 0 even the file just read is closed here. The index entry goes first, as
  // its key lies in the list node.
  while (files_.size() > max_size_ && !files_.empty()) {
    index_.erase(files_.back().first);
    files_.pop_back();
  }
  if (failure) throw *failure;
  return std::move(*bytes);
}

// Looking up a position does not count as a use: the order of `files_` stays as it is.
std::optional<std::uint64_t> FileCache::get_current_position(const absolute_path::AbsolutePath& path) const {
  const auto found = index_.find(path);
  if (found == index_.end()) return std::nullopt;
  return found->second->second.position();
}

}  // namespace tessaron_parcel::reader::file_cache
