// BLAKE2b (RFC 7693) with a 16-byte digest.
//
// The compression function is written out with the message schedule as
// compile-time constants so that the compiler fully unrolls the twelve rounds
// and keeps the working vector in registers; this is the engine's hot path
// (every downloaded and every verified chunk goes through it).
#include "tessaron_hash/blake2b.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tessaron_hash {
namespace {

// Used twice: as the starting state in the constructor and as the lower half of the working vector
// in each `compress`.
constexpr std::array<std::uint64_t, 8> kIv = {
    0x6a09e667f3bcc908ULL, 0xbb67ae8584caa73bULL, 0x3c6ef372fe94f82bULL,
    0xa54ff53a5f1d36f1ULL, 0x510e527fade682d1ULL, 0x9b05688c2b3e6c1fULL,
    0x1f83d9abfb41bd6bULL, 0x5be0cd19137e2179ULL};

// Row r gives the order in which round r takes the sixteen message words. BLAKE2b has ten
// permutations for twelve rounds, so the last two rows repeat the first two.
constexpr std::uint8_t kSigma[12][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3}};

// Parameter block word 0 for digest length 16, no key, fanout 1, depth 1.
constexpr std::uint64_t kParam0 = 0x01010000ULL | kDigestBytes;

constexpr std::size_t kBlock = 128;

// BLAKE2b words are little-endian. Copying with memcpy allows an unaligned `p`, which happens when
// `update` compresses straight from the caller's data.
inline std::uint64_t load64(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// Mixes two message words into four state words. The state arguments are assigned and each is
// named several times, so they must be plain variables.
#define TESSARON_B2B_G(a, b, c, d, x, y) \
  do {                                    \
    a = a + b + (x);                      \
    d = std::rotr(d ^ a, 32);             \
    c = c + d;                            \
    b = std::rotr(b ^ c, 24);             \
    a = a + b + (y);                      \
    d = std::rotr(d ^ a, 16);             \
    c = c + d;                            \
    b = std::rotr(b ^ c, 63);             \
  } while (0)

// The first four steps mix the columns of the 4x4 state, the last four its diagonals. Steps within
// a group touch separate words, but the diagonals need the finished columns. Expects `v0` to `v15`
// and `m` in the calling scope.
#define TESSARON_B2B_ROUND(r)                                                   \
  do {                                                                          \
    TESSARON_B2B_G(v0, v4, v8, v12, m[kSigma[r][0]], m[kSigma[r][1]]);          \
    TESSARON_B2B_G(v1, v5, v9, v13, m[kSigma[r][2]], m[kSigma[r][3]]);          \
    TESSARON_B2B_G(v2, v6, v10, v14, m[kSigma[r][4]], m[kSigma[r][5]]);         \
    TESSARON_B2B_G(v3, v7, v11, v15, m[kSigma[r][6]], m[kSigma[r][7]]);         \
    TESSARON_B2B_G(v0, v5, v10, v15, m[kSigma[r][8]], m[kSigma[r][9]]);         \
    TESSARON_B2B_G(v1, v6, v11, v12, m[kSigma[r][10]], m[kSigma[r][11]]);       \
    TESSARON_B2B_G(v2, v7, v8, v13, m[kSigma[r][12]], m[kSigma[r][13]]);        \
    TESSARON_B2B_G(v3, v4, v9, v14, m[kSigma[r][14]], m[kSigma[r][15]]);        \
  } while (0)

// Compresses one 128-byte block into `h`. `t0`/`t1` is the byte counter
// including this block; `last` marks the final block.
inline void compress(std::array<std::uint64_t, 8>& h, const std::uint8_t* block,
                     std::uint64_t t0, std::uint64_t t1, bool last) noexcept {
  std::uint64_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = load64(block + 8 * i);

  std::uint64_t v0 = h[0], v1 = h[1], v2 = h[2], v3 = h[3];
  std::uint64_t v4 = h[4], v5 = h[5], v6 = h[6], v7 = h[7];
  std::uint64_t v8 = kIv[0], v9 = kIv[1], v10 = kIv[2], v11 = kIv[3];
  // The byte counter enters here, so equal blocks at different positions compress differently.
  std::uint64_t v12 = kIv[4] ^ t0, v13 = kIv[5] ^ t1;
  // Inverting this word marks the final block and separates it from the same bytes in mid-stream.
  std::uint64_t v14 = last ? ~kIv[6] : kIv[6], v15 = kIv[7];

  TESSARON_B2B_ROUND(0);
  TESSARON_B2B_ROUND(1);
  TESSARON_B2B_ROUND(2);
  TESSARON_B2B_ROUND(3);
  TESSARON_B2B_ROUND(4);
  TESSARON_B2B_ROUND(5);
  TESSARON_B2B_ROUND(6);
  TESSARON_B2B_ROUND(7);
  TESSARON_B2B_ROUND(8);
  TESSARON_B2B_ROUND(9);
  TESSARON_B2B_ROUND(10);
  TESSARON_B2B_ROUND(11);

  // Both halves of the working vector are folded into the old state, which carries the result on
  // to the next block.
  h[0] ^= v0 ^ v8;
  h[1] ^= v1 ^ v9;
  h[2] ^= v2 ^ v10;
  h[3] ^= v3 ^ v11;
  h[4] ^= v4 ^ v12;
  h[5] ^= v5 ^ v13;
  h[6] ^= v6 ^ v14;
  h[7] ^= v7 ^ v15;
}

#undef TESSARON_B2B_ROUND
#undef TESSARON_B2B_G

// Unsigned addition wraps, and the sum is below `n` exactly when it did. With `lo` at 2^64 - 64
// and `n` at 128, `lo` becomes 64, which is less than 128, so the carry goes to `hi`.
inline void add_to_counter(std::uint64_t& lo, std::uint64_t& hi, std::uint64_t n) noexcept {
  lo += n;
  if (lo < n) ++hi;
}

}  // namespace

// The first state word takes in 0x01010010, whose low byte is the digest length 16.
Blake2b128::Blake2b128() noexcept : h_(kIv), buffer_{} { h_[0] ^= kParam0; }

void Blake2b128::update(const void* data, std::size_t size) noexcept {
  const auto* in = static_cast<const std::uint8_t*>(data);
  // Returns before `data` is passed to memcpy, so an empty piece may come with a null pointer.
  if (size == 0) return;
  // The final block must be compressed with the last-block flag, so a full
  // buffer is only compressed once more input shows it is not the last.
  if (buffered_ > 0) {
    // Zero when an earlier call left the buffer full. After 128 bytes and then 1 more, nothing is
    // copied here, the full block is compressed below and the new byte starts the next buffer.
    const std::size_t take = std::min(size, kBlock - buffered_);
    std::memcpy(buffer_.data() + buffered_, in, take);
    buffered_ += take;
    in += take;
    size -= take;
    if (size == 0) return;
    // The counter must already include the block being compressed, so it moves first.
    add_to_counter(counter_lo_, counter_hi_, kBlock);
    compress(h_, buffer_.data(), counter_lo_, counter_hi_, false);
    buffered_ = 0;
  }
  // Strictly greater, so 1 to 128 bytes stay behind for the buffer: 300 bytes compress two blocks
  // and keep 44, while 256 compress one and keep 128.
  while (size > kBlock) {
    add_to_counter(counter_lo_, counter_hi_, kBlock);
    compress(h_, in, counter_lo_, counter_hi_, false);
    in += kBlock;
    size -= kBlock;
  }
  std::memcpy(buffer_.data(), in, size);
  buffered_ = size;
}

Digest Blake2b128::finish() noexcept {
  // Counts the real bytes and not the zero padding: 130 bytes give 128 + 2. Empty input still
  // compresses one zero block with the counter at 0.
  add_to_counter(counter_lo_, counter_hi_, buffered_);
  std::memset(buffer_.data() + buffered_, 0, kBlock - buffered_);
  compress(h_, buffer_.data(), counter_lo_, counter_hi_, true);
  Digest out;
  for (std::size_t i = 0; i < kDigestBytes; ++i) {
    // Writes the state words little-endian: byte 9 is `h_[1] >> 8`. Sixteen bytes use the first
    // two words.
    out[i] = static_cast<std::uint8_t>(h_[i / 8] >> (8 * (i % 8)));
  }
  return out;
}

Digest blake2b_128_digest(const void* data, std::size_t size) noexcept {
  Blake2b128 state;
  state.update(data, size);
  return state.finish();
}

u128 to_u128(const Digest& digest) noexcept {
  u128 value = 0;
  // Each step pushes the earlier bytes up by 8 bits, so the first byte ends in bits 120 to 127.
  for (std::uint8_t byte : digest) value = (value << 8) | byte;
  return value;
}

Digest from_u128(u128 value) noexcept {
  Digest out;
  // Undoes `to_u128` by filling from the last byte backwards. Testing before the decrement lets
  // the unsigned index run from 15 down to 0 and stop.
  for (std::size_t i = kDigestBytes; i-- > 0;) {
    out[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
  return out;
}

}  // namespace tessaron_hash
