// The application lock: keeps two operations (of this engine or of another
// process) from working on one install directory at once.
//
// The ".lock" file of an install directory:
// - It is a `file_lock::FileLock` (an exclusive, non-blocking `flock`; see
//   file_lock/sys/posix.hpp for the rules of the file itself), taken by an
//   operation's thread before it touches the directory and held until the
//   operation's work, journal and client are gone, before its exit event.
// - It exists exactly while it is held: releasing unlocks and deletes it.
//   A ".lock" left behind means that its holder was killed; the OS dropped
//   the lock with the process and the next operation takes it again.
// - It is never waited for: a held lock fails the second operation at once
//   with `ApplicationLockFailed` (2076), and that operation changes nothing.
// - Nothing is ever written into it, and nothing is made or locked through a
//   symbolic link at its name: a link there stays, and the operation fails
//   with `DiskPreparationFailed` (2054) naming it.
// Launch setup takes no application lock.
//
// Thread rule: no state; any thread may take a lock, and the returned
// `FileLock` belongs to the thread that holds it.
#pragma once

#include <functional>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "file_lock/file_lock.hpp"

namespace tessaron::application_lock {

// The name of the lock file inside an install directory.
inline constexpr std::string_view kLockFileName = ".lock";

// The writability test run on the install directory before anything is
// created there. The engine passes its install-directory probe
// (`tessaron::patch::disk::check_writeable`, failing with `NotDirectory` or
// `DiskPermissionDenied`), so that a directory the user cannot write reports
// that instead of a lock failure.
using WriteabilityCheck = std::function<void(const absolute_path::AbsolutePath& directory)>;

// Takes the lock of `install_dir`:
//   1. `check_writeable(install_dir)`; its failure is thrown unchanged;
//   2. creates `install_dir` with every missing parent; a failure is thrown
//      path-annotated ("tessaron::application_lock:20", `install_dir`);
//   3. locks `install_dir`/".lock", creating the file when missing.
// Throws: step 1's failure; step 2's annotated I/O failure;
// `DiskPreparationFailed` for a symbolic link at ".lock", around
// "[tessaron::application_lock:30] <install_dir>/.lock: a symbolic link to
// "<target>" stands where the application lock file goes; it is neither
// followed nor removed";
// `ApplicationLockFailed`, without a cause, when the lock is held elsewhere or
// the lock file cannot be opened (then an error line names the directory and
// the OS error: "Failed to acquire lock on path AbsolutePath { path_buf: ... }
// error=Os { ... }").
// On failure nothing is held, and a held lock's file is left as it was.
// Requires: `check_writeable` is callable.
file_lock::FileLock get_application_lock(const absolute_path::AbsolutePath& install_dir,
                                         const WriteabilityCheck& check_writeable);

}  // namespace tessaron::application_lock
