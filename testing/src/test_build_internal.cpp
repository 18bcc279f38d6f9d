/*
 * Spreads indexed work over threads and writes files through POSIX calls whose errno becomes an
 * exception naming the operation and path. An atomic write passes through the smaller pieces in
 * turn: open_file creates the temporary and hands its descriptor to an Fd, pwrite_all fills it,
 * and close and rename then put it in place. The workers of one parallel_for share an index
 * counter, a failure flag and the first exception, all locals of that call, so its threads must
 * end before it returns.
 */
#include "test_build_internal.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tessaron_testing::test_build_internal {

unsigned processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The set has a fixed size; on a machine whose mask does not fit, the call fails and one
  // processor is assumed.
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned parallel_for(std::size_t count, unsigned threads,
                      const std::function<void(std::size_t index, unsigned worker)>& body) {
  if (threads == 0) threads = processor_count();
  // No more workers than indices: 8 threads for 3 indices become 3. A count of 0 still leaves 1,
  // which keeps `threads - 1` below from wrapping.
  if (threads > count) threads = count == 0 ? 1 : static_cast<unsigned>(count);

  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mutex;
  std::exception_ptr error;  // guarded by error_mutex: the first failure
  auto work = [&](unsigned worker) {
    try {
      // The flag is read before a body starts, so bodies already running finish. Relaxed order is
      // enough because `error` itself is read only after the joins.
      for (std::size_t i = next++; i < count && !failed.load(std::memory_order_relaxed); i = next++) {
        body(i, worker);
      }
    } catch (...) {
      std::lock_guard lock(error_mutex);
      if (!error) error = std::current_exception();
      failed = true;
    }
  };
  {
    // Each jthread joins at the end of this block, even if starting a later one throws, so none
    // outlives the captured locals. The calling thread is worker 0.
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (unsigned w = 1; w < threads; ++w) workers.emplace_back(work, w);
    work(0);
  }
  if (error) std::rethrow_exception(error);
  return threads;
}

void throw_errno(int error, std::string_view operation, const std::filesystem::path& path) {
  throw std::system_error(error, std::generic_category(), std::string(operation) + " " + path.string());
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd open_file(const std::filesystem::path& path, int flags, unsigned mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw_errno(errno, "open", path);
  return Fd(fd);
}

void pwrite_all(int fd, const void* bytes, std::size_t size, std::uint64_t offset,
                const std::filesystem::path& path) {
  const char* p = static_cast<const char*>(bytes);
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "write", path);
    }
    // A write may be short: step past what was taken and ask for the rest.
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  static std::atomic<unsigned long> counter{0};
  std::filesystem::create_directories(path.parent_path());
  // Unique per process and call: several threads may write the same
  // content-addressed file at once, and each needs its own temporary.
  const std::filesystem::path temp = path.parent_path() / (".tmp-" + std::to_string(::getpid()) + "-" +
                                                           std::to_string(counter++) + "-" +
                                                           path.filename().string());
  try {
    Fd fd = open_file(temp, O_WRONLY | O_CREAT | O_EXCL);
    pwrite_all(fd.get(), bytes.data(), bytes.size(), 0, temp);
    // Closing by hand lets a late write error surface before the rename publishes the file;
    // release() first keeps the destructor from closing the number again.
    if (::close(fd.release()) != 0) throw_errno(errno, "close", temp);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw_errno(errno, "rename to " + path.string(), temp);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace tessaron_testing::test_build_internal
