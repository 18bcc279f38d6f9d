// Synchronous file helpers (blocking libuv calls, no loop) and path joining.
//
// Thread rule: any thread; the calls block.
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace corvane::uv {

// The whole content of a regular file smaller than `maximumSize` bytes. ""
// for a file that cannot be opened or read, an empty file, a file of
// `maximumSize` bytes or more, and a file whose reported size is 0 (as those
// under /proc). A read that ends early keeps only the bytes read.
std::string LoadFileSync(const char* filePath, std::size_t maximumSize);

// Removes `directory` with every file and directory below it. Symbolic links
// and entries of other types are left in place (so their directory cannot be
// removed); after the first failure no further subdirectory is entered,
// though files are still removed. True only when everything was removed.
bool Rimraf(const std::string& directory);

}  // namespace corvane::uv

namespace corvane::util {

// Joins path parts with "/", adding one only where neither side has it;
// backslashes in every part become "/". An empty part adds nothing.
std::string PathJoin(const std::string& part);

template <class... Parts>
std::string PathJoin(const std::string& first, const std::string& second, const Parts&... rest) {
  std::string start = PathJoin(first);
  const std::string tail = PathJoin(second, rest...);
  if (!start.empty() && start.back() != '/' && !tail.empty() && tail.front() != '/') start += '/';
  return start + tail;
}

}  // namespace corvane::util
