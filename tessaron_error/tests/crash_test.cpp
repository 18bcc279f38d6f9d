/*
 * Checks how crashes are turned into text and how the process-wide hook receives them. Payloads
 * are made by really throwing a value and keeping its exception_ptr, then passed to
 * panic_err_to_string, describe_crash or report_crash. The hook tests install lambdas that append
 * to a local vector, so its contents show which hooks ran and in what order.
 */
#include "tessaron_error/crash.hpp"

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessaron_error {
namespace {

// Takes the process-wide hook for the length of a test and puts it back.
class CrashHookTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = take_crash_hook(); }
  // The test hooks capture locals by reference, which are gone once the test body returns; putting
  // the saved hook back here drops them before another crash can be reported.
  void TearDown() override { set_crash_hook(saved_); }

 private:
  CrashHook saved_;
};

// Taking T by value makes a string literal decay, so thrown("boom") carries a const char* rather
// than an array.
template <class T>
std::exception_ptr thrown(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(PanicErrToStringTest, TextPayloadsGiveTheirTextAnythingElseDoesNot) {
  struct Case {
    const char* what;
    std::exception_ptr payload;
    std::string text;
  };
  // Empty text is still text and stays "", while a null C string counts as having none and gives
  // the placeholder.
  const std::vector<Case> cases = {
      {"panic", thrown(Panic("boom")), "boom"},
      {"string literal", thrown("boom"), "boom"},
      {"owned string", thrown(std::string("boom")), "boom"},
      {"std::exception", thrown(std::runtime_error("boom")), "boom"},
      {"empty text", thrown(std::string()), ""},
      {"number", thrown(42), "<unknown_panic_value>"},
      {"null C string", thrown(static_cast<const char*>(nullptr)), "<unknown_panic_value>"},
      {"no payload", nullptr, "<unknown_panic_value>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(panic_err_to_string(c.payload), c.text) << c.what;
  }
}

TEST(CrashInfoTest, DescriptionNamesMessageAndPlace) {
  std::exception_ptr crash;
  std::uint32_t line = 0;
  try {
    // The + 1 names the line of the panic call, so the two statements must stay on adjacent lines.
    line = __LINE__ + 1;
    panic("boom");
  } catch (...) {
    crash = std::current_exception();
  }
  const CrashInfo info = describe_crash(crash);
  ASSERT_TRUE(info.message.has_value());
  EXPECT_EQ(*info.message, "boom");
  EXPECT_EQ(info.line, line);
  EXPECT_NE(info.file.find("crash_test.cpp"), std::string::npos);
  EXPECT_EQ(info.description(), "panicked at 'boom', " + info.file + ":" + std::to_string(line) + ":" +
                                    std::to_string(info.column));

  const CrashInfo opaque = describe_crash(thrown(42));
  EXPECT_FALSE(opaque.message.has_value());
  // With no recorded place, the file shows as <unknown> and line and column as 0; the quoted
  // message part drops out entirely.
  EXPECT_EQ(opaque.description(), "panicked at <unknown>:0:0");

  // A lost payload is described, not rethrown (which would fault).
  const CrashInfo lost = describe_crash(nullptr);
  EXPECT_FALSE(lost.message.has_value());
  EXPECT_EQ(lost.description(), "panicked at <unknown>:0:0");
}

TEST_F(CrashHookTest, ReportRunsTheInstalledHookOnce) {
  std::vector<std::string> seen;
  set_crash_hook([&](const CrashInfo& info) { seen.push_back(info.message.value_or("?")); });
  report_crash(thrown(std::runtime_error("one")));
  EXPECT_EQ(seen, std::vector<std::string>{"one"});

  set_crash_hook([&](const CrashInfo&) { seen.push_back("replaced"); });
  report_crash(thrown(1));
  // A second "one" here would mean that setting a hook had chained to the old one instead of
  // replacing it.
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "replaced"}));

  report_crash(nullptr);  // a lost payload still reaches the hook
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "replaced", "replaced"}));

  set_crash_hook(nullptr);
  report_crash(thrown(1));  // no hook: nothing happens
  // The count stays at the three earlier entries, which shows that the cleared hook was not
  // called.
  EXPECT_EQ(seen.size(), 3u);
}

TEST_F(CrashHookTest, WrappingPutsTheNewHookInFront) {
  std::vector<std::string> order;
  set_crash_hook([&](const CrashInfo&) { order.push_back("log"); });
  wrap_crash_hook([&](CrashHook inner) -> CrashHook {
    // inner is captured by value because the wrapper's parameter is gone by the time the hook
    // runs; order outlives the hook and can be a reference.
    return [&order, inner](const CrashInfo& info) {
      order.push_back("report");
      if (inner) inner(info);
    };
  });
  report_crash(thrown(1));
  EXPECT_EQ(order, (std::vector<std::string>{"report", "log"}));

  // A wrapper that fails leaves the hook as it was.
  EXPECT_THROW(wrap_crash_hook([](CrashHook) -> CrashHook { throw std::runtime_error("no"); }),
               std::runtime_error);
  // Start from an empty list so that the check sees only what the surviving hook pair adds.
  order.clear();
  report_crash(thrown(1));
  EXPECT_EQ(order, (std::vector<std::string>{"report", "log"}));

  const CrashHook taken = take_crash_hook();
  EXPECT_TRUE(static_cast<bool>(taken));
  order.clear();
  report_crash(thrown(1));
  // Taking the hook also uninstalls it: taken still holds a callable, yet the report reaches
  // nobody.
  EXPECT_TRUE(order.empty());
}

TEST_F(CrashHookTest, AThrowingHookDoesNotEscape) {
  set_crash_hook([](const CrashInfo&) { throw std::runtime_error("hook failed"); });
  report_crash(thrown(1));  // must return normally
  SUCCEED();
}

}  // namespace
}  // namespace tessaron_error
