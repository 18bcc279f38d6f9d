#include "tessaron/application_lock.hpp"

#include <cassert>

#include "fs/file_system.hpp"
#include "fs/no_follow.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::application_lock");

namespace tessaron::application_lock {

using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::TessaronError;

file_lock::FileLock get_application_lock(const AbsolutePath& install_dir, const WriteabilityCheck& check_writeable) {
  assert(check_writeable);
  const AbsolutePath lock_path = install_dir.join(std::string(kLockFileName));

  check_writeable(install_dir);

  tessaron_error::with_path("tessaron::application_lock:20", install_dir.path(),
                            [&] { tessaron_fs::system_file_system().create_directories(install_dir.path()); });

  try {
    return file_lock::FileLock(lock_path);
  } catch (const Error& e) {
    // A symbolic link at ".lock" is not followed; it is no sign of another
    // operation either, and a retry would meet it again: the host learns
    // what stands there.
    if (auto refusal = tessaron_fs::no_follow::link_refusal(lock_path.path(), "the application lock file")) {
      throw Error(TessaronError::DiskPreparationFailed(
          tessaron_error::annotate(*refusal, "tessaron::application_lock:30", lock_path.path())));
    }
    // Another holder, or a lock file that cannot be opened: either way this
    // operation must not touch the directory. The OS error goes to the log
    // only; the host learns that the application is busy.
    TLOG_ERROR("Failed to acquire lock on path {} error={}", install_dir.debug(), e.failure().debug());
    throw Error(TessaronError::ApplicationLockFailed());
  }
}

}  // namespace tessaron::application_lock
