// The word-at-a-time scan shared by the reader and the writer of strings.
#pragma once

#include <cstdint>
#include <cstring>

namespace tessaron_json::detail {

// Eight bytes at `p`: true when none of them ends or escapes a string or is a
// control character (none needs an escape when written). Sets `high` when one
// has the top bit set (the text then needs a UTF-8 check).
inline bool plain_word(const char* p, bool& high) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t tops = 0x8080808080808080ULL;
  const std::uint64_t q = v ^ (ones * '"');
  const std::uint64_t b = v ^ (ones * '\\');
  const std::uint64_t special = ((q - ones) & ~q) | ((b - ones) & ~b) | ((v - ones * 0x20) & ~v);
  if (special & tops) return false;
  if (v & tops) high = true;
  return true;
}

}  // namespace tessaron_json::detail
