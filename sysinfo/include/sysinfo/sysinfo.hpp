// The drive that holds a path: how much space there is, for the directory
// query of the host and for the free-space check before a patch allocates its
// files.
//
// Thread rule: no shared state; call from any thread.
#pragma once

#include <filesystem>

#include "sysinfo/disk.hpp"

namespace sysinfo {

// The name every drive is given on this platform.
inline constexpr const char* kUnknownDriveName = "unknown";

// The drive holding `path`: `disk_space` from the file system's statistics
// (`statvfs`), `volume` none and `name` "unknown". A path that does not exist
// (yet) is answered for its nearest existing ancestor, the drive it would be
// created on.
// Throws: tessaron_error::Error holding the OS's `IoFailure` when the file
// system cannot be asked (e.g. permission denied, or a relative path without an
// existing ancestor). The caller names the path in its own error.
disk::Drive get_drive(const std::filesystem::path& path);

// The seam through which the engine asks for drives, so that tests can answer
// with any sizes or failures.
class DriveQuery {
 public:
  virtual ~DriveQuery() = default;
  virtual disk::Drive get_drive(const std::filesystem::path& path) const = 0;
};

// Asks the operating system (`sysinfo::get_drive`).
class SystemDriveQuery final : public DriveQuery {
 public:
  disk::Drive get_drive(const std::filesystem::path& path) const override {
    return sysinfo::get_drive(path);
  }
};

// The process-wide `SystemDriveQuery`.
const DriveQuery& system_drive_query() noexcept;

}  // namespace sysinfo
