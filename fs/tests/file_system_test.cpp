#include "fs/file_system.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_fs {
namespace {

namespace stdfs = std::filesystem;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_testing::read_file;
using tessaron_testing::TempDir;
using tessaron_testing::write_file;

const FileSystem& fs() { return system_file_system(); }

// The errno value a call fails with, or 0.
template <class Fn>
int os_error_of(Fn&& fn) {
  try {
    fn();
  } catch (const Error& e) {
    const auto* io = e.as<IoFailure>();
    EXPECT_NE(io, nullptr) << e.debug();
    // The seam never names the path: its callers annotate with their labels.
    EXPECT_EQ(e.display().find(stdfs::temp_directory_path().string()), std::string::npos) << e.display();
    return io && io->raw_os_error() ? *io->raw_os_error() : -1;
  }
  return 0;
}

TEST(SystemFileSystemTest, OpenModes) {
  TempDir dir;
  const stdfs::path existing = dir / "existing";
  write_file(existing, "abcdef");

  // Opening for writing an existing file neither creates, truncates nor extends.
  EXPECT_EQ(os_error_of([&] { fs().open(dir / "missing", OpenMode::WriteExisting); }), ENOENT);
  EXPECT_FALSE(stdfs::exists(dir / "missing"));
  {
    const auto file = fs().open(existing, OpenMode::WriteExisting);
    EXPECT_EQ(file->size(), 6u);
    EXPECT_EQ(file->path(), existing);
  }
  EXPECT_EQ(read_file(existing), "abcdef");

  EXPECT_EQ(os_error_of([&] { fs().open(existing, OpenMode::CreateNew); }), EEXIST);
  EXPECT_EQ(read_file(existing), "abcdef");

  const mode_t old_umask = ::umask(027);
  fs().open(dir / "new", OpenMode::CreateNew)->close();
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  fs().open(existing, OpenMode::CreateOrTruncate)->close();
  EXPECT_EQ(read_file(existing), "");
}

TEST(SystemFileSystemTest, PositionedWritesLengthsAndSyncs) {
  TempDir dir;
  const stdfs::path path = dir / "f";
  write_file(path, "abcdef");
  const auto file = fs().open(path, OpenMode::WriteExisting);
  file->write_at(4, "XY");
  file->write_at(0, "1");  // positions do not depend on earlier writes
  file->sync_data();
  EXPECT_EQ(read_file(path), "1bcdXY");

  file->write_at(8, "Z");  // past the end: the gap reads zeros
  EXPECT_EQ(file->size(), 9u);
  EXPECT_EQ(read_file(path), std::string("1bcdXY\0\0Z", 9));

  file->set_len(3);
  EXPECT_EQ(file->size(), 3u);
  file->set_len(5);
  file->set_permissions(0600);
  file->sync();
  file->close();
  EXPECT_EQ(read_file(path), std::string("1bc\0\0", 5));
  EXPECT_EQ(stdfs::status(path).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
}

TEST(SystemFileSystemTest, NamesAndDirectories) {
  TempDir dir;
  EXPECT_EQ(fs().status(dir / "missing"), std::nullopt);
  write_file(dir / "a", "12345");
  const std::optional<FileStatus> a = fs().status(dir / "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->size, 5u);
  EXPECT_TRUE(a->is_regular());
  EXPECT_TRUE(fs().status(dir.path())->is_directory());
  // Only "nothing there" is an answer; other failures are failures.
  EXPECT_EQ(os_error_of([&] { fs().status(dir / "a" / "below"); }), ENOTDIR);

  // A link at the target is replaced, not followed.
  write_file(dir / "real", "real");
  stdfs::create_symlink(dir / "real", dir / "link");
  fs().rename(dir / "a", dir / "link");
  EXPECT_FALSE(stdfs::is_symlink(dir / "link"));
  EXPECT_EQ(read_file(dir / "link"), "12345");
  EXPECT_EQ(read_file(dir / "real"), "real");
  EXPECT_EQ(os_error_of([&] { fs().rename(dir / "a", dir / "b"); }), ENOENT);

  fs().unlink(dir / "link");
  EXPECT_FALSE(stdfs::exists(dir / "link"));
  EXPECT_EQ(os_error_of([&] { fs().unlink(dir / "link"); }), ENOENT);

  fs().create_directories(dir / "x" / "y" / "z");
  fs().create_directories(dir / "x" / "y");  // existing: no failure
  EXPECT_TRUE(stdfs::is_directory(dir / "x" / "y" / "z"));
  EXPECT_NE(os_error_of([&] { fs().create_directories(dir / "real" / "sub"); }), 0);

  fs().sync_directory(dir / "x");
  EXPECT_EQ(os_error_of([&] { fs().sync_directory(dir / "missing"); }), ENOENT);
}

TEST(SystemFileSystemTest, TheFreeSpaceQueryIsTheDrivesAndServesAsADriveQuery) {
  TempDir dir;
  const sysinfo::DriveQuery& query = fs();
  const sysinfo::disk::Drive drive = query.get_drive(dir / "not" / "yet");
  ASSERT_TRUE(drive.disk_space.has_value());
  EXPECT_GT(drive.disk_space->total, 0u);
  EXPECT_EQ(drive.name, sysinfo::kUnknownDriveName);
}

}  // namespace
}  // namespace tessaron_fs
