#include "tessaron/util/execute_unordered.hpp"

#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"

namespace tessaron::util::detail {

// Workers are unnamed threads; a crash report names them the way the
// platform does.
constexpr const char* kWorkerName = "<unnamed>";

tessaron_error::Error worker_crash_failure(const std::exception_ptr& crash) {
  tessaron_error::report_crash(crash);
  return tessaron_error::Error(
      tessaron_error::TessaronError::ThreadPanic(tessaron_error::panic_err_to_string(crash), kWorkerName));
}

}  // namespace tessaron::util::detail
