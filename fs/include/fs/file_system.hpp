// The file-system seam: the calls whose failures decide whether data survives
// (open, positioned write, fdatasync/fsync, set length, rename, unlink,
// directory creation and sync, the free-space query), behind one interface
// with the system's implementation here and a fault-injecting one for tests
// (tessaron_testing/fault_injecting_file_system.hpp).
//
// It holds only the calls the engine makes on its state files and on the
// files a patch writes; reading, walking and removing whole trees stay with
// their callers. Paths given whole are resolved by the system, links and all;
// the `*_owned` and `*_no_follow` calls reach an entry below a directory with
// no symbolic link followed (see below).
//
// Failures: every call throws tessaron_error::Error holding the OS's
// `IoFailure` with its errno value and without the path, so that
// `maybe_convert_error` and error kinds see the OS error, and each caller
// names the file with its own label (`tessaron_error::with_path`, the one way
// an engine failure names its path) or passes the error on plain where that is
// the rule (setting a length while allocating, for one).
//
// The namespace is `tessaron_fs` rather than the component's plain name: a
// namespace `fs` would clash with the `namespace fs = std::filesystem;` alias
// that so much code declares.
//
// Thread rule: a `FileSystem` may be used from any number of threads at once.
// A `File` belongs to one thread at a time and must not outlive the
// `FileSystem` that opened it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "sysinfo/sysinfo.hpp"

namespace tessaron_fs {

// How `FileSystem::open` opens a file; always for writing only, and always
// close-on-exec.
enum class OpenMode : std::uint8_t {
  // The file must exist; opening neither creates, truncates nor extends it
  // (ENOENT when it is missing). The parcel writer and the resizing of
  // allocated files use this.
  WriteExisting,
  // A new file, 0666 less the umask; EEXIST when the path exists (a temporary
  // file that must not be anybody else's).
  CreateNew,
  // Created (0666 less the umask) when missing, truncated to 0 otherwise.
  CreateOrTruncate,
};

// What `stat` tells of a path.
struct FileStatus {
  std::uint64_t size = 0;
  mode_t mode = 0;  // st_mode: type and permission bits

  bool is_directory() const noexcept;
  bool is_regular() const noexcept;
};

// One open file. Closing happens once: through `close`, which reports the
// close's error, or through the destructor, which drops it.
class File {
 public:
  virtual ~File() = default;

  // The path the file was opened under.
  virtual const std::filesystem::path& path() const noexcept = 0;

  // Writes all `size` bytes at `offset`, without moving any file cursor:
  // short writes are continued and EINTR is retried. Writing past the end
  // extends the file; a caller that must not extend (the parcel writer)
  // checks against `size()`.
  // Throws the OS's failure (ENOSPC, EDQUOT, EIO, ...). Bytes before the
  // failing part may have been written.
  virtual void write_at(std::uint64_t offset, const void* data, std::size_t size) = 0;
  void write_at(std::uint64_t offset, std::string_view bytes) {
    write_at(offset, bytes.data(), bytes.size());
  }

  // fdatasync: the data and what is needed to read it back reach the disk.
  virtual void sync_data() = 0;
  // fsync: data and every attribute reach the disk.
  virtual void sync() = 0;

  // Sets the file's length (ftruncate): a longer file reads zeros in the
  // new part and may stay sparse.
  virtual void set_len(std::uint64_t size) = 0;
  // The file's current length (fstat).
  virtual std::uint64_t size() = 0;
  // Sets the permission bits (fchmod, the low 12 bits of `mode`).
  virtual void set_permissions(mode_t mode) = 0;

  // Closes now. Throws the close's failure (a network file system may
  // report a failed write only here); the file is closed either way. Every
  // other call after `close` is a fault of the caller.
  virtual void close() = 0;
};

// What `FileSystem::unlink_no_follow` did.
enum class Unlinked : std::uint8_t {
  Removed,
  // Nothing there (or a file stands where a directory on the way must be).
  Missing,
  // A directory stands there; it is left in place.
  Directory,
  // The path passes through a symbolic link (in place of the starting
  // directory or of a directory on the way): nothing is removed.
  BehindLink,
};

// The type of a file system: statfs's f_type, a magic number of
// <linux/magic.h> (0xef53 for ext2, ext3 and ext4; 0x65735546 for FUSE).
using FileSystemType = std::uint64_t;

// Whether one sync of a whole file system of `type` (syncfs) makes every
// file's data durable as each file's own fdatasync would: true only for the
// local file systems known to write back and commit everything on it (ext2,
// ext3 and ext4, XFS, Btrfs, F2FS) and for those that keep files in memory
// alone (tmpfs, ramfs), where there is nothing to write back. Everything
// else answers false: FUSE hands a sync of the file system to its daemon
// only when the daemon handles one, and otherwise reports success without
// the daemon being asked to store anything, while it always hands an
// fdatasync on; a network file system, an overlay or a stacked one may stop
// short of where the bytes are stored; and a type this list does not know
// is not trusted.
bool sync_writes_back_every_file(FileSystemType type) noexcept;
// A short name of `type` for log lines ("ext2/ext3/ext4", "fuse", "nfs"),
// "unknown" for a type not named here.
std::string_view file_system_type_name(FileSystemType type) noexcept;

// A whole file system, held through one of its directories from the moment
// it was opened (FileSystem::open_file_system).
class FileSystemHandle {
 public:
  virtual ~FileSystemHandle() = default;

  // The file system's type, taken when the handle was opened.
  virtual FileSystemType type() const noexcept = 0;
  // Whether `sync` stands in for an fdatasync of every file on it
  // (`sync_writes_back_every_file` of `type`).
  bool sync_writes_back_every_file() const noexcept { return tessaron_fs::sync_writes_back_every_file(type()); }

  // syncfs: every dirty page of the file system is written back and its
  // journal committed. 0 when that was done and no write-back anywhere on the
  // file system failed since the handle was opened or since its last `sync`
  // (each failure is reported once); otherwise an errno value. ENOTSUP where
  // the system cannot tell: before Linux 5.8 syncfs reports no write-back
  // failure, and is not made.
  virtual int sync() noexcept = 0;
};

// Also the free-space query: `get_drive` (sysinfo::DriveQuery) answers for the
// drive that holds a path, so code that takes a `sysinfo::DriveQuery` can be
// given a `FileSystem`.
class FileSystem : public sysinfo::DriveQuery {
 public:
  // Opens `path` as `mode` says.
  virtual std::unique_ptr<File> open(const std::filesystem::path& path, OpenMode mode) const = 0;

  // The status of `path`, following symbolic links; none when nothing is
  // there (ENOENT). Throws any other failure.
  virtual std::optional<FileStatus> status(const std::filesystem::path& path) const = 0;

  // rename(2): atomic within one file system; replaces `to` (a symbolic link
  // there is replaced, not followed).
  virtual void rename(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;
  // unlink(2) of a file (not a directory).
  virtual void unlink(const std::filesystem::path& path) const = 0;

  // Creates `path` and every missing parent; an existing directory is no
  // failure.
  virtual void create_directories(const std::filesystem::path& path) const = 0;
  // fsync of the directory itself, so that the names created, renamed or
  // removed in it survive a power cut. A file system that cannot flush a
  // directory at all (fsync gives EINVAL, or EROFS for a read-only mount,
  // where nothing changed) counts as flushed.
  virtual void sync_directory(const std::filesystem::path& dir) const = 0;

  // The calls below reach the relative path `relative` inside the directory
  // `dir` without following a symbolic link from `dir`'s own name down: not
  // in place of `dir` (its parent is reached as the system resolves it), not
  // in place of a directory on the way, not in place of the entry itself.
  // Directories are opened one by one through their descriptors (no_follow.
  // hpp). `relative` must not hold ".." nor be absolute (InvalidInput).

  // A directory the engine owns ("downloading") holds nothing but what the
  // engine put there. A symbolic link found in it, or in place of `dir`, is
  // removed (the link itself, never what it points at) and the call goes on
  // as though nothing had been there: nothing is ever written through it.
  //
  // Opens `relative` inside the owned `dir` as `mode` says. Creating modes
  // create the file, not its directories (ENOENT when one is missing). For
  // WriteExisting a link in the way means a missing file: the failure is
  // IoFailure NotFound saying that a link was removed.
  virtual std::unique_ptr<File> open_owned(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                           OpenMode mode) const = 0;
  // Creates `dir` and every directory of `relative` inside it that is
  // missing (or that a link stood in place of); `relative` may be empty. A
  // file in place of one fails with ENOTDIR.
  virtual void create_directories_owned(const std::filesystem::path& dir,
                                        const std::filesystem::path& relative) const = 0;

  // The status of `relative` inside `dir`, no link followed; none when
  // nothing is there, when a symbolic link stands at or above it, or when a
  // file stands where a directory on the way must be. Looks only: nothing is
  // removed. Throws any other failure.
  virtual std::optional<FileStatus> status_no_follow(const std::filesystem::path& dir,
                                                     const std::filesystem::path& relative) const = 0;
  // Removes `relative` inside `dir` as a file (a symbolic link there is
  // removed itself), but never through a link: see `Unlinked`.
  // Throws the OS's failure to reach or remove it.
  virtual Unlinked unlink_no_follow(const std::filesystem::path& dir, const std::filesystem::path& relative) const = 0;

  // The file system that holds the directory `dir`, for syncs that report
  // every write-back failure on it from now on, with its type. The system's
  // by default. Throws the failure of the open or of the type's query
  // (fstatfs).
  virtual std::unique_ptr<FileSystemHandle> open_file_system(const std::filesystem::path& dir) const;
};

// The operating system's file system.
class SystemFileSystem final : public FileSystem {
 public:
  std::unique_ptr<File> open(const std::filesystem::path& path, OpenMode mode) const override;
  std::optional<FileStatus> status(const std::filesystem::path& path) const override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) const override;
  void unlink(const std::filesystem::path& path) const override;
  void create_directories(const std::filesystem::path& path) const override;
  void sync_directory(const std::filesystem::path& dir) const override;
  std::unique_ptr<File> open_owned(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                   OpenMode mode) const override;
  void create_directories_owned(const std::filesystem::path& dir, const std::filesystem::path& relative) const override;
  std::optional<FileStatus> status_no_follow(const std::filesystem::path& dir,
                                             const std::filesystem::path& relative) const override;
  Unlinked unlink_no_follow(const std::filesystem::path& dir, const std::filesystem::path& relative) const override;
  // sysinfo::get_drive.
  sysinfo::disk::Drive get_drive(const std::filesystem::path& path) const override;
};

// The process-wide `SystemFileSystem`.
const FileSystem& system_file_system() noexcept;

}  // namespace tessaron_fs
