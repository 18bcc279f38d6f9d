#include "tessaron_base/path_components.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace tessaron_base::path_components {
namespace {

// The components as "Kind(text)" with the offset each ends at, e.g. "R(/)1 N(a)2".
std::string walk(std::string_view text, Rules rules) {
  std::string out;
  ComponentWalk components(text, rules);
  while (const auto c = components.next()) {
    static constexpr const char* kKinds[] = {"R", "C", "P", "N"};
    if (!out.empty()) out += ' ';
    out += std::string(kKinds[static_cast<int>(c->kind)]) + "(" + std::string(c->text) + ")" +
           std::to_string(components.end());
    // The text is a view of the walked text, ending where end() says.
    EXPECT_EQ(c->text.data() + c->text.size(), text.data() + components.end()) << text;
  }
  return out;
}

// The two rule sets side by side on the same inputs: the path rules skip what
// names nothing (empty and inner "." components) and know a root, while the
// segment rules keep every segment as written and split at "\" too.
TEST(ComponentWalkTest, RuleSetsSideBySide) {
  struct Row {
    std::string_view text;
    std::string_view path_rules;
    std::string_view segment_rules;
  };
  const Row rows[] = {
      {"", "", "N()0"},
      {"a", "N(a)1", "N(a)1"},
      {"a/b", "N(a)1 N(b)3", "N(a)1 N(b)3"},
      {"a//b/", "N(a)1 N(b)4", "N(a)1 N()2 N(b)4 N()5"},
      {"a/./b/.", "N(a)1 N(b)5", "N(a)1 C(.)3 N(b)5 C(.)7"},
      {"./a", "C(.)1 N(a)3", "C(.)1 N(a)3"},
      {".", "C(.)1", "C(.)1"},
      {"./", "C(.)1", "C(.)1 N()2"},
      {".//a/.", "C(.)1 N(a)4", "C(.)1 N()2 N(a)4 C(.)6"},
      {"../a", "P(..)2 N(a)4", "P(..)2 N(a)4"},
      {"a/..b/..", "N(a)1 N(..b)5 P(..)8", "N(a)1 N(..b)5 P(..)8"},
      {".a/b.", "N(.a)2 N(b.)5", "N(.a)2 N(b.)5"},
      {"/a/b", "R(/)1 N(a)2 N(b)4", "N()0 N(a)2 N(b)4"},
      {"//a", "R(/)1 N(a)3", "N()0 N()1 N(a)3"},
      {"/./a", "R(/)1 N(a)4", "N()0 C(.)2 N(a)4"},
      {"/", "R(/)1", "N()0 N()1"},
      {"a\\b", "N(a\\b)3", "N(a)1 N(b)3"},
      {".\\a", "N(.\\a)3", "C(.)1 N(a)3"},
      {"\\a", "N(\\a)2", "N()0 N(a)2"},
      {"a\\/b", "N(a\\)2 N(b)4", "N(a)1 N()2 N(b)4"},
      {"..\\x", "N(..\\x)4", "P(..)2 N(x)4"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(walk(r.text, kPathRules), r.path_rules) << "path rules: " << r.text;
    EXPECT_EQ(walk(r.text, kSegmentRules), r.segment_rules) << "segment rules: " << r.text;
  }
}

TEST(ComponentWalkTest, EndsForGoodOnceDone) {
  for (const Rules rules : {kPathRules, kSegmentRules}) {
    ComponentWalk walk("a/", rules);
    while (walk.next()) {
    }
    EXPECT_FALSE(walk.next());
  }
}

TEST(FindComponentTest, FirstMatchUnderTheRulesGiven) {
  const auto dot_dot = [](std::string_view c) { return c == ".."; };
  EXPECT_EQ(find_component("a\\..\\b", kSegmentRules, dot_dot), "..");
  EXPECT_EQ(find_component("a\\..\\b", kPathRules, dot_dot), std::nullopt);
  EXPECT_EQ(find_component("a/../b", kPathRules, dot_dot), "..");
  const auto empty = [](std::string_view c) { return c.empty(); };
  EXPECT_EQ(find_component("a//b", kSegmentRules, empty), "");
  EXPECT_EQ(find_component("a//b", kPathRules, empty), std::nullopt);
}

// The manifest's file-key rule, which the journal checks by too: every refusal
// with its reason, and what passes.
TEST(UnsafeFilePathReasonTest, Table) {
  using namespace std::string_view_literals;
  const std::pair<std::string_view, std::optional<std::string_view>> rows[] = {
      {"", "the path is empty"},
      {"a\0b"sv, "the path holds a NUL character"},
      {"/etc/passwd", "the path is absolute"},
      {"\\etc", "the path is absolute"},
      {"a/", "the path ends with a separator"},
      {"a\\", "the path ends with a separator"},
      {"..", "the path holds a \"..\" component"},
      {"a\\..\\x", "the path holds a \"..\" component"},
      {".", "the path holds a \".\" component"},
      {"a/./b", "the path holds a \".\" component"},
      {".\\b", "the path holds a \".\" component"},
      {"a//b", "the path holds an empty component"},
      {"a\\/b", "the path holds an empty component"},
      {"a/../.", "the path holds a \"..\" component"},  // the first unsafe component names the reason
      {"a/./..", "the path holds a \".\" component"},
      {"a", std::nullopt},
      {"a/b", std::nullopt},
      {"..a/b..", std::nullopt},
      {".hidden/c.", std::nullopt},
      {"...", std::nullopt},
  };
  for (const auto& [path, reason] : rows) EXPECT_EQ(unsafe_file_path_reason(path), reason) << path;
}

}  // namespace
}  // namespace tessaron_base::path_components
