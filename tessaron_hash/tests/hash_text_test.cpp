/*
 * Checks the hex text of a hash at its fixed width of 32 digits, given as a number and as digest
 * bytes.
 */
#include "tessaron_hash/hash_text.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tessaron_hash {
namespace {

TEST(HashText, IsTheDigestBytesInUppercaseHexMostSignificantFirst) {
  struct Case {
    u128 hash;
    std::string_view text;
  };
  // In the shifted case 100 bits make 25 trailing zeros and the value six digits, which leaves one
  // leading zero to reach 32.
  const Case cases[] = {
      {0, "00000000000000000000000000000000"},
      {1, "00000000000000000000000000000001"},
      {static_cast<u128>(0xABCDEF) << 100, "0ABCDEF0000000000000000000000000"},
      {~static_cast<u128>(0), "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF"},
  };
  for (const Case& c : cases) EXPECT_EQ(hash_text(c.hash), c.text);

  // b2sum -l 128 of the empty input, upper-cased.
  const Digest empty = blake2b_128_digest(std::string_view());
  EXPECT_EQ(hash_text(empty), "CAE66941D9EFBD404E4D88758EA67670");
  EXPECT_EQ(hash_text(empty), hash_text(blake2b_128(std::string_view())));
}

}  // namespace
}  // namespace tessaron_hash
