/*
 * Checks how path text splits into components and how paths are ordered by them, each through a
 * table of inputs and expected results.
 */
#include "tessaron_parcel/relative_path.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaron_parcel::relative_path {
namespace {

std::string walk(std::string_view text) {
  std::string out;
  Components components(text);
  while (auto c = components.next()) {
    // Indexed by the enum's value, so the names have to follow the order of `ComponentKind`.
    static constexpr const char* kKinds[] = {"Root", "Cur", "Parent", "Normal"};
    out += std::string(kKinds[static_cast<int>(c->kind)]) + "(" + std::string(c->text) + ")";
  }
  return out;
}

TEST(ComponentsTest, Table) {
  // A "." counts only at the front of a relative path: "./a" keeps it, while "a/./b" and "/./a"
  // drop it. Repeated and trailing slashes add no component, and ".." is kept as it stands, not
  // resolved against the name before it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "Normal(a)"},
      {"a/b", "Normal(a)Normal(b)"},
      {"a//b/", "Normal(a)Normal(b)"},
      {"a/./b/.", "Normal(a)Normal(b)"},
      {"./a", "Cur(.)Normal(a)"},
      {".", "Cur(.)"},
      {"../a", "Parent(..)Normal(a)"},
      {"/a/b", "Root(/)Normal(a)Normal(b)"},
      {"//a", "Root(/)Normal(a)"},
      {"/./a", "Root(/)Normal(a)"},
      {"a/..b/..", "Normal(a)Normal(..b)Parent(..)"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(walk(text), expected) << text;
}

TEST(CompareTest, Table) {
  struct Row {
    std::string a, b;
    int expected;  // sign of compare(a, b)
  };
  const std::vector<Row> rows = {
      {"a/b", "a.b", -1},   // component-wise: "a" is a prefix of "a.b"
      {"a/b", "a/b", 0},
      {"a/b", "a//b", 0},
      {"a/b/", "a/b", 0},
      {"a/./b", "a/b", 0},
      {"./a", "a", -1},     // a leading "." is a component of its own
      {"/a", "a", -1},      // the root sorts first
      {"a", "a/b", -1},     // a prefix sorts first
      {"ab", "a/b", 1},
      {"a\xff", "ab", 1},   // bytes compare unsigned
      {"B", "a", -1},       // byte order, not locale order
  };
  for (const Row& r : rows) {
    const auto order = compare(std::filesystem::path(r.a), std::filesystem::path(r.b));
    // Reduced to -1, 0 or 1, since an ordering result cannot be compared with an `int` directly.
    const int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
    EXPECT_EQ(sign, r.expected) << r.a << " vs " << r.b;
    // Swapping the arguments has to flip the sign, which catches a comparison that is right in one
    // direction only.
    const auto back = compare(std::filesystem::path(r.b), std::filesystem::path(r.a));
    EXPECT_EQ(back < 0 ? -1 : back > 0 ? 1 : 0, -r.expected) << r.b << " vs " << r.a;
  }
}

}  // namespace
}  // namespace tessaron_parcel::relative_path
