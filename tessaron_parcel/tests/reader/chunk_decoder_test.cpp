/*
 * Runs one decoder over a table of compressed bodies and checks the verdict for each. Every body
 * is decoded into a place exactly as long as the chunk, together with the hash it must have; the
 * answer is nullopt on success or the failure text. The cases cover errors from zstd itself, then
 * a wrong decoded length, then a wrong hash. Spare bytes behind the place show whether decoding
 * stayed within it.
 */
#include "tessaron_parcel/reader/chunk_decoder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tessaron_hash/blake2b.hpp"
#include "tessaron_hash/hash_text.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron_parcel::reader::chunk_decoder {
namespace {

// The frames carry no zstd checksum, so for a well-formed frame of the right length only the chunk
// hash can tell wrong bytes from right ones.
std::string zstd_frame(std::string_view bytes) { return tessaron_testing::output_of({"zstd", "-q", "-c", "--no-check"}, bytes); }

std::span<const std::uint8_t> as_span(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(ChunkDecoderTest, AcceptsOnlyAFrameOfExactlyTheChunk) {
  const std::string chunk(3000, 'c');
  const std::string other(3000, 'o');
  const types::ChunkHash hash = tessaron_hash::blake2b_128(chunk);
  const std::string frame = zstd_frame(chunk);
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> failure;
  };
  // The length decides which check answers: 3001 decoded bytes overflow the 3000-byte place and
  // fail inside zstd, while 2999 decode without error and fail the length check. An empty body
  // likewise counts as length 0. The two halves, 1000 and 2000 bytes, decode back to back into one
  // whole chunk.
  const std::vector<Case> cases = {
      {"intact", frame, std::nullopt},
      {"two frames of halves", zstd_frame(chunk.substr(0, 1000)) + zstd_frame(chunk.substr(1000)), std::nullopt},
      {"garbage", std::string(64, 'x'),
       " failed to decompress with error: ZstdError { code: 10, message: \"Unknown frame descriptor\" } - will retry"},
      {"truncated", frame.substr(0, frame.size() - 3),
       " failed to decompress with error: ZstdError { code: 72, message: \"Src size is incorrect\" } - will retry"},
      {"too long", zstd_frame(chunk + "!"),
       " failed to decompress with error: ZstdError { code: 70, message: \"Destination buffer is too small\" } - will retry"},
      {"too short", zstd_frame(chunk.substr(1)),
       " failed to decompress correctly, expected length 3000, got length 2999 - will retry."},
      {"empty body", "", " failed to decompress correctly, expected length 3000, got length 0 - will retry."},
      {"other bytes", zstd_frame(other),
       " failed integrity check, got hash: " + tessaron_hash::hash_text(tessaron_hash::blake2b_128(other)) +
           " - will retry"},
  };
  ChunkDecoder decoder;  // one context, reused across every case
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> place(chunk.size() + 8, 0xEE);
    // The decoder sees only the first 3000 of the 3008 bytes, so the 0xEE filler starts right
    // after its span.
    const auto failure = decoder.decode_into(as_span(c.body), std::span(place).first(chunk.size()), hash);
    EXPECT_EQ(failure, c.failure);
    if (!c.failure) {
      EXPECT_EQ(std::string(place.begin(), place.begin() + 3000), chunk);
    }
    EXPECT_EQ(place[3000], 0xEE);  // nothing written past the chunk's place
  }
}

}  // namespace
}  // namespace tessaron_parcel::reader::chunk_decoder
