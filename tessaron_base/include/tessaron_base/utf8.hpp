// The one UTF-8 codec: decoding one sequence at a time with the replacement
// Unicode recommends, and encoding a code point.
//
// Header-only and on the standard library alone, so that libraries that link
// none of the engine (native/) can use it too.
//
// Thread rule: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessaron_base::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// One UTF-8 sequence, as decoded from the byte at `i` on.
struct Sequence {
  enum class Status : std::uint8_t {
    Valid,
    // Not UTF-8: a byte that starts no sequence, or one that breaks off the
    // sequence started (overlong forms, surrogates and values past U+10FFFF
    // break off at their second byte).
    Invalid,
    // The bytes end inside a sequence that was valid so far.
    Truncated,
  };
  Status status;
  // The code point; U+FFFD unless Valid.
  char32_t code_point;
  // The bytes taken: the whole sequence, or the longest valid start of an
  // invalid one (at least 1), or all that is left when Truncated. Stepping on
  // by it gives one U+FFFD per maximal invalid subsequence.
  std::size_t length;
};

// Requires: i < bytes.size().
constexpr Sequence decode(std::string_view bytes, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(bytes[i]);
  if (b0 < 0x80) return {Sequence::Status::Valid, b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;  // the range allowed for the second byte
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return {Sequence::Status::Invalid, kReplacement, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= bytes.size()) return {Sequence::Status::Truncated, kReplacement, k};
    const auto b = static_cast<unsigned char>(bytes[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return {Sequence::Status::Invalid, kReplacement, k};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {Sequence::Status::Valid, cp, len};
}

// Appends `code_point` encoded as UTF-8; a surrogate or a value past U+10FFFF,
// which UTF-8 cannot hold, is appended as U+FFFD.
inline void append(std::string& out, char32_t code_point) {
  char32_t cp = code_point;
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tessaron_base::utf8
