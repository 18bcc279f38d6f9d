/*
 * Loads files whole and deletes directory trees with libuv's file calls, which run synchronously
 * on the calling thread because no callback is passed. Each call gets its own FsRequest, whose
 * destructor frees what libuv attached to it. File errors show as an empty string or as false.
 */
#include "native/uv/file_utils.hpp"

#include <fcntl.h>
#include <uv.h>

#include <algorithm>

namespace corvane::uv {
namespace {

// One synchronous libuv file request, cleaned up when it goes away.
struct FsRequest {
  uv_fs_t req{};
  FsRequest() = default;
  FsRequest(const FsRequest&) = delete;
  FsRequest& operator=(const FsRequest&) = delete;
  ~FsRequest() { uv_fs_req_cleanup(&req); }
};

}  // namespace

// maximumSize is exclusive: with 1024, a file of 1023 bytes loads and one of 1024 gives "", just
// as a missing, empty or unreadable file does.
std::string LoadFileSync(const char* filePath, std::size_t maximumSize) {
  uv_file file = -1;
  {
    FsRequest open;
    file = uv_fs_open(nullptr, &open.req, filePath, O_RDONLY | O_CLOEXEC, 0, nullptr);
  }
  if (file < 0) return "";
  std::size_t size = 0;
  {
    FsRequest stat;
    if (uv_fs_fstat(nullptr, &stat.req, file, nullptr) == 0) size = stat.req.statbuf.st_size;
  }
  std::string content;
  if (size != 0 && size < maximumSize) {
    content.resize(size);
    std::size_t filled = 0;
    while (filled < size) {
      uv_buf_t buf = uv_buf_init(content.data() + filled, static_cast<unsigned int>(std::min<std::size_t>(size - filled, 1u << 30)));
      FsRequest read;
      const int count = uv_fs_read(nullptr, &read.req, file, &buf, 1, static_cast<int64_t>(filled), nullptr);
      if (count < 0) {
        content.clear();
        break;
      }
      if (count == 0) break;  // the file shrank since it was measured
      filled += static_cast<std::size_t>(count);
    }
    // After a read error content is already empty, and the min keeps it from growing back to
    // `filled` zero bytes.
    content.resize(std::min(filled, content.size()));
  }
  FsRequest close;
  uv_fs_close(nullptr, &close.req, file, nullptr);
  return content;
}

bool Rimraf(const std::string& directory) {
  bool ok = true;
  {
    // Owns the entry names, so it must outlive the loop.
    FsRequest scan;
    if (uv_fs_scandir(nullptr, &scan.req, directory.c_str(), 0, nullptr) >= 0) {
      uv_dirent_t entry;
      while (uv_fs_scandir_next(&scan.req, &entry) != UV_EOF) {
        const std::string path = util::PathJoin(directory, entry.name);
        if (entry.type == UV_DIRENT_FILE) {
          FsRequest unlink;
          if (uv_fs_unlink(nullptr, &unlink.req, path.c_str(), nullptr) != 0) ok = false;
        } else if (entry.type == UV_DIRENT_DIR) {
          // After a failure no further subdirectory is entered, but files here are still unlinked
          // and rmdir is still tried.
          if (ok) ok = Rimraf(path);
        }
      }
    }
  }
  FsRequest rmdir;
  return uv_fs_rmdir(nullptr, &rmdir.req, directory.c_str(), nullptr) == 0 && ok;
}

}  // namespace corvane::uv

namespace corvane::util {

std::string PathJoin(const std::string& part) {
  std::string joined = part;
  std::replace(joined.begin(), joined.end(), '\\', '/');
  return joined;
}

}  // namespace corvane::util
