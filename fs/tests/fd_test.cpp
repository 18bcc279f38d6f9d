#include "fs/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_fs {
namespace {

using tessaron_error::Error;
using tessaron_error::IoFailure;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }
bool closes_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(FdTest, EveryDescriptorClosesOnExecEvenWhenNotAsked) {
  tessaron_testing::TempDir dir;
  tessaron_testing::write_file(dir / "f", "x");
  const Fd file = Fd::open(dir / "f", O_RDONLY);  // no O_CLOEXEC given
  ASSERT_TRUE(file.valid());
  EXPECT_TRUE(closes_on_exec(file.get()));
  auto [read_end, write_end] = Fd::pipe();
  EXPECT_TRUE(closes_on_exec(read_end.get()));
  EXPECT_TRUE(closes_on_exec(write_end.get()));
}

TEST(FdTest, ClosesExactlyOnceWhoeverEndsIt) {
  int raw;
  {
    Fd fd = Fd::pipe().first;
    raw = fd.get();
    Fd moved(std::move(fd));
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.close(), 0) << "a moved-from Fd holds nothing";
    EXPECT_TRUE(is_open(raw)) << "the move closed the descriptor";
  }
  EXPECT_FALSE(is_open(raw)) << "the destructor left the descriptor open";

  // Assigning over an Fd closes what it held.
  auto [a, b] = Fd::pipe();
  const int held = a.get();
  a = std::move(b);
  EXPECT_FALSE(is_open(held));
  EXPECT_TRUE(a.valid());

  // close() reports, then the destructor has nothing left to close.
  const int kept = a.get();
  EXPECT_EQ(a.close(), 0);
  EXPECT_FALSE(a.valid());
  EXPECT_FALSE(is_open(kept));

  // release() hands the number over without closing it.
  Fd released = Fd::pipe().first;
  const int number = released.release();
  EXPECT_TRUE(is_open(number));
  ::close(number);
}

TEST(FdTest, CloseReportsTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  Fd stale(fds[1]);  // already closed: close(2) gives EBADF
  EXPECT_EQ(stale.close(), EBADF);
  EXPECT_EQ(stale.close(), 0);
  ::close(fds[0]);
}

TEST(FdTest, OpenFailureIsThePlainOsError) {
  tessaron_testing::TempDir dir;
  try {
    Fd::open(dir / "missing", O_RDONLY);
    ADD_FAILURE() << "no failure";
  } catch (const Error& e) {
    ASSERT_NE(e.as<IoFailure>(), nullptr) << e.debug();
    EXPECT_EQ(e.as<IoFailure>()->raw_os_error(), ENOENT);
    EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  }
}

TEST(FdTest, RetryOnEintrRepeatsOnlyInterruptedCalls) {
  int calls = 0;
  const int rc = retry_on_eintr([&] {
    ++calls;
    if (calls < 3) {
      errno = EINTR;
      return -1;
    }
    return 7;
  });
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(calls, 3);

  calls = 0;
  EXPECT_EQ(retry_on_eintr([&] {
              ++calls;
              errno = EIO;
              return -1;
            }),
            -1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace tessaron_fs
