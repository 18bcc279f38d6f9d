// The small core types: the optional value, the scope guard, the formatter.
#include <gtest/gtest.h>

#include <string>

#include "native/core/format_string.hpp"
#include "native/core/optional.hpp"
#include "native/core/scope_exit.hpp"

namespace corvane {
namespace {

TEST(Optional, HoldsOverridesComparesAndClears) {
  Optional<std::string> none;
  EXPECT_FALSE(none);
  Optional<std::string> text = std::string("a");
  EXPECT_TRUE(text.has_value());
  EXPECT_EQ(*text, "a");
  EXPECT_FALSE(text == none);
  text.Override("b");
  EXPECT_EQ(text.value(), "b");
  text.clear();
  EXPECT_TRUE(text == none);
  // After clear() the old "b" must not show through; value_or has to fall back.
  EXPECT_EQ(text.value_or("fallback"), "fallback");
}

TEST(ScopeExit, RunsUnlessDismissedAndOnceWhenMoved) {
  int runs = 0;
  {
    ScopeExit guard([&] { ++runs; });
    // Both guards end with this block; the moved-from one must stay silent, or runs would reach 2.
    ScopeExit moved(std::move(guard));
  }
  EXPECT_EQ(runs, 1);
  {
    ScopeExit guard([&] { ++runs; });
    guard.Dismiss();
  }
  // Still 1 from the first block: a dismissed guard adds nothing.
  EXPECT_EQ(runs, 1);
}

TEST(FormatString, JoinsTextsAndNumbers) {
  // Text literals, a size_t and an int go into one call, so the argument types need not match.
  EXPECT_EQ(FormatString("Invalid argument count: expected ", std::size_t{4}, "; received ", 3),
            "Invalid argument count: expected 4; received 3");
}

}  // namespace
}  // namespace corvane
