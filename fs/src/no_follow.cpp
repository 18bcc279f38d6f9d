#include "fs/no_follow.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "tessaron_error/failure.hpp"

namespace tessaron_fs::no_follow {

std::vector<std::string> components(const std::filesystem::path& relative) {
  using tessaron_error::IoFailure;
  if (relative.is_absolute()) {
    throw tessaron_error::Error(
        IoFailure(IoFailure::Kind::InvalidInput, "an absolute path where a relative one must stand"));
  }
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : relative) {
    const std::string& text = part.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      throw tessaron_error::Error(IoFailure(IoFailure::Kind::InvalidInput, "a \"..\" component in a relative path"));
    }
    parts.push_back(text);
  }
  return parts;
}

Fd open_directory_at(int dir_fd, const char* name, int& error) {
  Fd fd(retry_on_eintr([&] { return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
  if (fd.valid()) return fd;
  error = errno;
  if ((error == ENOTDIR || error == ELOOP) && is_link_at(dir_fd, name)) error = ELOOP;
  return fd;
}

bool is_link_at(int dir_fd, const char* name) {
  struct stat st {};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace tessaron_fs::no_follow
