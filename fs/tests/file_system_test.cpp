#include "fs/file_system.hpp"

#include <linux/magic.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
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

// What one call below a directory did, in a word: "ok", "none" (an empty
// status), "size N", an `Unlinked` name, or the failure ("ENOENT",
// "not found: <text>", "invalid").
template <class Fn>
std::string outcome_of(Fn&& fn) {
  try {
    return fn();
  } catch (const Error& e) {
    const auto* io = e.as<IoFailure>();
    if (io == nullptr) return "not an I/O failure: " + e.debug();
    if (const auto error = io->raw_os_error()) return *error == ENOENT ? "ENOENT" : "errno " + std::to_string(*error);
    if (io->kind() == IoFailure::Kind::NotFound) return "not found: " + e.display();
    if (io->kind() == IoFailure::Kind::InvalidInput) return "invalid";
    return e.display();
  }
}

std::string name_of(Unlinked unlinked) {
  switch (unlinked) {
    case Unlinked::Removed: return "removed";
    case Unlinked::Missing: return "missing";
    case Unlinked::Directory: return "directory";
    case Unlinked::BehindLink: return "behind link";
  }
  return "?";
}

// Below an owned directory ("owned"), the entry "d/f" is reached with no
// symbolic link followed, whichever of its places a link stands in. Outside
// it, "outside/f" and "outside/d/f" are what the links point at: no call
// ever changes them. Opening and creating remove a link in the way (and go
// on as though nothing was there); a status only looks; a removal never goes
// through a link.
TEST(SystemFileSystemTest, BelowADirectoryNoLinkIsFollowed) {
  const std::string kRemoved =
      "not found: a symbolic link stood in its way; the link was removed and nothing was reached through it";
  enum class Layout { Plain, FileLink, DirectoryLink, OwnedLink };
  enum class Op { OpenExisting, OpenCreate, CreateDirectories, Status, Unlink };
  const struct Case {
    Layout layout;
    Op op;
    std::string outcome;
    // Whether the link of the layout is still there afterwards.
    bool link_kept;
    // What owned/d/f holds afterwards, or none when nothing is there.
    std::optional<std::string> inside;
  } cases[] = {
      {Layout::Plain, Op::OpenExisting, "size 8", false, "inside!!"},
      {Layout::Plain, Op::OpenCreate, "size 0", false, ""},
      {Layout::Plain, Op::CreateDirectories, "ok", false, "inside!!"},
      {Layout::Plain, Op::Status, "size 8", false, "inside!!"},
      {Layout::Plain, Op::Unlink, "removed", false, std::nullopt},
      {Layout::FileLink, Op::OpenExisting, kRemoved, false, std::nullopt},
      {Layout::FileLink, Op::OpenCreate, "size 0", false, ""},
      {Layout::FileLink, Op::CreateDirectories, "ok", true, "outside!"},
      {Layout::FileLink, Op::Status, "none", true, "outside!"},
      {Layout::FileLink, Op::Unlink, "removed", false, std::nullopt},  // the link itself
      {Layout::DirectoryLink, Op::OpenExisting, kRemoved, false, std::nullopt},
      {Layout::DirectoryLink, Op::OpenCreate, kRemoved, false, std::nullopt},
      {Layout::DirectoryLink, Op::CreateDirectories, "ok", false, std::nullopt},
      {Layout::DirectoryLink, Op::Status, "none", true, "outside!"},
      {Layout::DirectoryLink, Op::Unlink, "behind link", true, "outside!"},
      {Layout::OwnedLink, Op::OpenExisting, kRemoved, false, std::nullopt},
      {Layout::OwnedLink, Op::OpenCreate, kRemoved, false, std::nullopt},
      {Layout::OwnedLink, Op::CreateDirectories, "ok", false, std::nullopt},
      {Layout::OwnedLink, Op::Status, "none", true, "outside!"},
      {Layout::OwnedLink, Op::Unlink, "behind link", true, "outside!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "layout " << static_cast<int>(c.layout) << ", op " << static_cast<int>(c.op));
    TempDir dir;
    const stdfs::path owned = dir / "owned";
    const stdfs::path outside = dir / "outside";
    stdfs::create_directories(outside / "d");
    write_file(outside / "f", "outside!");
    write_file(outside / "d" / "f", "outside!");
    stdfs::path link;
    switch (c.layout) {
      case Layout::Plain:
        stdfs::create_directories(owned / "d");
        write_file(owned / "d" / "f", "inside!!");
        break;
      case Layout::FileLink:
        stdfs::create_directories(owned / "d");
        stdfs::create_symlink(outside / "f", link = owned / "d" / "f");
        break;
      case Layout::DirectoryLink:
        stdfs::create_directories(owned);
        stdfs::create_symlink(outside / "d", link = owned / "d");
        break;
      case Layout::OwnedLink:
        stdfs::create_directory_symlink(outside, link = owned);
        break;
    }

    const std::string outcome = outcome_of([&]() -> std::string {
      switch (c.op) {
        case Op::OpenExisting:
          return "size " + std::to_string(fs().open_owned(owned, "d/f", OpenMode::WriteExisting)->size());
        case Op::OpenCreate:
          return "size " + std::to_string(fs().open_owned(owned, "d/f", OpenMode::CreateOrTruncate)->size());
        case Op::CreateDirectories:
          fs().create_directories_owned(owned, "d");
          EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(owned / "d")));
          EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(owned)));
          return "ok";
        case Op::Status: {
          const auto status = fs().status_no_follow(owned, "d/f");
          return status ? "size " + std::to_string(status->size) : "none";
        }
        case Op::Unlink:
          return name_of(fs().unlink_no_follow(owned, "d/f"));
      }
      return "?";
    });
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(read_file(outside / "f"), "outside!");
    EXPECT_EQ(read_file(outside / "d" / "f"), "outside!");
    if (!link.empty()) {
      EXPECT_EQ(stdfs::is_symlink(link), c.link_kept);
    }
    if (c.inside) {
      EXPECT_EQ(read_file(owned / "d" / "f"), *c.inside);
    } else {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(owned / "d" / "f")));
    }
  }
}

TEST(SystemFileSystemTest, BelowADirectoryTheWalkStaysBelowIt) {
  TempDir dir;
  stdfs::create_directories(dir / "owned" / "d");
  write_file(dir / "outside", "outside!");
  const auto open_existing = [&](const char* relative) {
    return fs().open_owned(dir / "owned", relative, OpenMode::WriteExisting)->path().string();
  };
  EXPECT_EQ(outcome_of([&] { return open_existing("../outside"); }), "invalid");
  EXPECT_EQ(outcome_of([&] { return name_of(fs().unlink_no_follow(dir / "owned", "d/../../outside")); }), "invalid");
  EXPECT_EQ(outcome_of([&] { return name_of(fs().unlink_no_follow(dir / "owned", dir / "outside")); }), "invalid");
  EXPECT_EQ(read_file(dir / "outside"), "outside!");

  // The other answers of a removal, and a missing file.
  EXPECT_EQ(name_of(fs().unlink_no_follow(dir / "owned", "d")), "directory");
  EXPECT_EQ(name_of(fs().unlink_no_follow(dir / "owned", "d/missing")), "missing");
  EXPECT_EQ(name_of(fs().unlink_no_follow(dir / "owned", "missing/f")), "missing");
  EXPECT_EQ(outcome_of([&] { return open_existing("d/missing"); }), "ENOENT");
  // Directories made on the way, the owned one too.
  fs().create_directories_owned(dir / "fresh", "a/b");
  EXPECT_TRUE(stdfs::is_directory(dir / "fresh" / "a" / "b"));
  fs().open_owned(dir / "fresh", "a/b/new", OpenMode::CreateNew)->close();
  EXPECT_TRUE(stdfs::is_regular_file(dir / "fresh" / "a" / "b" / "new"));
}

TEST(SystemFileSystemTest, TheFreeSpaceQueryIsTheDrivesAndServesAsADriveQuery) {
  TempDir dir;
  const sysinfo::DriveQuery& query = fs();
  const sysinfo::disk::Drive drive = query.get_drive(dir / "not" / "yet");
  ASSERT_TRUE(drive.disk_space.has_value());
  EXPECT_GT(drive.disk_space->total, 0u);
  EXPECT_EQ(drive.name, sysinfo::kUnknownDriveName);
}

TEST(FileSystemTypeTest, OnlyFileSystemsWhoseSyncStoresEveryFileAreTrustedWithIt) {
  struct Case {
    FileSystemType type;
    std::string_view name;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {EXT4_SUPER_MAGIC, "ext2/ext3/ext4", true},
      {XFS_SUPER_MAGIC, "xfs", true},
      {BTRFS_SUPER_MAGIC, "btrfs", true},
      {F2FS_SUPER_MAGIC, "f2fs", true},
      {TMPFS_MAGIC, "tmpfs", true},
      {RAMFS_MAGIC, "ramfs", true},
      // Its sync of the whole file system never reaches a daemon without a
      // handler for it, yet succeeds.
      {FUSE_SUPER_MAGIC, "fuse", false},
      {NFS_SUPER_MAGIC, "nfs", false},
      {SMB2_SUPER_MAGIC, "smb2", false},
      {CIFS_SUPER_MAGIC, "cifs", false},
      {V9FS_MAGIC, "9p", false},
      {OVERLAYFS_SUPER_MAGIC, "overlayfs", false},
      {ECRYPTFS_SUPER_MAGIC, "ecryptfs", false},
      {MSDOS_SUPER_MAGIC, "vfat/msdos", false},
      {EXFAT_SUPER_MAGIC, "exfat", false},
      {PROC_SUPER_MAGIC, "unknown", false},
      {0, "unknown", false},
      // A trusted magic in the high half of a wider word is another type.
      {(std::uint64_t{1} << 32) | EXT4_SUPER_MAGIC, "unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(sync_writes_back_every_file(c.type), c.trusted);
    EXPECT_EQ(file_system_type_name(c.type), c.name);
  }
}

TEST(SystemFileSystemTest, AFileSystemHandleHasTheTypeThatStatReports) {
  TempDir dir;
  std::vector<stdfs::path> places = {dir.path(), "/proc"};
  if (stdfs::is_directory("/dev/shm")) places.emplace_back("/dev/shm");
  for (const stdfs::path& place : places) {
    SCOPED_TRACE(place.string());
    // coreutils' stat prints statfs's f_type in hexadecimal.
    std::string expected = tessaron_testing::output_of({"stat", "-f", "-c", "%t", place.string()});
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    const auto handle = fs().open_file_system(place);
    EXPECT_EQ(fmt::format("{:x}", handle->type()), expected);
    EXPECT_EQ(handle->sync_writes_back_every_file(), sync_writes_back_every_file(handle->type()));
  }
  EXPECT_FALSE(fs().open_file_system("/proc")->sync_writes_back_every_file());
  EXPECT_EQ(os_error_of([&] { fs().open_file_system(dir / "missing"); }), ENOENT);
}

}  // namespace
}  // namespace tessaron_fs
