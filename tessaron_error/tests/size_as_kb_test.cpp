/*
 * Pins size conversion as division by 1024 with the remainder dropped: 2047 bytes give 1, and the
 * largest 64-bit count must not overflow.
 */
#include "tessaron_error/size_as_kb.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace tessaron_error {
namespace {

TEST(SizeAsKbTest, WholeKibRoundedDown) {
  struct Case {
    std::uint64_t bytes;
    std::uint64_t kib;
  };
  const Case cases[] = {
      {0, 0}, {1023, 0}, {1024, 1}, {2047, 1}, {2048, 2}, {1048576, 1024}, {18446744073709551615ULL, 18014398509481983ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(size_as_kb(c.bytes), c.kib) << c.bytes;
  }
}

}  // namespace
}  // namespace tessaron_error
