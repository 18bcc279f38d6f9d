#include "sysinfo/sysinfo.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;

using tessaron_testing::TempDir;

// The figures of coreutils `stat -f`: fundamental block size, total blocks,
// blocks available to unprivileged users, free blocks.
struct StatFs {
  std::uint64_t block_size = 0, blocks = 0, available = 0, free = 0;
};

StatFs stat_f(const fs::path& path) {
  const std::string text =
      tessaron_testing::output_of({"stat", "-f", "-c", "%S %b %a %f", path.string()}, {}, std::chrono::seconds(20));
  StatFs out;
  unsigned long long s = 0, b = 0, a = 0, f = 0;
  if (std::sscanf(text.c_str(), "%llu %llu %llu %llu", &s, &b, &a, &f) == 4) out = {s, b, a, f};
  return out;
}

// Free space moves with whatever else runs on the machine; a real answer is
// within a few hundred MiB of what `stat -f` saw a moment earlier.
constexpr std::uint64_t kDrift = 512ull << 20;

void expect_near(std::uint64_t actual, std::uint64_t expected, const char* what) {
  const std::uint64_t diff = actual > expected ? actual - expected : expected - actual;
  EXPECT_LE(diff, kDrift) << what << ": " << actual << " vs " << expected;
}

TEST(GetDriveTest, SizesComeFromTheFileSystemOfThePath) {
  TempDir dir;
  const StatFs expected = stat_f(dir.path());
  ASSERT_GT(expected.block_size, 0u) << "stat -f gave nothing";
  const fs::path paths[] = {dir.path(), dir.path() / "not" / "there" / "yet"};
  for (const fs::path& path : paths) {
    const disk::Drive drive = get_drive(path);
    EXPECT_EQ(drive.name, "unknown");
    EXPECT_FALSE(drive.volume.has_value());
    ASSERT_TRUE(drive.disk_space.has_value()) << path;
    EXPECT_EQ(drive.disk_space->total, expected.blocks * expected.block_size) << path;
    expect_near(drive.disk_space->available, expected.available * expected.block_size, "available");
    expect_near(drive.disk_space->free, expected.free * expected.block_size, "free");
    EXPECT_LE(drive.disk_space->available, drive.disk_space->free);
    EXPECT_LE(drive.disk_space->free, drive.disk_space->total);
  }
}

TEST(GetDriveTest, AnswerFollowsTheFileSystemOfThePath) {
  TempDir dir;
  const fs::path file = dir.path() / "file";
  tessaron_testing::write_file(file, "");
  EXPECT_EQ(get_drive(file).disk_space->total, get_drive(dir.path()).disk_space->total);
  // Below a file: still the file's drive.
  EXPECT_EQ(get_drive(file / "below").disk_space->total, get_drive(dir.path()).disk_space->total);
  // /proc is a different file system (zero-sized): the answer follows the path.
  const StatFs proc = stat_f("/proc");
  EXPECT_EQ(get_drive("/proc").disk_space->total, proc.blocks * proc.block_size);
  EXPECT_NE(get_drive("/proc").disk_space->total, get_drive(dir.path()).disk_space->total);
}

TEST(GetDriveTest, QueryFailuresAreTheOperatingSystemsErrors) {
  // A relative path with no existing ancestor cannot be placed on any drive.
  try {
    get_drive("tessaron-no-such-dir/below");
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<tessaron_error::IoFailure>(), nullptr) << e.debug();
    EXPECT_EQ(e.as<tessaron_error::IoFailure>()->raw_os_error(), ENOENT);
  }
  if (::geteuid() != 0) {
    TempDir dir;
    fs::create_directory(dir.path() / "closed");
    fs::permissions(dir.path() / "closed", fs::perms::none);
    try {
      get_drive(dir.path() / "closed" / "x");
      ADD_FAILURE() << "no failure";
    } catch (const tessaron_error::Error& e) {
      EXPECT_EQ(e.as<tessaron_error::IoFailure>()->raw_os_error(), EACCES) << e.debug();
    }
  }
}

TEST(DiskDebugTest, DebugForms) {
  disk::Drive drive;
  drive.name = "unknown";
  EXPECT_EQ(disk::debug(drive), "Drive { volume: None, disk_space: None, name: \"unknown\" }");
  drive.disk_space = disk::DiskSpace(1, 2, 3);
  drive.volume = disk::Volume{"Games \"A\"", "ext4", 255};
  EXPECT_EQ(disk::debug(drive),
            "Drive { volume: Some(Volume { human_readable_name: \"Games \\\"A\\\"\", file_system_type: \"ext4\", "
            "max_file_name_length: 255 }), disk_space: Some(DiskSpace { total: 1, available: 2, free: 3 }), "
            "name: \"unknown\" }");
}

}  // namespace
}  // namespace sysinfo
