#include "file_lock/sys/posix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "tessaron_error/failure.hpp"

namespace file_lock::sys::posix {
namespace {

using tessaron_fs::Fd;
using tessaron_fs::retry_on_eintr;

// A releasing holder deletes the file between our open and our lock at most
// once per release; this many replacements in a row means somebody keeps
// churning the lock, which is as good as "held".
constexpr int kMaxAttempts = 100;

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `path` still names the file open as `fd` (a symbolic link there
// never does). Throws the OS error when the question cannot be answered.
bool path_names_fd(const char* path, int fd) {
  struct stat held {};
  if (::fstat(fd, &held) != 0) throw tessaron_error::last_os_error();
  struct stat named {};
  if (::lstat(path, &named) != 0) {
    if (errno == ENOENT) return false;
    throw tessaron_error::last_os_error();
  }
  return same_file(held, named);
}

}  // namespace

Inner::Inner(const absolute_path::AbsolutePath& path) : path_(path) {
  const char* c_path = path_.path().c_str();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    // Never through a symbolic link: a dangling one would make a file
    // wherever it points, and a lock there guards nothing here.
    Fd fd = Fd::open(path_.path(), O_WRONLY | O_CREAT | O_NOFOLLOW, 0666);
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      throw tessaron_error::last_os_error();
    }
    if (path_names_fd(c_path, fd.get())) {
      fd_ = std::move(fd);
      return;
    }
    // We locked a file that its last holder has just deleted: it guards nothing.
  }
  throw tessaron_error::io_error(EWOULDBLOCK);
}

Inner::Inner(Inner&& other) noexcept = default;

Inner& Inner::operator=(Inner&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

Inner::~Inner() { release(); }

void Inner::release() noexcept {
  if (!fd_.valid()) return;
  // Delete while still holding the lock, so that nobody can lock the file
  // between our unlock and the deletion and then share the directory with the
  // next holder, who would create a fresh file.
  try {
    if (path_names_fd(path_.path().c_str(), fd_.get())) ::unlink(path_.path().c_str());
  } catch (...) {
    // The file cannot be checked: leave it; the next holder locks it again.
  }
  retry_on_eintr([&] { return ::flock(fd_.get(), LOCK_UN); });
  fd_.reset();
}

}  // namespace file_lock::sys::posix
