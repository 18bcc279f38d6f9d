#include "fs/no_follow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessaron_error/debug_text.hpp"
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

std::optional<tessaron_error::Error> link_refusal(const std::filesystem::path& path, std::string_view what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), target.data(), target.size());
  target.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  using tessaron_error::IoFailure;
  namespace text = tessaron_error::debug_text;
  return tessaron_error::Error(IoFailure(IoFailure::Kind::InvalidInput,
                                         "a symbolic link to " + text::quote(text::lossy_utf8(target)) +
                                             " stands where " + std::string(what) +
                                             " goes; it is neither followed nor removed"));
}

}  // namespace tessaron_fs::no_follow
