// Makes a file runnable: the nine permission bits become 0755 (read, write and
// execute for the owner, read and execute for group and others); the other
// mode bits (set-user-id, set-group-id, sticky) stay. Symbolic links are
// followed.
//
// Thread rule: no shared state.
#pragma once

#include <filesystem>

#include "absolute_path/absolute_path.hpp"

namespace tessaron::util {

// Throws: tessaron_error::Error holding the OS's `IoFailure` of reading the
// file's status or of changing its mode; the mode is then unchanged.
void make_executable(const absolute_path::AbsolutePath& path);
void make_executable(const std::filesystem::path& path);

}  // namespace tessaron::util
