// A real full disk: a child process mounts a small tmpfs in a mount
// namespace of its own and lets the writer fill it. Skipped where the system
// allows no such namespace.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/maybe_convert_error.hpp"
#include "tessaron_parcel/writer/parcel_writer.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "writer/writer_test_support.hpp"

namespace tessaron_parcel::writer {
namespace {

constexpr int kNoNamespace = 77;
constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kTmpfsSize = 256 * kKiB;

bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// A private mount namespace (inside a user namespace when not root) with a
// tmpfs of kTmpfsSize bytes at `mount_point`.
bool mount_small_tmpfs(const std::filesystem::path& mount_point) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return false;
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", fmt::format("{0} {0} 1", uid)) ||
        !write_text("/proc/self/gid_map", fmt::format("{0} {0} 1", gid))) {
      return false;
    }
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount("tmpfs", mount_point.c_str(), "tmpfs", 0, fmt::format("size={}", kTmpfsSize).c_str()) == 0;
}

// The child: fills the tmpfs and reports "<code> <committed> <prefix intact>"
// and the error's text on `out`.
[[noreturn]] void fill_tmpfs(const std::filesystem::path& mount_point, int out) {
  if (!mount_small_tmpfs(mount_point)) ::_exit(kNoNamespace);
  int status = 1;
  try {
    constexpr std::uint64_t kParcel = 64 * kKiB;
    constexpr std::uint64_t kSize = 16 * kParcel;  // sparse: four times what fits
    testing::allocate(mount_point, "a.bin", kSize);
    auto journal = std::make_shared<testing::MemoryJournal>();
    journal->track("a.bin", kSize);
    auto reporter = std::make_shared<testing::ReporterState>();
    Config config;
    config.min_shards = config.max_shards = 1;
    config.autoflush_threshold_bytes = kParcel;
    {
      ParcelWriter writer(config, std::make_unique<testing::RecordingReporter>(reporter),
                          absolute_path::AbsolutePath::with_path(mount_point), journal);
      const auto path = relative_path::make_shared_path("a.bin");
      // The writer may end before every parcel is handed over: sending then
      // fails, as it would for the reader.
      try {
        for (std::uint64_t offset = 0; offset < kSize; offset += kParcel) {
          writer.get_handle().write_parcel(
              testing::make_parcel(path, offset, testing::pattern("a", offset, kParcel)));
        }
        writer.stop();
      } catch (const tessaron_error::Error&) {
      }
      writer.join();
    }
    const auto fatal = reporter->fatal_error();
    const std::uint64_t committed = journal->committed("a.bin").value_or(0);
    const bool intact = testing::read_prefix(mount_point / "a.bin", committed) == testing::pattern("a", 0, committed);
    const std::string report =
        fatal ? fmt::format("{} {} {} {}", tessaron_error::code(tessaron_error::maybe_convert_error(*fatal)),
                            committed, intact ? 1 : 0, fatal->display())
              : fmt::format("0 {} {} no error", committed, intact ? 1 : 0);
    status = ::write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size()) ? 0 : 1;
  } catch (const std::exception& e) {
    const std::string report = std::string("exception: ") + e.what();
    (void)!::write(out, report.data(), report.size());
    status = 2;
  }
  ::_exit(status);
}

TEST(ParcelWriterTmpfsTest, AFullTmpfsEndsTheWriterAsDiskFullWithOnlyWrittenBytesCommitted) {
  tessaron_testing::TempDir dir;
  testing::ChildProcess child([&](int out) { fill_tmpfs(dir.path(), out); });
  const std::string report = child.read();
  const int status = child.wait();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no mount namespace for a small tmpfs here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << report;

  int code = 0, intact = 0;
  unsigned long long committed = 0;
  int consumed = 0;
  ASSERT_EQ(std::sscanf(report.c_str(), "%d %llu %d %n", &code, &committed, &intact, &consumed), 3) << report;
  EXPECT_EQ(code, 2080) << report;
  EXPECT_GT(committed, 0u);
  EXPECT_LE(committed, kTmpfsSize);
  EXPECT_EQ(intact, 1);
  EXPECT_EQ(report.substr(static_cast<std::size_t>(consumed)),
            "[tessaron_parcel::writer::file_cache:188] " + (dir.path() / "a.bin").string() +
                ": No space left on device (os error 28)");
}

}  // namespace
}  // namespace tessaron_parcel::writer
