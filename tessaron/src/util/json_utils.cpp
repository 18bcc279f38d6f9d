#include "tessaron/util/json_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "tessaron/util/replace_file.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/utf8.hpp"

namespace tessaron::util::json_utils {
namespace {

using tessaron_error::IoFailure;

constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

std::string read_whole_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw tessaron_error::last_os_error();
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });

  struct stat st {};
  if (::fstat(fd, &st) != 0) throw tessaron_error::last_os_error();
  std::string bytes;
  // One read more than the size tells that the end was reached; a file that
  // grows meanwhile is read to its new end.
  bytes.resize(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw tessaron_error::last_os_error();
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

struct DStreamFree {
  void operator()(ZSTD_DStream* stream) const noexcept { ZSTD_freeDStream(stream); }
};

std::string decompress(std::string_view frame) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) throw std::bad_alloc();
  const std::size_t init = ZSTD_initDStream(stream.get());
  if (ZSTD_isError(init)) {
    throw tessaron_error::Error(IoFailure(IoFailure::Kind::Other, ZSTD_getErrorName(init)));
  }

  std::string out;
  out.resize(frame.size() * 4);
  std::size_t produced = 0;
  std::size_t pending = 1;  // the decoder's hint: 0 once a frame is complete
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  while (true) {
    if (produced == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer buffer{out.data(), out.size(), produced};
    pending = ZSTD_decompressStream(stream.get(), &buffer, &in);
    if (ZSTD_isError(pending)) {
      throw tessaron_error::Error(IoFailure(IoFailure::Kind::InvalidData, ZSTD_getErrorName(pending)));
    }
    produced = buffer.pos;
    // All input taken and room left over: the decoder has flushed everything.
    if (in.pos == in.size && buffer.pos < buffer.size) break;
  }
  if (pending != 0) {
    throw tessaron_error::Error(IoFailure(IoFailure::Kind::UnexpectedEof, "incomplete frame"));
  }
  out.resize(produced);
  return out;
}

}  // namespace

std::string read_text(const std::filesystem::path& path) {
  std::string content =
      tessaron_error::with_path(kReadLabel, path, [&] { return read_whole_file(path); });
  if (content.size() >= 4 && std::memcmp(content.data(), kZstdMagic, 4) == 0) {
    content = decompress(content);
  }
  tessaron_json::require_utf8(content);
  return content;
}

void write_text(const absolute_path::AbsolutePath& path, std::string_view text) {
  tessaron_error::with_path(kWriteLabel, path.path(), [&] { replace_file(path.path(), text); });
}

}  // namespace tessaron::util::json_utils
