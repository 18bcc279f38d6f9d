#include "tessaron_json/utf8.hpp"

#include <cstring>

#include "tessaron_error/debug_text.hpp"

namespace tessaron_json {

std::optional<Utf8ErrorInfo> check_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t v;
      std::memcpy(&v, p + i, 8);
      if ((v & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    auto fail = [&](std::size_t len) { return Utf8ErrorInfo{start, len}; };
    auto incomplete = [&] { return Utf8ErrorInfo{start, std::nullopt}; };
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (i + 1 >= n) return incomplete();
      if (!cont(p[i + 1])) return fail(1);
      i += 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (i + 1 >= n) return incomplete();
      const unsigned char b1 = p[i + 1];
      const bool ok = b0 == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF)
                      : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                   : cont(b1);
      if (!ok) return fail(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(p[i + 2])) return fail(2);
      i += 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (i + 1 >= n) return incomplete();
      const unsigned char b1 = p[i + 1];
      const bool ok = b0 == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF)
                      : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                   : cont(b1);
      if (!ok) return fail(1);
      if (i + 2 >= n) return incomplete();
      if (!cont(p[i + 2])) return fail(2);
      if (i + 3 >= n) return incomplete();
      if (!cont(p[i + 3])) return fail(3);
      i += 4;
    } else {
      return fail(1);
    }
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

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const auto bad = check_utf8(bytes);
    if (!bad) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, bad->valid_up_to);
    out += "\xEF\xBF\xBD";
    const std::size_t skip = bad->error_len ? *bad->error_len : bytes.size() - bad->valid_up_to;
    bytes.remove_prefix(bad->valid_up_to + skip);
  }
  return out;
}

}  // namespace tessaron_json
