/*
 * Checks the helpers that add an operation label and a path to an error. `with_path` runs a
 * callable, hands its result through untouched and, when an `Error` is thrown, rethrows it wrapped
 * in a `TextContext` whose cause is the original. `annotate` does the same wrapping on an error
 * already in hand, and `throw_io_with_path` starts from an errno value. Most tests catch the
 * thrown error with `failure_of` and then inspect its text and its chain of causes.
 */
#include "tessaron_error/result_ext.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"

namespace tessaron_error {
namespace {

using testing::failure_of;

constexpr const char* kLabel = "tessaron::util::json_utils:27";
constexpr const char* kNotFound = "No such file or directory (os error 2)";

TEST(WithPathTest, FailureReadsOpPathCauseAndKeepsTheCause) {
  set_backtrace_capture(false);
  const Error io = io_error(ENOENT);
  const Error e = failure_of([&] {
    // The explicit `int` return type is needed because a lambda that only throws would deduce
    // `void`; this covers a throw on the value-returning path.
    with_path(kLabel, "/data/app/application_info.json", [&]() -> int { throw io; });
  });
  const std::string context = std::string("[") + kLabel + "] /data/app/application_info.json: " + kNotFound;
  EXPECT_EQ(e.display(), context);
  EXPECT_EQ(e.failure().name(), "tessaron_error::result_ext::TextContext");
  ASSERT_NE(e.as<TextContext>(), nullptr);
  EXPECT_EQ(e.as<TextContext>()->context(), context);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(&e.cause()->failure(), &io.failure());  // the very failure, not a copy of its text
  EXPECT_EQ(e.failure().debug(), io.debug() + "\n\n" + context);
  // Annotating gives no specific code, even over ENOENT.
  EXPECT_EQ(code(e), 9001);
}

TEST(WithPathTest, RealFileFailureThroughErrno) {
  // The parent directory is missing too, so the open fails with ENOENT.
  const std::filesystem::path missing =
      std::filesystem::temp_directory_path() / "tessaron-with-path-missing-dir" / "application_info.json";
  const Error e = failure_of([&] {
    with_path(kLabel, missing, [&] {
      const int fd = ::open(missing.c_str(), O_RDONLY | O_CLOEXEC);
      // The errno value has to be picked up right after the failed call, before another call can
      // overwrite it.
      if (fd < 0) throw last_os_error();
      ::close(fd);
    });
  });
  EXPECT_EQ(e.display(), std::string("[") + kLabel + "] " + missing.native() + ": " + kNotFound);
  ASSERT_NE(e.cause(), nullptr);
  ASSERT_NE(e.cause()->as<IoFailure>(), nullptr);
  EXPECT_EQ(e.cause()->as<IoFailure>()->kind(), IoFailure::Kind::NotFound);

  const Error direct = failure_of([&] { throw_io_with_path(EACCES, "op:1", "/x"); });
  EXPECT_EQ(direct.display(), "[op:1] /x: Permission denied (os error 13)");
}

TEST(WithPathTest, SuccessPassesThroughUnchanged) {
  EXPECT_EQ(with_path(kLabel, "/x", [] { return 42; }), 42);

  int target = 0;
  // A result returned by value would not bind to `int&`, so this pins that references stay
  // references.
  int& same = with_path(kLabel, "/x", [&]() -> int& { return target; });
  EXPECT_EQ(&same, &target);

  // A `unique_ptr` cannot be copied, so the result has to be moved or constructed in place.
  auto owned = with_path(kLabel, "/x", [] { return std::make_unique<int>(7); });
  EXPECT_EQ(*owned, 7);

  bool ran = false;
  with_path(kLabel, "/x", [&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST(WithPathTest, CrashesAreNotAnnotated) {
  // A `std::logic_error` is not an `Error`: it marks a bug and keeps its own type on the way out.
  EXPECT_THROW(with_path(kLabel, "/x", [] { throw std::logic_error("bug"); }), std::logic_error);
}

TEST(WithPathTest, AnnotationsNest) {
  const Error inner = annotate(io_error(EXDEV), "tessaron::patch::patcher:343", "/a/from");
  const Error outer = annotate(inner, "tessaron::patch::patcher:344", "/a/to");
  EXPECT_EQ(outer.display(),
            "[tessaron::patch::patcher:344] /a/to: [tessaron::patch::patcher:343] /a/from: "
            "Invalid cross-device link (os error 18)");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(&outer.cause()->failure(), &inner.failure());
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_NE(outer.cause()->cause()->as<IoFailure>(), nullptr);
}

TEST(WithPathTest, InvalidUtf8InThePathShowsAsReplacement) {
  // The literal is split because `\xffb` would be read as one hex escape. The byte 0xff never
  // occurs in valid UTF-8 and is shown as U+FFFD, the bytes ef bf bd.
  const Error e = annotate(io_error(ENOENT), "op:1", std::filesystem::path("/a\xff" "b"));
  EXPECT_EQ(e.display(), std::string("[op:1] /a\xef\xbf\xbd" "b: ") + kNotFound);
}

TEST(WithPathTest, ReportsTheBacktraceOfItsCause) {
  set_backtrace_capture(true);
  const Error io = io_error(ENOENT);
  const Error e = annotate(io, "op:1", "/x");
  set_backtrace_capture(false);
  // Checked first, since two empty backtraces would also compare equal below.
  ASSERT_FALSE(io.backtrace().empty());
  EXPECT_EQ(e.backtrace(), io.backtrace());
  EXPECT_EQ(e.failure().debug(), io.debug() + "\n\n[op:1] /x: " + kNotFound);
}

}  // namespace
}  // namespace tessaron_error
