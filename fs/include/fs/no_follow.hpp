// Reaching an entry below a directory without following symbolic links.
//
// A path such as "dir/a/b/file" is resolved by the kernel through whatever
// links stand in its place: one planted at "a" leads anywhere. Walking it one
// directory at a time, each opened through the descriptor of the one above
// with O_NOFOLLOW (openat), reaches exactly the entry below the starting
// directory, or stops at the link. The file-system seam's `*_owned` and
// `*_no_follow` calls (file_system.hpp) and the uninstaller walk this way.
//
// Thread rule: plain functions; the descriptors belong to the caller.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fs/fd.hpp"

namespace tessaron_fs::no_follow {

// The components of the relative path `relative`, without empty and "."
// ones.
// Throws: Error holding IoFailure InvalidInput for a ".." component or an
// absolute path (the walk must stay below its directory).
std::vector<std::string> components(const std::filesystem::path& relative);

// Opens the directory `name` in the directory `dir_fd` (or AT_FDCWD) for
// reading, without following a symbolic link in its place. On failure the
// result holds nothing and `error` tells why: ELOOP when a symbolic link
// stands there (the kernel reports ENOTDIR for it, as for a plain file), the
// OS's error otherwise (ENOENT, ENOTDIR for a file, EACCES, ...).
Fd open_directory_at(int dir_fd, const char* name, int& error);

// Whether `name` in `dir_fd` is a symbolic link (not followed).
bool is_link_at(int dir_fd, const char* name);

}  // namespace tessaron_fs::no_follow
