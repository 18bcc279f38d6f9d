/*
 * Runs the sqlite3 tool, decodes hex text and guards a directory against deletions for the
 * journal's tests. A block is set in the constructor and lifted by `release`, which the destructor
 * also calls, so the blocker has to go before its temporary directory is removed.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>

#include "tessaron_testing/process.hpp"

namespace tessaron_journal::testing {

std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const tessaron_testing::RunResult result = tessaron_testing::run({"sqlite3", "-batch", db.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << "sqlite3 failed on " << sql << ": " << result.err;
  return result.out;
}

std::string unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::string bytes;
  // An empty text gives no bytes; "4a6F" gives 0x4A (4 * 16 + 10) and 0x6F.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return bytes;
}

DeletionBlocker::DeletionBlocker(const std::filesystem::path& dir) : dir_(dir) {
  if (::geteuid() != 0) {
    blocked_ = ::chmod(dir.c_str(), 0555) == 0;
    by_chmod_ = true;
    return;
  }
  fd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
    // Added to the flags just read, so the directory's other flags survive. If either call is
    // refused, `blocked_` stays false.
    flags |= FS_IMMUTABLE_FL;
    blocked_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
}

void DeletionBlocker::release() {
  if (blocked_) {
    if (by_chmod_) {
      ::chmod(dir_.c_str(), 0755);
    } else {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
    }
    blocked_ = false;
  }
  // Resetting `fd_` and `blocked_` makes a second release do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tessaron_journal::testing
