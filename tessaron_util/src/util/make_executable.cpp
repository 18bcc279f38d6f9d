/*
 * Rewrites the mode in two steps, stat and then chmod.
 */
#include "tessaron/util/make_executable.hpp"

#include <sys/stat.h>

#include "tessaron_error/failure.hpp"

namespace tessaron::util {

void make_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw tessaron_error::last_os_error();
  // The mask also drops the file type bits: a st_mode of 0104640 gives 04755.
  const mode_t mode = (st.st_mode & 07000) | 0755;
  if (::chmod(path.c_str(), mode) != 0) throw tessaron_error::last_os_error();
}

void make_executable(const absolute_path::AbsolutePath& path) { make_executable(path.path()); }

}  // namespace tessaron::util
