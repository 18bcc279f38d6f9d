/*
 * Checks how failures carry and show what went wrong: `IoFailure` built from an errno value, from
 * a kind with a text or from a `std::system_error`, and `Error` as the handle around a failure.
 * Texts are compared whole, so wording and layout are part of the contract. The link from an error
 * to its cause is checked by the address of the failure object, which a rebuilt look-alike would
 * not pass.
 */
#include "tessaron_error/failure.hpp"

#include <cerrno>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessaron_error {
namespace {

TEST(IoFailureTest, OsFailureTexts) {
  struct Case {
    int os_error;
    IoFailure::Kind kind;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {ENOENT, IoFailure::Kind::NotFound, "No such file or directory (os error 2)",
       R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })"},
      {EACCES, IoFailure::Kind::PermissionDenied, "Permission denied (os error 13)",
       R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })"},
      {EPERM, IoFailure::Kind::PermissionDenied, "Operation not permitted (os error 1)",
       R"(Os { code: 1, kind: PermissionDenied, message: "Operation not permitted" })"},
      {ENOSPC, IoFailure::Kind::Other, "No space left on device (os error 28)",
       R"(Os { code: 28, kind: Other, message: "No space left on device" })"},
      {EAGAIN, IoFailure::Kind::WouldBlock, "Resource temporarily unavailable (os error 11)",
       R"(Os { code: 11, kind: WouldBlock, message: "Resource temporarily unavailable" })"},
  };
  for (const Case& c : cases) {
    const IoFailure f(c.os_error);
    EXPECT_EQ(f.kind(), c.kind);
    EXPECT_EQ(f.raw_os_error(), c.os_error);
    EXPECT_EQ(f.display(), c.display);
    EXPECT_EQ(f.debug(), c.debug);
    EXPECT_EQ(f.cause(), nullptr);
  }
}

TEST(IoFailureTest, CustomFailure) {
  const IoFailure plain(IoFailure::Kind::UnexpectedEof, "short read");
  EXPECT_EQ(plain.raw_os_error(), std::nullopt);
  EXPECT_EQ(plain.display(), "short read");
  EXPECT_EQ(plain.debug(), R"(Custom { kind: UnexpectedEof, error: "short read" })");
  EXPECT_EQ(plain.cause(), nullptr);

  const IoFailure wrapping(IoFailure::Kind::Other, "wrapped", io_error(ENOENT));
  ASSERT_NE(wrapping.cause(), nullptr);
  EXPECT_EQ(wrapping.cause()->display(), "No such file or directory (os error 2)");
}

TEST(IoFailureTest, FromSystemError) {
  // The category decides whether the number may be kept: EAGAIN under `generic_category` is an
  // errno value and survives as the raw code.
  const Error os = io_error(std::system_error(EAGAIN, std::generic_category(), "thread"));
  ASSERT_NE(os.as<IoFailure>(), nullptr);
  EXPECT_EQ(os.as<IoFailure>()->raw_os_error(), EAGAIN);

  // A future error's number belongs to another category, so passing it on as an errno would name
  // an unrelated OS failure; it becomes `Other` with no raw code.
  const Error other = io_error(std::system_error(std::make_error_code(std::future_errc::no_state)));
  ASSERT_NE(other.as<IoFailure>(), nullptr);
  EXPECT_EQ(other.as<IoFailure>()->raw_os_error(), std::nullopt);
  EXPECT_EQ(other.as<IoFailure>()->kind(), IoFailure::Kind::Other);
}

TEST(ErrorTest, ForeignFailureAndChain) {
  const Error inner = io_error(ENOENT);
  const Error e(ForeignFailure("example::ForeignError", "database is locked", "Locked { code: 5 }", inner));
  EXPECT_EQ(e.display(), "database is locked");
  EXPECT_EQ(e.failure().debug(), "Locked { code: 5 }");
  EXPECT_EQ(e.failure().name(), "example::ForeignError");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(&e.cause()->failure(), &inner.failure());
  // `as` looks at the outermost failure alone: `inner` is an `IoFailure`, yet it is reached
  // through `cause()`, not from here.
  EXPECT_EQ(e.as<IoFailure>(), nullptr);
  EXPECT_NE(e.as<ForeignFailure>(), nullptr);
}

TEST(ErrorTest, CopiesCrossThreads) {
  set_backtrace_capture(true);
  const Error e = io_error(ENOENT);
  set_backtrace_capture(false);
  std::vector<std::thread> readers;
  // Sized before the threads start and written one slot per thread, so no lock is needed and no
  // reallocation moves a string under a writer.
  std::vector<std::string> texts(4);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    readers.emplace_back([copy = e, &texts, i] { texts[i] = std::string(copy.what()) + copy.debug(); });
  }
  // The joins order the writes before the reads below.
  for (std::thread& t : readers) t.join();
  for (const std::string& text : texts) EXPECT_EQ(text, texts[0]);
  EXPECT_EQ(texts[0], std::string(e.what()) + e.debug());
}

}  // namespace
}  // namespace tessaron_error
