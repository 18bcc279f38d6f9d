/*
 * Checks how a header list is edited by name and which fields are refused. Names match without
 * regard to case, while the stored spelling and order stay observable through the field list.
 */
#include "tessaron_http/headers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaron_http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(HeadersTest, SetReplacesEveryFieldOfTheNameInThePlaceOfTheFirst) {
  Headers h{{"Accept", "a"}, {"X-One", "1"}, {"accept", "b"}};
  // Both "Accept" and "accept" match: the first keeps its place and spelling with value "c", the
  // second goes.
  h.set("ACCEPT", "c");
  EXPECT_THAT(h.fields(), ElementsAre(Pair("Accept", "c"), Pair("X-One", "1")));
  h.set("X-Two", "2");
  EXPECT_EQ(h.get("x-two"), "2");
  EXPECT_EQ(h.get("missing"), std::nullopt);
  h.remove("x-one");
  EXPECT_EQ(h.names_text(), R"(["Accept", "X-Two"])");
}

TEST(HeadersTest, OverrideWithReplacesDefaultsByName) {
  Headers defaults{{"Authorization", "old"}, {"Accept", "*/*"}};
  // Unlike set, the default's entry is dropped and the override's lands after "Accept" with its
  // own spelling.
  defaults.override_with(Headers{{"authorization", "new"}, {"X-Extra", "e"}});
  EXPECT_THAT(defaults.fields(), ElementsAre(Pair("Accept", "*/*"), Pair("authorization", "new"), Pair("X-Extra", "e")));
}

TEST(HeadersTest, FieldsThatWouldBreakTheRequestAreRefusedWithoutQuotingTheValue) {
  EXPECT_EQ(invalid_field_reason("Authorization", "Bearer abc"), std::nullopt);
  EXPECT_EQ(invalid_field_reason("X-Empty", ""), std::nullopt);
  EXPECT_EQ(invalid_field_reason("Authorization", "secret\r\nX-Injected: 1"),
            "the value of header Authorization holds a line break or a NUL byte");
  // The explicit length 3 keeps the NUL inside the string; without it the value would end at "a".
  EXPECT_EQ(invalid_field_reason("Authorization", std::string("a\0b", 3)),
            "the value of header Authorization holds a line break or a NUL byte");
  EXPECT_EQ(invalid_field_reason("Bad Name", "v"), "invalid header name \"Bad Name\"");
  EXPECT_EQ(invalid_field_reason("", "v"), "invalid header name \"\"");
}

}  // namespace
}  // namespace tessaron_http
