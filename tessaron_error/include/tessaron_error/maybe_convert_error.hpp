// Turning operating-system failures into specific error kinds.
//
// Before an error reaches the host it passes through `maybe_convert_error`,
// which looks for a permission, not-found or disk-full I/O failure anywhere in
// the error's chain and reports it as `IoPermissionError` (2064),
// `FileNotFound` (2081) or `DiskFull` (2080), so that the host gets a specific
// code instead of 9001. Pure functions; safe from any thread; never throw
// (beyond allocation failure).
#pragma once

#include <cstdint>

#include "tessaron_error/failure.hpp"

namespace tessaron_error {

namespace os_error {

// The classification of a raw OS error number (an errno value).
class Kind {
 public:
  enum Value : std::uint8_t { Permission, DiskFull, Unknown };

  constexpr Kind(Value value) noexcept : value_(value) {}  // NOLINT: a value wrapper
  constexpr operator Value() const noexcept { return value_; }  // NOLINT: usable in switch

  // EACCES and EPERM -> Permission; ENOSPC and EDQUOT -> DiskFull; any other
  // number -> Unknown.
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
// The result is a new error of that kind whose cause field is the whole
// `error` passed in (not only the matching link), with a backtrace captured
// here. When nothing matches, `error` is returned unchanged.
Error maybe_convert_error(Error error);

}  // namespace tessaron_error
