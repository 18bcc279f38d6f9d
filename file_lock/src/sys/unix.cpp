#include "file_lock/sys/unix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tessaron_error/failure.hpp"

namespace file_lock::sys::unix {
namespace {

// A releasing holder deletes the file between our open and our lock at most
// once per release; this many replacements in a row means somebody keeps
// churning the lock, which is as good as "held".
constexpr int kMaxAttempts = 100;

int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the file open as `fd`. Throws the OS error when
// the question cannot be answered.
bool path_names_fd(const char* path, int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) throw tessaron_error::last_os_error();
  struct stat named {};
  if (::stat(path, &named) != 0) {
    if (errno == ENOENT) return false;
    throw tessaron_error::last_os_error();
  }
  return same_file(held, named);
}

}  // namespace

Inner::Inner(const absolute_path::AbsolutePath& path) : path_(path) {
  const char* c_path = path_.path().c_str();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int fd;
    do {
      fd = ::open(c_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw tessaron_error::last_os_error();
    if (flock_retrying(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      ::close(fd);
      throw tessaron_error::io_error(error);
    }
    bool current;
    try {
      current = path_names_fd(c_path, fd);
    } catch (...) {
      ::close(fd);
      throw;
    }
    if (current) {
      fd_ = fd;
      return;
    }
    // We locked a file that its last holder has just deleted: it guards nothing.
    ::close(fd);
  }
  throw tessaron_error::io_error(EWOULDBLOCK);
}

Inner::Inner(Inner&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Inner& Inner::operator=(Inner&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Inner::~Inner() { release(); }

void Inner::release() noexcept {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return;
  // Delete while still holding the lock, so that nobody can lock the file
  // between our unlock and the deletion and then share the directory with the
  // next holder, who would create a fresh file.
  try {
    if (path_names_fd(path_.path().c_str(), fd)) ::unlink(path_.path().c_str());
  } catch (...) {
    // The file cannot be checked: leave it; the next holder locks it again.
  }
  flock_retrying(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace file_lock::sys::unix
