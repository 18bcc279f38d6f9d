/*
 * Walks /proc/self/fd to list the process's open sockets, and describes apart those without
 * close-on-exec, which a program started by exec would inherit.
 */
#include "tessaron_testing/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <stdexcept>

namespace tessaron_testing {

SocketDescriptors socket_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) throw std::runtime_error("cannot read /proc/self/fd");
  SocketDescriptors found;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor that this listing itself
    // opened.
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    found.all.push_back(static_cast<int>(fd));
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) != 0) continue;
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
    // readlink adds no terminator, so its result bounds the text; a failure (-1) leaves it empty.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    found.inheritable.push_back("fd " + std::to_string(fd) + " (" + std::string(target, n > 0 ? n : 0) + ")");
  }
  ::closedir(dir);
  return found;
}

}  // namespace tessaron_testing
