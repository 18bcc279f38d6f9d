// The chunk hash checked against two independent implementations: libsodium's
// crypto_generichash with a 16-byte output, and coreutils `b2sum -l 128`.
#include "tessaron_hash/blake2b.hpp"

#include <sodium.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/tools.hpp"

namespace tessaron_hash {
namespace {

// The same size and seed give the same bytes on every run, since the standard fixes the output of
// mt19937; each byte is the low eight bits of one draw.
std::vector<std::uint8_t> bytes_of(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string hex(const Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The output length passed is the size of `Digest`, because BLAKE2b mixes that length into its
// state; the null key of length 0 selects the unkeyed hash.
Digest sodium_digest(const std::vector<std::uint8_t>& data) {
  Digest out;
  EXPECT_EQ(crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0), 0);
  return out;
}

// Sizes on both sides of BLAKE2b's 128-byte block and its multiples; the last is 3145745 bytes,
// 24576 whole blocks and 17 more.
const std::vector<std::size_t> kSizes = {0,   1,   2,   63,  64,   65,   127,  128, 129,
                                         255, 256, 257, 1000, 4096, 65537, 1 << 20,
                                         (3 << 20) + 17};

TEST(Blake2b128, MatchesLibsodiumAtBlockEdgesAndLargeInputs) {
  ASSERT_GE(sodium_init(), 0);
  for (std::size_t size : kSizes) {
    const auto data = bytes_of(size, static_cast<std::uint32_t>(size) + 7);
    EXPECT_EQ(hex(blake2b_128_digest(data)), hex(sodium_digest(data))) << "size " << size;
  }
}

TEST(Blake2b128, MatchesB2sum) {
  tessaron_testing::TempDir dir("tessaron-hash");
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128},
                           std::size_t{129}, std::size_t{(5 << 20) + 3}}) {
    const auto data = bytes_of(size, 99);
    const auto file = dir.path() / ("in-" + std::to_string(size));
    tessaron_testing::write_file(file, std::string(data.begin(), data.end()));
    EXPECT_EQ(hex(blake2b_128_digest(data)), tessaron_testing::b2sum_128(file)) << "size " << size;
  }
}

// BLAKE2b hashes its output length in at the start, so a 16-byte digest must differ from the first
// 16 bytes of a 64-byte one.
TEST(Blake2b128, IsNotATruncatedLongDigest) {
  ASSERT_GE(sodium_init(), 0);
  const auto data = bytes_of(200, 3);
  std::uint8_t long_digest[64];
  crypto_generichash(long_digest, sizeof long_digest, data.data(), data.size(), nullptr, 0);
  Digest prefix;
  std::copy_n(long_digest, prefix.size(), prefix.begin());
  EXPECT_NE(blake2b_128_digest(data), prefix);
}

// Splitting the input must not matter, including splits that end exactly on a
// block boundary (the last-block flag is the classic mistake there).
TEST(Blake2b128, IncrementalEqualsOneShot) {
  const auto data = bytes_of(1000, 11);
  const Digest expected = blake2b_128_digest(data);
  // Pieces of 7 end with a short one of 6 bytes (142 * 7 = 994), pieces of 128 with one of 104,
  // and a piece of 1000 is a single update.
  for (std::size_t piece : {1, 7, 64, 127, 128, 129, 256, 999, 1000}) {
    Blake2b128 state;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      state.update(data.data() + at, std::min(piece, data.size() - at));
    }
    EXPECT_EQ(state.finish(), expected) << "piece " << piece;
  }
  Blake2b128 with_empty_updates;
  // The empty updates come before any data and right after a full first block, where a state must
  // not yet treat that block as the last.
  with_empty_updates.update(data.data(), 0);
  with_empty_updates.update(data.data(), 128);
  with_empty_updates.update(data.data() + 128, 0);
  with_empty_updates.update(data.data() + 128, data.size() - 128);
  EXPECT_EQ(with_empty_updates.finish(), expected);
}

TEST(Blake2b128, NumberIsTheDigestReadBigEndian) {
  // b2sum -l 128 of the empty input.
  const Digest empty = blake2b_128_digest(std::string_view());
  EXPECT_EQ(hex(empty), "cae66941d9efbd404e4d88758ea67670");
  const u128 value = blake2b_128(std::string_view());
  // The first eight digest bytes are the high half of the number, and `from_u128` must give back
  // the same byte order.
  EXPECT_EQ(static_cast<std::uint64_t>(value >> 64), 0xcae66941d9efbd40ULL);
  EXPECT_EQ(static_cast<std::uint64_t>(value), 0x4e4d88758ea67670ULL);
  EXPECT_EQ(from_u128(value), empty);
}

}  // namespace
}  // namespace tessaron_hash
