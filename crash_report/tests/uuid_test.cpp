/*
 * Checks that a Uuid prints as 32 lowercase hex digits without hyphens, two per byte, and that
 * random ids carry their fixed bits.
 */
#include "crash_report/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace crash_report {
namespace {

TEST(UuidTest, NilIsThirtyTwoZeros) {
  EXPECT_TRUE(Uuid::nil().is_nil());
  EXPECT_EQ(Uuid::nil().simple(), std::string(32, '0'));
  EXPECT_EQ(Uuid(), Uuid::nil());
}

TEST(UuidTest, RandomIdsAreVersionFourVariantOneAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const Uuid id = Uuid::new_v4();
    const std::string text = id.simple();
    // Fatal, since the indexing of text[12] and text[16] below needs the full length.
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos) << text;
    EXPECT_EQ(text[12], '4') << text;                                     // version
    // High half of byte 8: its top bits are 10, so 1000 to 1011, 8 to b.
    EXPECT_NE(std::string("89ab").find(text[16]), std::string::npos) << text;  // variant
    EXPECT_FALSE(id.is_nil());
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(UuidTest, SimpleWritesBytesInOrder) {
  // Small bytes show that leading zeros stay: 0x0a gives "0a".
  const Uuid id({0x00, 0x01, 0x0a, 0xff, 0x10, 0x20, 0x40, 0x00, 0x80, 0, 0, 0, 0, 0, 0xab, 0xcd});
  EXPECT_EQ(id.simple(), "00010aff10204000800000000000abcd");
}

}  // namespace
}  // namespace crash_report
