/*
 * Pins down which relative paths may be joined below a directory and the exact text given when one
 * is refused. Refusal depends on the path's components, not on where it would end up, and arrives
 * as an IoFailure of kind InvalidInput whose message quotes both paths.
 */
#include "tessaron/patch/checked_join.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_error/testing/failure_of.hpp"

namespace tessaron::patch {
namespace {

using absolute_path::AbsolutePath;

TEST(CheckedJoinTest, JoinsPathsThatStayBelowTheDirectory) {
  const AbsolutePath dir = AbsolutePath::with_path("/games/app/content");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.bin", "/games/app/content/a.bin"},
      {"data/pack/a.bin", "/games/app/content/data/pack/a.bin"},
      {"..a/b..", "/games/app/content/..a/b.."},  // dots inside a name are a name
  };
  for (const auto& [relative, joined] : cases) {
    EXPECT_EQ(checked_join(dir, relative).path(), joined) << relative;
  }
  EXPECT_EQ(checked_join(dir, std::filesystem::path("x/y")).path(), "/games/app/content/x/y");
}

TEST(CheckedJoinTest, RefusesPathsThatCouldLeaveTheDirectory) {
  const AbsolutePath dir = AbsolutePath::with_path("/games/app/downloading");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "refusing to join \"\" onto \"/games/app/downloading\": the path is empty"},
      {"/etc/passwd", "refusing to join \"/etc/passwd\" onto \"/games/app/downloading\": the path is absolute"},
      {"../x", "refusing to join \"../x\" onto \"/games/app/downloading\": the path holds a \"..\" component"},
      {"a/../../x",
       "refusing to join \"a/../../x\" onto \"/games/app/downloading\": the path holds a \"..\" component"},
      {"a/..", "refusing to join \"a/..\" onto \"/games/app/downloading\": the path holds a \"..\" component"},
      {"./a", "refusing to join \"./a\" onto \"/games/app/downloading\": the path holds a \".\" component"},
      {"a\\..\\b",
       "refusing to join \"a\\\\..\\\\b\" onto \"/games/app/downloading\": the path holds a \"..\" component"},
      {std::string("a\0b", 3),
       "refusing to join \"a\\u{0}b\" onto \"/games/app/downloading\": the path holds a NUL character"},
  };
  for (const auto& [relative, message] : cases) {
    const auto e = tessaron_error::testing::failure_of([&] { (void)checked_join(dir, relative); });
    const auto* io = e.as<tessaron_error::IoFailure>();
    // as() gives null for another error type; stopping here protects the dereference below and
    // shows what came instead.
    ASSERT_NE(io, nullptr) << e.debug();
    EXPECT_EQ(io->kind(), tessaron_error::IoFailure::Kind::InvalidInput);
    EXPECT_EQ(e.display(), message);
  }
}

}  // namespace
}  // namespace tessaron::patch
