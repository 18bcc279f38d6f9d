#include "tessaron/util/json_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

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

[[noreturn]] void refuse(IoFailure::Kind kind, std::string message) {
  throw tessaron_error::Error(IoFailure(kind, std::move(message)));
}

[[noreturn]] void refuse_too_large(std::string_view what, std::size_t limit) {
  refuse(IoFailure::Kind::InvalidData,
         std::string(what) + " is larger than the limit of " + std::to_string(limit) + " bytes");
}

// What a file that is not a regular one is, for the refusal.
std::string_view file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "of an unknown kind";
}

std::string read_whole_file(const std::filesystem::path& path, std::size_t limit) {
  // Without blocking: opening a named pipe for reading would otherwise wait
  // for a writer that may never come. Regular files ignore the flag.
  const tessaron_fs::Fd fd = tessaron_fs::Fd::open(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw tessaron_error::last_os_error();
  if (S_ISDIR(st.st_mode)) throw tessaron_error::io_error(EISDIR);
  // A pipe may never end and a device such as /dev/zero never does.
  if (!S_ISREG(st.st_mode)) {
    refuse(IoFailure::Kind::InvalidInput, "not a regular file: " + std::string(file_type_name(st.st_mode)));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size > 0 ? st.st_size : 0);
  if (size > limit) refuse_too_large("the file", limit);
  std::string bytes;
  // One read more than the size tells that the end was reached; a file that
  // grows meanwhile is read to its new end, or to one byte past the limit.
  std::size_t target = static_cast<std::size_t>(size) + 1;
  reserve_buffer(bytes, target);
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) {
      if (used > limit) refuse_too_large("the file", limit);
      if (used == target) {
        target = std::min(target * 2, limit + 1);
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

std::string decompress(std::string_view frame, std::size_t limit) {
  std::unique_ptr<ZSTD_DStream, DStreamFree> stream(ZSTD_createDStream());
  if (!stream) throw std::bad_alloc();
  const std::size_t init = ZSTD_initDStream(stream.get());
  if (ZSTD_isError(init)) {
    throw tessaron_error::Error(IoFailure(IoFailure::Kind::Other, ZSTD_getErrorName(init)));
  }

  // Four times the frame's size, or less when the frame declares a smaller
  // content: zero-filling room that is never written costs as much as
  // decoding into it. One byte beyond the content tells that it all came out.
  // A frame may expand tens of thousands of times, so the room never grows
  // past one byte more than the limit: reaching that byte is the refusal.
  std::size_t room = std::min(frame.size() * 4, limit + 1);
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    if (declared > limit) refuse_too_large("the decompressed content", limit);
    if (declared < room) room = static_cast<std::size_t>(declared) + 1;
  }
  std::string out;
  reserve_buffer(out, room);
  out.resize(room);
  std::size_t produced = 0;
  std::size_t pending = 1;  // the decoder's hint: 0 once a frame is complete
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  while (true) {
    if (produced == out.size()) {
      if (produced > limit) refuse_too_large("the decompressed content", limit);
      const std::size_t grown = std::min(out.size() * 2, limit + 1);
      reserve_buffer(out, grown);
      out.resize(grown);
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

tessaron_error::Error out_of_memory() {
  return tessaron_error::Error(IoFailure(IoFailure::Kind::Other, "out of memory"));
}

std::string read_text(const std::filesystem::path& path, std::size_t limit) {
  try {
    std::string content =
        tessaron_error::with_path(kReadLabel, path, [&] { return read_whole_file(path, limit); });
    if (content.size() >= 4 && std::memcmp(content.data(), kZstdMagic, 4) == 0) {
      content = decompress(content, limit);
    }
    tessaron_json::require_utf8(content);
    return content;
  } catch (const std::bad_alloc&) {
    throw out_of_memory();
  }
}

void write_text(const tessaron_fs::FileSystem& fs, const absolute_path::AbsolutePath& path,
                std::string_view text) {
  tessaron_error::with_path(kWriteLabel, path.path(), [&] { replace_file(fs, path.path(), text); });
}

void write_text(const absolute_path::AbsolutePath& path, std::string_view text) {
  write_text(tessaron_fs::system_file_system(), path, text);
}

}  // namespace tessaron::util::json_utils
