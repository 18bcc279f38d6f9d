#include "fs/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "tessaron_error/failure.hpp"

namespace tessaron_fs {

Fd Fd::open(const std::filesystem::path& path, int flags, mode_t mode) {
  const int fd = retry_on_eintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) throw tessaron_error::last_os_error();
  return Fd(fd);
}

std::pair<Fd, Fd> Fd::pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw tessaron_error::last_os_error();
  return {Fd(fds[0]), Fd(fds[1])};
}

int Fd::close() noexcept {
  const int fd = std::exchange(fd_, -1);
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace tessaron_fs
