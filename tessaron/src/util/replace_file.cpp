#include "tessaron/util/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "tessaron_error/failure.hpp"

namespace tessaron::util {
namespace {

std::atomic<unsigned> g_temp_counter{0};

// Owns a descriptor; closes it on every path.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now and reports the close's error (NFS reports write errors here).
  int close() noexcept {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

[[noreturn]] void throw_os(int error) { throw tessaron_error::io_error(error); }

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) throw_os(errno);
  }
}

// Creates the temporary file beside `target`; returns its path and descriptor.
std::filesystem::path create_temp(const std::filesystem::path& target, int& fd_out) {
  const std::filesystem::path dir = target.parent_path();
  const std::string base = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::filesystem::path temp = dir / (base + std::to_string(g_temp_counter.fetch_add(1)));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_out = fd;
      return temp;
    }
    if (errno == EINTR || errno == EEXIST) continue;
    throw_os(errno);
  }
  throw_os(EEXIST);
}

}  // namespace

void replace_file(const std::filesystem::path& target, std::string_view bytes) {
  int raw_fd = -1;
  const std::filesystem::path temp = create_temp(target, raw_fd);
  Fd fd(raw_fd);
  try {
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
      if (::fchmod(fd.get(), existing.st_mode & 07777) != 0) throw_os(errno);
    }
    write_all(fd.get(), bytes);
    fsync_retrying(fd.get());
    if (const int error = fd.close(); error != 0) throw_os(error);
    if (::rename(temp.c_str(), target.c_str()) != 0) throw_os(errno);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }

  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) throw_os(errno);
  while (::fsync(dir_fd.get()) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot flush a directory; the rename stands regardless.
    if (errno == EINVAL || errno == EROFS) break;
    throw_os(errno);
  }
}

}  // namespace tessaron::util
