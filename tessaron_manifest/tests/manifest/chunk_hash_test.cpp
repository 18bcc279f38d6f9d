// The chunk hash text: exact writing, lenient reading, and the failures the
// reader reports. The b2sum fixture ties the text form to the hash function.
#include "tessaron/manifest/chunk_hash.hpp"

#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron/manifest/file.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/tools.hpp"

namespace tessaron::manifest {
namespace {

// Widening `hi` to ChunkHash before the shift matters: shifting a 64-bit value by 64 is undefined.
// With hi = 1 and lo = 2 the result is 2^64 + 2.
ChunkHash u128(std::uint64_t hi, std::uint64_t lo) { return (ChunkHash{hi} << 64) | lo; }

using test_support::outcome;

TEST(ChunkHashText, WritesThirtyTwoUppercaseDigitsMostSignificantFirst) {
  // Each row is checked in both directions, so the texts must be in the canonical form: 32 digits,
  // padded with zeros, capitals only. The fourth row gives the two halves different digits, which
  // would expose swapped halves.
  const struct {
    ChunkHash value;
    std::string_view text;
  } cases[] = {
      {0, "00000000000000000000000000000000"},
      {1, "00000000000000000000000000000001"},
      {42, "0000000000000000000000000000002A"},
      {u128(0x0123456789abcdefULL, 0xfedcba9876543210ULL), "0123456789ABCDEFFEDCBA9876543210"},
      {u128(0x8000000000000000ULL, 0), "80000000000000000000000000000000"},
      {~ChunkHash{0}, "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_hash::to_text(c.value), c.text);
    EXPECT_EQ(chunk_hash::parse(c.text), c.value) << c.text;
  }
}

TEST(ChunkHashText, ReadsLenientlyAndWritesBackCanonically) {
  // The value sets the limit, not the number of digits. The row with eight extra leading zeros has
  // 40 digits and still fits in 128 bits, while a 1 followed by 32 zeros is 2^128 and is refused
  // in the next test.
  const struct {
    std::string_view input;
    std::string_view written;
  } cases[] = {
      {"0000000000000000000000000000002a", "0000000000000000000000000000002A"},
      {"2a", "0000000000000000000000000000002A"},
      {"+2A", "0000000000000000000000000000002A"},
      {"1", "00000000000000000000000000000001"},
      {"0", "00000000000000000000000000000000"},
      {"00000000" "0123456789abcdefFEDCBA9876543210", "0123456789ABCDEFFEDCBA9876543210"},
      {"ffffffffffffffffffffffffffffffff", "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
  };
  for (const auto& c : cases) {
    const std::string json = R"({"hash":")" + std::string(c.input) + R"(","size":5})";
    // The hash goes through a whole Chunk here instead of a direct `parse` call, so the JSON
    // reader and writer are covered too. The expected text ends in "compressed_size":0 because the
    // input leaves that key out.
    EXPECT_EQ(outcome<Chunk>(json),
              R"(OK {"hash":")" + std::string(c.written) + R"(","size":5,"compressed_size":0})")
        << c.input;
  }
}

TEST(ChunkHashText, RefusesWhatIsNoHash) {
  const struct {
    std::string_view hash_json;  // the value of "hash" as it stands in the text
    std::string_view message;
  } cases[] = {
      {R"("")", "illegal chunk hash value: "},
      {R"("+")", "illegal chunk hash value: +"},
      {R"("++1")", "illegal chunk hash value: ++1"},
      {R"("-1")", "illegal chunk hash value: -1"},
      {R"(" 1")", "illegal chunk hash value:  1"},
      {R"("1 ")", "illegal chunk hash value: 1 "},
      {R"("0x1")", "illegal chunk hash value: 0x1"},
      {R"("G")", "illegal chunk hash value: G"},
      {R"("100000000000000000000000000000000")",
       "illegal chunk hash value: 100000000000000000000000000000000"},
      {R"("\u0031")", "invalid type: string \"1\", expected a borrowed string"},
      {R"("2\n")", "invalid type: string \"2\\n\", expected a borrowed string"},
      {"42", "invalid type: integer `42`, expected a borrowed string"},
      {"null", "invalid type: null, expected a borrowed string"},
  };
  for (const auto& c : cases) {
    const std::string json = R"({"hash":)" + std::string(c.hash_json) + R"(,"size":5})";
    try {
      (void)tessaron_json::from_str<Chunk>(json);
      // Reached only when the read did not throw. It records the failure and lets the remaining
      // rows run.
      ADD_FAILURE() << "accepted " << json;
    } catch (const tessaron_error::Error& e) {
      const auto* failure = e.as<tessaron_json::JsonError>();
      // `as` gives null for another kind of error, so this must stop the test before `failure` is
      // dereferenced.
      ASSERT_NE(failure, nullptr) << e.display();
      EXPECT_EQ(failure->message(), c.message) << json;
      EXPECT_EQ(failure->line(), 1u) << json;
    }
  }
}

TEST(ChunkHashText, ValueTreeFormEqualsTextForm) {
  // The halves are padded separately to 16 digits: 0xabcdef becomes 0000000000ABCDEF and 42
  // becomes 000000000000002A. A writer that dropped the zeros of the low half would be caught
  // here.
  const ChunkHash hash = u128(0xabcdef, 42);
  tessaron_json::Writer writer;
  chunk_hash::serialize(hash, writer);
  const std::string text = writer.take();
  EXPECT_EQ(tessaron_json::to_string(chunk_hash::serialize(hash)), text);
  EXPECT_EQ(text, "\"0000000000ABCDEF000000000000002A\"");
}

TEST(ChunkHashText, DebugFormIsDecimal) {
  EXPECT_EQ(chunk_hash::to_decimal(0), "0");
  // All 128 bits set is 2^128 - 1, a 39-digit number, so the conversion cannot go through a 64-bit
  // integer.
  EXPECT_EQ(chunk_hash::to_decimal(~ChunkHash{0}), "340282366920938463463374607431768211455");
  EXPECT_EQ(tessaron_json::debug_string(Chunk{.hash = 42, .size = 5, .compressed_size = 0}),
            "Chunk { hash: 42, size: 5, compressed_size: 0 }");
}

// A hash made by an independent tool reads, writes back unchanged, and is the
// value our hash function gives for the same bytes.
TEST(ChunkHashText, B2sumHashRoundTrips) {
  tessaron_testing::TempDir dir;
  const auto file = dir / "chunk";
  std::string data;
  // The cast keeps the low eight bits: i = 1 gives 7919 >> 3 = 989, stored as 0xDD. The largest
  // product, 299999 * 7919, still fits in 32 bits, so nothing wraps.
  for (std::uint32_t i = 0; i < 300000; ++i) data.push_back(static_cast<char>((i * 7919u) >> 3));
  tessaron_testing::write_file(file, data);

  std::string hex = tessaron_testing::b2sum_128(file);
  // The reader would take either case, but the text written back is compared byte for byte with
  // `json`, and the writer uses capitals. The inner cast is needed because `toupper` is undefined
  // for negative char values.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  const std::string json = R"({"hash":")" + hex + R"(","size":300000,"compressed_size":1234})";
  const Chunk chunk = tessaron_json::from_str<Chunk>(json);
  EXPECT_EQ(tessaron_json::to_string(chunk), json);
  EXPECT_EQ(chunk.hash, tessaron_hash::blake2b_128(data));
}

}  // namespace
}  // namespace tessaron::manifest
