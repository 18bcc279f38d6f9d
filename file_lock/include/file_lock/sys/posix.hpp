// The platform part of `FileLock`: an exclusive, non-blocking `flock` on a lock
// file that exists exactly while it is held.
//
// Lock file rules (the ".lock" file of an install directory):
// - The holder is whoever has the `flock` on the file that the path names at
//   that moment. Taking the lock: open (create when missing, never truncate,
//   nothing is ever written), `flock(LOCK_EX | LOCK_NB)`, then check that the
//   path still names the file just locked (same device and inode); if not, the
//   file was deleted or replaced by a releasing holder in between: close and
//   start again.
// - A symbolic link at the path is never followed, dangling or not: taking
//   the lock fails (ELOOP) and the link stays. A file made or locked where it
//   points would lie outside the directory the lock guards.
// - Releasing: delete the file while still holding the lock (only when the
//   path still names the locked file), then unlock and close. A waiter that had
//   opened the old file and now locks it sees the path gone or changed and
//   retries, so two holders never coexist on one path.
// - A lock file left behind means that its holder ended without releasing
//   (killed); the OS dropped the lock with the process, and the next holder
//   opens and locks the old file again.
// - `flock`, not `fcntl`: the lock belongs to the open file, so two holders in
//   one process exclude each other too.
//
// Thread rule: a value owned by one thread at a time; distinct values may race
// freely (that is their purpose).
#pragma once

#include "absolute_path/absolute_path.hpp"
#include "fs/fd.hpp"

// The module is `posix`, not `unix`: GNU dialects (-std=gnu++20, the default of
// many add-on toolchains) predefine `unix` as a macro, so a namespace of that
// name cannot compile in an includer built with one.
namespace file_lock::sys::posix {

class Inner {
 public:
  // Takes the lock on `path`, creating the file (0666 less the umask) when it
  // is missing.
  // Throws: tessaron_error::Error holding the OS's `IoFailure`: would-block
  // (EWOULDBLOCK) when another open file holds the lock (also after the file
  // kept being replaced under us for a long series of attempts); the open's
  // error (e.g. not-found for a missing directory, ELOOP for a symbolic link
  // at `path`) otherwise. On failure nothing is held; a file this call created
  // stays on disk, empty.
  explicit Inner(const absolute_path::AbsolutePath& path);

  Inner(Inner&& other) noexcept;
  Inner& operator=(Inner&& other) noexcept;
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // Releases: deletes the lock file (when the path still names it), unlocks,
  // closes. Never fails; failures are dropped.
  ~Inner();

  const absolute_path::AbsolutePath& path() const noexcept { return path_; }

 private:
  void release() noexcept;

  absolute_path::AbsolutePath path_;
  tessaron_fs::Fd fd_;  // empty once released or moved from
};

}  // namespace file_lock::sys::posix

#ifndef unix
namespace file_lock::sys {
// The module's former name, for callers written before the rename; absent
// where `unix` is a macro.
namespace unix = posix;
}  // namespace file_lock::sys
#endif
