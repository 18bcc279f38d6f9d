// An exclusive, non-blocking lock held through a lock file, deleted when its
// holder lets go. The patching engine holds one on the ".lock" file of an
// install directory for the whole of an operation, so that two operations, or
// two engines, never work on one install directory at once. The rules of the
// lock file are in sys/posix.hpp.
//
// Thread rule: owned by one thread at a time; cannot be copied.
#pragma once

#include "absolute_path/absolute_path.hpp"
#include "file_lock/sys/posix.hpp"

namespace file_lock {

class FileLock {
 public:
  // Takes the lock (see `sys::posix::Inner`).
  // Throws: tessaron_error::Error holding the OS's `IoFailure`: EWOULDBLOCK when
  // it is held elsewhere, the open's error otherwise. Nothing is retried when
  // the lock is held.
  explicit FileLock(const absolute_path::AbsolutePath& path) : inner_(path) {}

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releasing deletes the lock file, unlocks and closes; never fails.
  ~FileLock() = default;

  const absolute_path::AbsolutePath& path() const noexcept { return inner_.path(); }

 private:
  sys::posix::Inner inner_;
};

}  // namespace file_lock
