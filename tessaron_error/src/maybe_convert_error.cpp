#include "tessaron_error/maybe_convert_error.hpp"

#include <cerrno>
#include <optional>
#include <utility>

#include "tessaron_error/error.hpp"

namespace tessaron_error {

namespace os_error {

// Errno values, as this platform numbers them. Disk-full failures reach us as
// ENOSPC, or as EDQUOT when a quota is what ran out; both leave the user with
// the same remedy.
Kind Kind::from(std::int32_t raw_os_error) noexcept {
  switch (raw_os_error) {
    case EACCES:
    case EPERM: return Permission;
    case ENOSPC:
    case EDQUOT: return DiskFull;
    case EIO:
    case EROFS:
    case EUCLEAN:
    case ENXIO:
    case ENOMEDIUM:
    case EREMOTEIO: return DiskFailed;
    default: return Unknown;
  }
}

}  // namespace os_error

namespace {

std::optional<Kind> classify(const IoFailure& io) {
  switch (io.kind()) {
    case IoFailure::Kind::PermissionDenied: return Kind::IoPermissionError;
    case IoFailure::Kind::NotFound: return Kind::FileNotFound;
    default: break;
  }
  if (const auto raw = io.raw_os_error()) {
    switch (os_error::Kind::from(*raw)) {
      case os_error::Kind::Permission: return Kind::IoPermissionError;
      case os_error::Kind::DiskFull: return Kind::DiskFull;
      case os_error::Kind::DiskFailed: return Kind::DiskNotUsable;
      case os_error::Kind::Unknown: break;
    }
  }
  return std::nullopt;
}

}  // namespace

Error maybe_convert_error(Error error) {
  std::optional<Kind> found;
  for (const Error* link = &error; link != nullptr && !found; link = link->cause()) {
    if (const auto* io = link->as<IoFailure>()) found = classify(*io);
  }
  if (!found) return error;
  switch (*found) {
    case Kind::IoPermissionError: return Error(TessaronError::IoPermissionError(std::move(error)));
    case Kind::FileNotFound: return Error(TessaronError::FileNotFound(std::move(error)));
    case Kind::DiskNotUsable: return Error(TessaronError::DiskNotUsable(std::move(error)));
    default: return Error(TessaronError::DiskFull(std::move(error)));
  }
}

}  // namespace tessaron_error
