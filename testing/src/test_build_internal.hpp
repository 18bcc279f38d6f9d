// Helpers shared by the test-build generator's sources: worker threads,
// descriptors and file writes that fail with the path named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tessaron_testing::test_build_internal {

// The processors this process may run on (sched_getaffinity), at least 1.
unsigned processor_count();

// Runs `body(index, worker)` for every index in [0, count) on `threads`
// workers (0: processor_count()), each index once, in no set order; `worker`
// is in [0, threads) and no two calls with the same `worker` overlap, so it
// can pick per-worker state. After the first exception no new index starts;
// that exception is rethrown here once every worker has stopped.
// Returns the number of workers used.
unsigned parallel_for(std::size_t count, unsigned threads,
                      const std::function<void(std::size_t index, unsigned worker)>& body);

[[noreturn]] void throw_errno(int error, std::string_view operation, const std::filesystem::path& path);

// An owned descriptor, closed when it goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added; throws naming `path` on failure.
Fd open_file(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// Writes all of `bytes` at `offset`; throws naming `path` on failure.
void pwrite_all(int fd, const void* bytes, std::size_t size, std::uint64_t offset,
                const std::filesystem::path& path);

// Replaces `path` with `bytes` through a temporary file beside it and a
// rename, so that a reader sees the old file or the new one, never a part;
// creates missing parent directories. The temporary is removed on failure.
void write_file_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessaron_testing::test_build_internal
