/*
 * Climbs from the path through its parents until statvfs answers, then turns the block counts into
 * bytes.
 */
#include "sysinfo/sysinfo.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>

#include "tessaron_error/failure.hpp"

namespace sysinfo {
namespace {

// Saturates instead of wrapping: 2^60 blocks of 4096 bytes give UINT64_MAX, not 0.
std::uint64_t bytes(std::uint64_t blocks, std::uint64_t block_size) {
  std::uint64_t out;
  if (__builtin_mul_overflow(blocks, block_size, &out)) return UINT64_MAX;
  return out;
}

}  // namespace

disk::Drive get_drive(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  struct statvfs st {};
  while (::statvfs(probe.c_str(), &st) != 0) {
    const int error = errno;
    if (error == EINTR) continue;
    // Not there yet: the drive it would be made on is that of its nearest
    // existing ancestor.
    std::filesystem::path up = probe.parent_path();
    // With "a/b" wholly missing, the probe moves to "a", whose parent is empty, so ENOENT is
    // thrown. The root is its own parent; comparing the two prevents an endless loop.
    if ((error != ENOENT && error != ENOTDIR) || up.empty() || up == probe) {
      throw tessaron_error::io_error(error);
    }
    probe = std::move(up);
  }
  // POSIX counts blocks in f_frsize units; f_bsize stands in when that is zero.
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  disk::Drive drive;
  drive.disk_space = disk::DiskSpace(bytes(st.f_blocks, unit), bytes(st.f_bavail, unit),
                                     bytes(st.f_bfree, unit));
  drive.name = kUnknownDriveName;
  return drive;
}

const DriveQuery& system_drive_query() noexcept {
  static const SystemDriveQuery query;
  return query;
}

}  // namespace sysinfo
