#include "tessaron_parcel/writer/siphash.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "writer/shard_manager.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron_parcel::writer::siphash {
namespace {

// OpenSSL's SIPHASH MAC with one compression and three finalization rounds
// and an 8-byte tag: the tag is the 64-bit hash, least significant byte first,
// printed in upper-case hex.
std::string openssl_siphash13(std::uint64_t k0, std::uint64_t k1, const std::string& bytes) {
  std::string key;
  for (std::uint64_t k : {k0, k1}) {
    for (int i = 0; i < 8; ++i) key += fmt::format("{:02x}", (k >> (8 * i)) & 0xff);
  }
  std::string out = tessaron_testing::output_of({"openssl", "mac", "-macopt", "hexkey:" + key, "-macopt", "size:8",
                                                 "-macopt", "c-rounds:1", "-macopt", "d-rounds:3", "SIPHASH"},
                                                bytes);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string tag_of(std::uint64_t hash) {
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += fmt::format("{:02X}", (hash >> (8 * i)) & 0xff);
  return hex;
}

std::string all_byte_values() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// The routing input of a path: per ordinary component, u64 LE 4, u64 LE
// length, the bytes.
std::string routing_input(const std::vector<std::string>& components) {
  std::string s;
  auto u64 = [&](std::uint64_t v) {
    for (int i = 0; i < 8; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  for (const std::string& c : components) {
    u64(4);
    u64(c.size());
    s += c;
  }
  return s;
}

TEST(SipHash13Test, EqualsOpenSslOnATableOfInputs) {
  struct Case {
    std::uint64_t k0, k1;
    std::string input;
  };
  // Every length around the 8-byte word boundaries, bytes of every value,
  // and keys other than 0 so that the key schedule is checked too.
  const std::vector<Case> cases = {
      {0, 0, ""},
      {0, 0, "a"},
      {0, 0, "abc"},
      {0, 0, "1234567"},
      {0, 0, "12345678"},
      {0, 0, "123456789"},
      {0, 0, std::string(15, 'x')},
      {0, 0, std::string(16, 'y')},
      {0, 0, std::string(17, '\0')},
      {0, 0, all_byte_values()},
      {0, 0, std::string(1000, '\xff')},
      {0, 0, routing_input({"content", "bin", "game.pak"})},
      {0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, "abc"},
      {0xdeadbeefcafebabeULL, 1, all_byte_values()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("k0={:x} k1={:x} length={}", c.k0, c.k1, c.input.size()));
    EXPECT_EQ(tag_of(siphash13(c.k0, c.k1, c.input)), openssl_siphash13(c.k0, c.k1, c.input));
  }
}

TEST(SipHash13Test, DependsOnlyOnTheBytesNotOnHowTheyAreSplit) {
  const std::string input = all_byte_values() + "tail";
  const std::uint64_t whole = siphash13(0, 0, input);
  for (std::size_t step : {1u, 3u, 7u, 8u, 9u, 64u}) {
    SipHasher13 hasher;
    for (std::size_t at = 0; at < input.size(); at += step) hasher.write(input.substr(at, step));
    EXPECT_EQ(hasher.finish(), whole) << "step " << step;
  }
}

TEST(PathHashTest, HashesOrdinaryComponentsWithTheirLengthsAsOpenSslDoes) {
  struct Case {
    std::string path;
    std::vector<std::string> components;
  };
  const std::vector<Case> cases = {
      {"game.pak", {"game.pak"}},
      {"content/bin/game.pak", {"content", "bin", "game.pak"}},
      // Equal paths in other spellings route alike.
      {"content//bin/./game.pak/", {"content", "bin", "game.pak"}},
      // The length prefix keeps "ab/c" and "a/bc" apart.
      {"ab/c", {"ab", "c"}},
      {"a/bc", {"a", "bc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(tag_of(shard_manager::path_hash(c.path)), openssl_siphash13(0, 0, routing_input(c.components)));
  }
  EXPECT_NE(shard_manager::path_hash("ab/c"), shard_manager::path_hash("a/bc"));
}

TEST(ShardRoutingTest, RegionsOfAFileGoToTheShardsAfterItsOwnInTurn) {
  constexpr std::size_t kShards = 6;
  constexpr std::uint64_t kRegion = 16;
  const std::size_t own = shard_manager::shard_for("dir/big.bin", kShards);
  struct Case {
    std::uint64_t offset;
    std::uint64_t region_bytes;
    std::size_t shard;
  };
  const Case cases[] = {
      {0, kRegion, own},                                  // the first region is the file's own shard's
      {kRegion - 1, kRegion, own},                        // up to its last byte
      {kRegion, kRegion, (own + 1) % kShards},            // the next region, the next shard
      {kRegion * kShards, kRegion, own},                  // after every shard, the own one again
      {kRegion * (kShards + 1) + 3, kRegion, (own + 1) % kShards},
      {std::uint64_t{1} << 40, 0, own},                   // no regions: one shard for the whole file
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shard_manager::shard_for_parcel("dir/big.bin", c.offset, c.region_bytes, kShards), c.shard)
        << "offset " << c.offset << ", regions of " << c.region_bytes;
  }
}

}  // namespace
}  // namespace tessaron_parcel::writer::siphash
