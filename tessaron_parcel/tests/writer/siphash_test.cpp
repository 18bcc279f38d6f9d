#include "tessaron_parcel/writer/siphash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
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
    EXPECT_EQ(shard_manager::shard_for_region(own, c.offset, c.region_bytes, kShards), c.shard)
        << "offset " << c.offset << ", regions of " << c.region_bytes;
  }
}

// Parcels arrive in id order: here three large archives first, then small
// files among the last parcels of the third. Each large archive must get a
// shard of its own, and every parcel of a file the shard of its first.
TEST(ShardRoutingTest, EachFileGoesWholeToTheShardGivenTheFewestBytes) {
  constexpr std::size_t kShards = 4;
  struct Parcel {
    const char* path;
    std::uint64_t offset;
    std::uint64_t bytes;
  };
  const Parcel parcels[] = {
      {"data/pak00.pak", 0, 64}, {"data/pak00.pak", 64, 64}, {"data/pak01.pak", 0, 64},
      {"data/pak00.pak", 128, 64}, {"data/pak01.pak", 64, 64}, {"data/pak02.pak", 0, 64},
      {"bin/a.so", 0, 8}, {"data/pak02.pak", 64, 64}, {"bin/b.so", 0, 8}, {"bin/c.so", 0, 8},
      {"data//pak00.pak", 192, 64},  // the same file in another spelling
  };
  shard_manager::FileRouter router(kShards);
  std::map<std::string, std::size_t> shard_of;
  std::vector<std::uint64_t> given(kShards, 0);
  for (const Parcel& p : parcels) {
    const std::string file = std::filesystem::path(p.path).lexically_normal().string();
    const std::size_t shard = router.route(p.path, p.offset, p.bytes, 0);
    ASSERT_LT(shard, kShards);
    const auto [it, first] = shard_of.try_emplace(file, shard);
    if (first) {
      // A new file takes a shard given the fewest bytes so far.
      EXPECT_EQ(given[shard], *std::min_element(given.begin(), given.end())) << p.path;
    } else {
      EXPECT_EQ(shard, it->second) << p.path << " left the shard of its first parcel";
    }
    given[shard] += p.bytes;
  }
  const std::set<std::size_t> archives = {shard_of["data/pak00.pak"], shard_of["data/pak01.pak"],
                                          shard_of["data/pak02.pak"]};
  EXPECT_EQ(archives.size(), 3u) << "two large archives share a shard";
  // The small files fill the fourth shard before any archive's.
  EXPECT_EQ(shard_of["bin/a.so"], shard_of["bin/b.so"]);
  EXPECT_EQ(archives.count(shard_of["bin/a.so"]), 0u);
}

TEST(ShardRoutingTest, TiesSpreadFilesFromTheShardTheirHashPointsAt) {
  constexpr std::size_t kShards = 6;
  shard_manager::FileRouter router(kShards);
  // Nothing given yet: every shard ties, and the file gets its hash's shard.
  EXPECT_EQ(router.route("dir/first.bin", 0, 0, 0), shard_manager::shard_for("dir/first.bin", kShards));
  // Regions of a routed file still go to the shards after its own in turn.
  shard_manager::FileRouter regions(kShards);
  const std::size_t own = regions.route("dir/big.bin", 0, 16, 16);
  EXPECT_EQ(regions.route("dir/big.bin", 16, 16, 16), (own + 1) % kShards);
  EXPECT_EQ(regions.route("dir/big.bin", 16 * kShards, 16, 16), own);
}

}  // namespace
}  // namespace tessaron_parcel::writer::siphash
