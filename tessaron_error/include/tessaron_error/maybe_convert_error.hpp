// Turning operating-system failures into specific error kinds.
//
// Before an error reaches the host it passes through `maybe_convert_error`,
// which looks for a permission, not-found, disk-full or failed-disk I/O
// failure anywhere in the error's chain and reports it as `IoPermissionError`
// (2064), `FileNotFound` (2081), `DiskFull` (2080) or `DiskNotUsable` (2021),
// so that the host gets a specific code instead of 9001, and, through the
// cause it keeps, the file a path annotation names. Pure functions; safe from
// any thread; never throw (beyond allocation failure).
#pragma once

#include <cstdint>

#include "tessaron_error/failure.hpp"

namespace tessaron_error {

namespace os_error {

// The classification of a raw OS error number (an errno value).
class Kind {
 public:
  enum Value : std::uint8_t { Permission, DiskFull, DiskFailed, Unknown };

  constexpr Kind(Value value) noexcept : value_(value) {}  // NOLINT: a value wrapper
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: usable in switch

  // EACCES and EPERM -> Permission; ENOSPC and EDQUOT -> DiskFull; the
  // numbers of a disk that failed under the engine -> DiskFailed: EIO (the
  // device's I/O error), EROFS (a file system made read-only, as one is after
  // errors), EUCLEAN (a damaged file system), ENXIO and ENOMEDIUM (a drive
  // that is gone), EREMOTEIO (a remote disk's I/O error); any other number ->
  // Unknown.
  static Kind from(std::int32_t raw_os_error) noexcept;

 private:
  Value value_;
};

}  // namespace os_error

// Looks at the outermost failure of `error`, then at each cause in turn,
// nearest first, passing over everything but `IoFailure`s. The first I/O
// failure that matches decides:
//   kind PermissionDenied                 -> IoPermissionError
//   kind NotFound                         -> FileNotFound
//   raw number classified Permission      -> IoPermissionError
//   raw number classified DiskFull        -> DiskFull
//   raw number classified DiskFailed      -> DiskNotUsable
// The result is a new error of that kind whose cause field is the whole
// `error` passed in (not only the matching link), with a backtrace captured
// here. When nothing matches, `error` is returned unchanged.
Error maybe_convert_error(Error error);

}  // namespace tessaron_error
