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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fd.hpp"
#include "tessaron_error/failure.hpp"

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

// For a file the engine keeps for itself beside an install (its journal, its
// lock file) and never opens through a link: when a symbolic link (dangling
// or not) stands at `path`, the failure to report, an IoFailure of kind
// InvalidInput without the path (the caller names it):
//   a symbolic link to "<what it points to>" stands where <what> goes; it is
//   neither followed nor removed
// None when anything else is there, or nothing, or the entry cannot be
// looked at (the caller's own open reports that). Never throws but
// std::bad_alloc.
std::optional<tessaron_error::Error> link_refusal(const std::filesystem::path& path, std::string_view what);

}  // namespace tessaron_fs::no_follow
