#include "tessaron/util/json_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/fd.hpp"
#include "fs/file_system.hpp"
#include "tessaron/util/replace_file.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/large_buffer.hpp"
#include "tessaron_json/utf8.hpp"

namespace tessaron::util::json_utils {
namespace {

using tessaron_error::IoFailure;

constexpr unsigned char kZstdMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};

// Past this size a buffer gets room of its own with the huge-page hint (see
// tessaron_json/large_buffer.hpp): faulting in fresh pages one by one would
// cost more than parsing what they hold.
constexpr std::size_t kLargeBuffer = std::size_t{1} << 20;

// A file is read into its buffer in steps of this many bytes: the zeros that
// std::string writes into new bytes then stay in the cache until the read
// overwrites them, instead of making a pass of their own through memory.
constexpr std::size_t kFillStep = std::size_t{1} << 20;

// Gives `buffer` room for `capacity` bytes in all, keeping its content.
void reserve_buffer(std::string& buffer, std::size_t capacity) {
  if (capacity > kLargeBuffer) {
    tessaron_json::reserve_large(buffer, capacity);
  } else {
    buffer.reserve(capacity);
  }
}

std::string read_whole_file(const std::filesystem::path& path) {
  const tessaron_fs::Fd fd = tessaron_fs::Fd::open(path, O_RDONLY);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw tessaron_error::last_os_error();
  std::string bytes;
  // One read more than the size tells that the end was reached; a file that
  // grows meanwhile is read to its new end.
  std::size_t target = static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 0) + 1;
  reserve_buffer(bytes, target);
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (used == target) {
        target *= 2;
        reserve_buffer(bytes, target);
      }
      bytes.resize(std::min(target, used + kFillStep));
    }
    const ssize_t n =
        tessaron_fs::retry_on_eintr([&] { return ::read(fd.get(), bytes.data() + used, bytes.size() - used); });
    if (n < 0) throw tessaron_error::last_os_error();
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

  // Four times the frame's size, or less when the frame declares a smaller
  // content: zero-filling room that is never written costs as much as
  // decoding into it. One byte beyond the content tells that it all came out.
  std::size_t room = frame.size() * 4;
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared < room) {
    room = static_cast<std::size_t>(declared) + 1;
  }
  std::string out;
  reserve_buffer(out, room);
  out.resize(room);
  std::size_t produced = 0;
  std::size_t pending = 1;  // the decoder's hint: 0 once a frame is complete
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  while (true) {
    if (produced == out.size()) {
      reserve_buffer(out, out.size() * 2);
      out.resize(out.size() * 2);
    }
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

void write_text(const tessaron_fs::FileSystem& fs, const absolute_path::AbsolutePath& path,
                std::string_view text) {
  tessaron_error::with_path(kWriteLabel, path.path(), [&] { replace_file(fs, path.path(), text); });
}

void write_text(const absolute_path::AbsolutePath& path, std::string_view text) {
  write_text(tessaron_fs::system_file_system(), path, text);
}

}  // namespace tessaron::util::json_utils
