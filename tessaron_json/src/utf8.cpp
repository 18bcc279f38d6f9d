/*
 * Checks bytes for UTF-8 and reports the first fault as a value, a message, a debug text or a
 * thrown error. One scan does the work: it steps over ASCII itself and hands other sequences to
 * the decoder in debug_text, whose status sets the outcome.
 */
#include "tessaron_json/utf8.hpp"

#include <cstring>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_json {

std::optional<Utf8ErrorInfo> check_utf8(std::string_view bytes) noexcept {
  using Status = tessaron_error::debug_text::Utf8Sequence::Status;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Takes eight bytes at once when none has its top bit set, that is, when all are ASCII. The
    // mask is the same for each byte, so byte order does not matter, and memcpy allows an
    // unaligned start.
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const auto sequence = tessaron_error::debug_text::decode_utf8(bytes, i);
    if (sequence.status == Status::Invalid) return Utf8ErrorInfo{i, sequence.length};
    // An empty length marks a sequence cut off by the end of the input; both texts below branch on
    // it.
    if (sequence.status == Status::Truncated) return Utf8ErrorInfo{i, std::nullopt};
    i += sequence.length;
  }
  return std::nullopt;
}

std::string utf8_error_text(const Utf8ErrorInfo& info) {
  if (info.error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*info.error_len) + " bytes from index " +
           std::to_string(info.valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(info.valid_up_to);
}

std::string Utf8Failure::debug() const {
  return "Utf8Error { valid_up_to: " + std::to_string(info_.valid_up_to) + ", error_len: " +
         (info_.error_len ? "Some(" + std::to_string(*info_.error_len) + ")" : std::string("None")) +
         " }";
}

std::string_view require_utf8(std::string_view bytes) {
  if (const auto bad = check_utf8(bytes)) throw tessaron_error::Error(Utf8Failure(*bad));
  return bytes;
}

std::string lossy_utf8(std::string_view bytes) { return tessaron_error::debug_text::lossy_utf8(bytes); }

}  // namespace tessaron_json
