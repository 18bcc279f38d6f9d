// A file system that fails on request: wraps another `tessaron_fs::FileSystem`
// (the system's by default) and passes every call through, except those it is
// told to fail. A failed call throws the `IoFailure` of the chosen errno, as
// the system would, and does not reach the wrapped file system.
//
//   tessaron_testing::FaultInjectingFileSystem faulty;
//   faulty.fail_nth(FsOp::Rename, 1, EIO);        // the next rename fails
//   faulty.fail_from(FsOp::SyncData, 3, EIO);     // the third fdatasync and all after it
//   faulty.fail_writes_after(4096, ENOSPC);       // the disk fills up after 4 KiB more
//   replace_file(faulty, target, bytes);          // code under test takes the seam
//   EXPECT_EQ(faulty.calls(FsOp::Rename), 1u);
//
// The calls that reach an entry below a directory without following links
// count (and fail) as the plain call they stand for: `open_owned` as Open,
// `create_directories_owned` as CreateDirectories, `status_no_follow` as
// Status, `unlink_no_follow` as Unlink.
//
// A sync of the whole file system (`open_file_system`) is not a call of its
// own: it fails with the planned error while an fdatasync failure is still
// to come (a disk that fails a file's write-back fails the file system's
// sync too), and passes otherwise. The handle reports the wrapped file
// system's type unless it is told to present another one
// (`present_file_system_type`): a FUSE or an unknown file system, without
// mounting one.
//
// Counting starts when the object is made; `fail_nth` counts from the moment
// it is called. Failures of `File` calls apply to every file this object
// opened.
//
// Thread rule: any number of threads may use it and the files it opened at
// once; it must outlive those files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "fs/file_system.hpp"

namespace tessaron_testing {

// The calls that can be failed, one per operation of the seam.
enum class FsOp : std::uint8_t {
  Open,
  WriteAt,
  SyncData,
  Sync,
  SetLen,
  Size,
  SetPermissions,
  Close,
  Status,
  Rename,
  Unlink,
  CreateDirectories,
  SyncDirectory,
  GetDrive,
};
inline constexpr std::size_t kFsOpCount = static_cast<std::size_t>(FsOp::GetDrive) + 1;

class FaultInjectingFileSystem final : public tessaron_fs::FileSystem {
 public:
  explicit FaultInjectingFileSystem(const tessaron_fs::FileSystem& base = tessaron_fs::system_file_system());

  // The `nth` call of `op` from now (1: the next one) fails with `error`, an
  // errno value (ENOSPC, EDQUOT, EIO, EACCES, ...). Later calls pass again.
  void fail_nth(FsOp op, std::uint64_t nth, int error);
  // The `nth` call of `op` from now, and every one after it, fail with `error`.
  void fail_from(FsOp op, std::uint64_t nth, int error);
  // Writes go on for `bytes` more bytes in all, over every file; the write
  // that would pass that limit writes the bytes up to it, then fails with
  // `error`, and every later write fails at once: a disk that fills up in
  // the middle of a write.
  void fail_writes_after(std::uint64_t bytes, int error);
  // Drops every planned failure; the counts stay.
  void clear_faults();
  // Every file-system handle this object opened or opens reports `type`
  // (statfs's f_type) from now on, in place of the wrapped file system's;
  // their syncs still reach the wrapped one.
  void present_file_system_type(tessaron_fs::FileSystemType type);

  // The calls of `op` made so far, failed ones included.
  std::uint64_t calls(FsOp op) const;

  std::unique_ptr<tessaron_fs::File> open(const std::filesystem::path& path,
                                          tessaron_fs::OpenMode mode) const override;
  std::optional<tessaron_fs::FileStatus> status(const std::filesystem::path& path) const override;
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) const override;
  void unlink(const std::filesystem::path& path) const override;
  void create_directories(const std::filesystem::path& path) const override;
  void sync_directory(const std::filesystem::path& dir) const override;
  sysinfo::disk::Drive get_drive(const std::filesystem::path& path) const override;
  std::unique_ptr<tessaron_fs::File> open_owned(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                                tessaron_fs::OpenMode mode) const override;
  void create_directories_owned(const std::filesystem::path& dir,
                                const std::filesystem::path& relative) const override;
  std::optional<tessaron_fs::FileStatus> status_no_follow(const std::filesystem::path& dir,
                                                          const std::filesystem::path& relative) const override;
  tessaron_fs::Unlinked unlink_no_follow(const std::filesystem::path& dir,
                                         const std::filesystem::path& relative) const override;
  std::unique_ptr<tessaron_fs::FileSystemHandle> open_file_system(const std::filesystem::path& dir) const override;

 private:
  class InjectedFile;
  class InjectedHandle;

  // The error of an fdatasync failure still to come, or 0.
  int pending_sync_data_error() const;
  // The type to present in place of the wrapped file system's, if any.
  std::optional<tessaron_fs::FileSystemType> presented_type() const;

  // Counts this call of `op` and throws its planned failure, if there is one.
  void enter(FsOp op) const;
  // How many of `size` bytes a write may still put down (counted as written
  // now), and the error that stops it beyond them.
  std::size_t admit_write(std::size_t size, std::optional<int>& error) const;

  struct Fault {
    std::uint64_t first = 0;  // the call number (1-based, since construction) that fails first
    bool repeat = false;
    int error = 0;
  };

  // Constant after construction.
  const tessaron_fs::FileSystem& base_;

  // Guarded by mu_; changed by the const calls that count and spend.
  mutable std::mutex mu_;
  mutable std::array<std::uint64_t, kFsOpCount> calls_{};
  std::array<std::optional<Fault>, kFsOpCount> faults_{};
  mutable std::optional<std::uint64_t> write_budget_;
  int write_error_ = 0;
  std::optional<tessaron_fs::FileSystemType> presented_type_;
};

}  // namespace tessaron_testing
