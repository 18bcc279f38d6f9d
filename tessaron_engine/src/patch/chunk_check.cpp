#include "tessaron/patch/chunk_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "fs/fd.hpp"
#include "patch/file_workers.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch::chunk_check");

namespace tessaron::patch::chunk_check {

namespace {

// Bytes read at once: large sequential reads for a cold cache, one buffer per
// file being checked.
constexpr std::size_t kReadBytes = std::size_t{4} << 20;
// Files below this many are checked on the calling thread alone.
constexpr std::size_t kParallelFrom = 2;

// The regular file of the request, open for reading; an invalid Fd when it
// is none.
tessaron_fs::Fd open_request(const CheckRequest& request, std::uint64_t* size) {
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | (request.reach == Reach::NoLinks ? O_NOFOLLOW : 0);
  tessaron_fs::Fd fd(tessaron_fs::retry_on_eintr([&] { return ::open(request.path.path().c_str(), flags); }));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return tessaron_fs::Fd();
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// Reads a file from offset 0 on, in order, handing its bytes to one hasher
// per chunk.
class SequentialReader {
 public:
  explicit SequentialReader(int fd) : fd_(fd), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBytes)) {}

  // Feeds the next `size` bytes to `hasher`; false when the file ends first
  // or a read fails.
  bool hash_next(std::uint64_t size, tessaron_hash::Blake2b128& hasher) {
    while (size > 0) {
      if (pos_ == len_ && !fill()) return false;
      const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, len_ - pos_));
      hasher.update(buffer_.get() + pos_, take);
      pos_ += take;
      size -= take;
    }
    return true;
  }

 private:
  bool fill() {
    const ssize_t n = tessaron_fs::retry_on_eintr(
        [&] { return ::pread(fd_, buffer_.get(), kReadBytes, static_cast<off_t>(offset_)); });
    if (n <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
    offset_ += static_cast<std::uint64_t>(n);
    return true;
  }

  int fd_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t offset_ = 0;
};

// The verified length of the request's chunks up to `limit`, and whether the
// run reached every chunk that ends at or below it.
std::uint64_t verify(const CheckRequest& request, std::uint64_t limit, const interrupt::Interrupt& interrupt,
                     bool& complete) {
  complete = false;
  std::uint64_t size = 0;
  const tessaron_fs::Fd fd = open_request(request, &size);
  if (!fd) return 0;
  (void)::posix_fadvise(fd.get(), 0, static_cast<off_t>(std::min(limit, size)), POSIX_FADV_SEQUENTIAL);
  SequentialReader reader(fd.get());
  std::uint64_t verified = 0;
  for (const manifest::Chunk& chunk : request.file->chunks) {
    if (chunk.size > limit - verified) break;
    if (interrupt.is_interrupted()) return verified;
    tessaron_hash::Blake2b128 hasher;
    if (!reader.hash_next(chunk.size, hasher)) return verified;
    if (chunk.size != 0 && tessaron_hash::to_u128(hasher.finish()) != chunk.hash) return verified;
    verified += chunk.size;
  }
  complete = size == request.file->size;
  return verified;
}

std::uint64_t chunk_bytes(const manifest::File& file) {
  std::uint64_t bytes = 0;
  for (const manifest::Chunk& chunk : file.chunks) bytes += chunk.size;
  return bytes;
}

// Both answers of one request: the verified length up to its limit, and
// whether the file is exactly its `file` (which needs every chunk, so only
// when the limit covers them all).
Checked check(const CheckRequest& request, const interrupt::Interrupt& interrupt) {
  bool complete = false;
  Checked checked;
  checked.verified = verify(request, request.limit, interrupt, complete);
  checked.whole = complete && checked.verified == chunk_bytes(*request.file) && !interrupt.is_interrupted();
  return checked;
}

}  // namespace

std::uint64_t verified_length(const CheckRequest& request, const interrupt::Interrupt& interrupt) {
  return check(request, interrupt).verified;
}

bool holds_file(const CheckRequest& request, const interrupt::Interrupt& interrupt) {
  CheckRequest whole = request;
  whole.limit = request.file->size;
  return check(whole, interrupt).whole;
}

std::vector<Checked> check_files(const std::vector<CheckRequest>& requests, const interrupt::Interrupt& interrupt,
                                 const std::function<void()>& on_checked) {
  std::vector<Checked> outcomes(requests.size());
  {
    file_workers::FileWorkers workers(requests.size(), file_workers::threads_for(requests.size(), kParallelFrom),
                                      [&](std::size_t index) {
                                        interrupt.err_if_interrupted();
                                        outcomes[index] = check(requests[index], interrupt);
                                      });
    if (auto failure = workers.finish()) throw *failure;
  }
  interrupt.err_if_interrupted();
  if (on_checked) {
    for (std::size_t i = 0; i < requests.size(); ++i) on_checked();
  }
  return outcomes;
}

}  // namespace tessaron::patch::chunk_check
