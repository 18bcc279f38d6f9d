#include "native/util/md5.hpp"

#include <cstring>

namespace corvane::util {
namespace {

constexpr std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// The 64 sine-derived constants and the per-round shift amounts of RFC 1321.
constexpr std::uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

void LoadWords(const std::uint8_t block[64], std::uint32_t words[16]) {
  for (int i = 0; i < 16; ++i) {
    words[i] = static_cast<std::uint32_t>(block[4 * i]) | (static_cast<std::uint32_t>(block[4 * i + 1]) << 8) |
               (static_cast<std::uint32_t>(block[4 * i + 2]) << 16) |
               (static_cast<std::uint32_t>(block[4 * i + 3]) << 24);
  }
}

void TransformBlock(MD5Context* ctx) {
  std::uint32_t words[16];
  LoadWords(ctx->in, words);
  MD5Transform(ctx->buf, words);
}

}  // namespace

void MD5Init(MD5Context* ctx) {
  ctx->buf[0] = 0x67452301;
  ctx->buf[1] = 0xefcdab89;
  ctx->buf[2] = 0x98badcfe;
  ctx->buf[3] = 0x10325476;
  ctx->bits[0] = 0;
  ctx->bits[1] = 0;
}

void MD5Transform(std::uint32_t buf[4], const std::uint32_t in[16]) {
  std::uint32_t a = buf[0], b = buf[1], c = buf[2], d = buf[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    std::uint32_t f = 0;
    int g = 0;
    switch (round) {
      case 0: f = (b & c) | (~b & d), g = i; break;
      case 1: f = (d & b) | (~d & c), g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d, g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d), g = (7 * i) % 16; break;
    }
    const std::uint32_t rotated = Rotl(a + f + kT[i] + in[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  buf[0] += a;
  buf[1] += b;
  buf[2] += c;
  buf[3] += d;
}

void MD5Update(MD5Context* ctx, const void* buf, std::size_t len) {
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  const std::uint32_t used = (ctx->bits[0] >> 3) & 0x3F;
  const std::uint64_t total = ((static_cast<std::uint64_t>(ctx->bits[1]) << 32) | ctx->bits[0]) +
                              (static_cast<std::uint64_t>(len) << 3);
  ctx->bits[0] = static_cast<std::uint32_t>(total);
  ctx->bits[1] = static_cast<std::uint32_t>(total >> 32);
  std::size_t fill = used;
  if (fill != 0) {
    const std::size_t room = 64 - fill;
    if (len < room) {
      std::memcpy(ctx->in + fill, bytes, len);
      return;
    }
    std::memcpy(ctx->in + fill, bytes, room);
    TransformBlock(ctx);
    bytes += room;
    len -= room;
  }
  for (; len >= 64; bytes += 64, len -= 64) {
    std::memcpy(ctx->in, bytes, 64);
    TransformBlock(ctx);
  }
  std::memcpy(ctx->in, bytes, len);
}

void MD5Final(MD5Context* ctx, std::uint8_t digest[16]) {
  const std::uint32_t lengthBits[2] = {ctx->bits[0], ctx->bits[1]};
  std::uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = static_cast<std::uint8_t>(lengthBits[0] >> (8 * i));
    length[i + 4] = static_cast<std::uint8_t>(lengthBits[1] >> (8 * i));
  }
  const std::uint32_t used = (ctx->bits[0] >> 3) & 0x3F;
  static constexpr std::uint8_t kPadding[64] = {0x80};
  MD5Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  MD5Update(ctx, length, 8);
  for (int i = 0; i < 4; ++i) {
    for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<std::uint8_t>(ctx->buf[i] >> (8 * k));
  }
  std::memset(ctx, 0, sizeof *ctx);
}

}  // namespace corvane::util
