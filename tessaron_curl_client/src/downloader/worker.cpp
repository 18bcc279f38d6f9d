/*
 * Starts the download worker's detached thread, logs changes of its concurrency, and turns a crash
 * into an error value. A failed start is thrown to the caller, while a crash is reported and
 * returned as an error.
 */
#include "tessaron_curl_client/downloader/worker.hpp"

#include <system_error>

#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/log.hpp"
#include "thread_utils/start_thread.hpp"

TESSARON_LOG_TARGET("tessaron_curl_client::downloader::worker");

namespace tessaron_curl_client::downloader::worker::detail {

void log_concurrency_change(std::int64_t from, std::int64_t to) noexcept {
  TLOG_INFO("[update_concurrency] updating concurrency from {} to {}", from, to);
}

void start_detached(std::function<void()> body) {
  try {
    // `body` ends the worker itself, crash included (Client::Body::run); the
    // crash handler only stands guard.
    thread_utils::start_thread(thread_utils::ThreadEnd::Detached, {}, std::move(body),
                               [](std::exception_ptr crash) noexcept { tessaron_error::report_crash(crash); });
  } catch (const std::system_error& e) {
    // Thrown on the thread that asked for the worker, in the project's own error type.
    throw tessaron_error::io_error(e);
  }
}

// Reports the crash first, then wraps its text as a ThreadPanic under the name "download-worker".
tessaron_error::Error crash_error(const std::exception_ptr& crash) {
  tessaron_error::report_crash(crash);
  return tessaron_error::Error(
      tessaron_error::TessaronError::ThreadPanic(tessaron_error::panic_err_to_string(crash), "download-worker"));
}

}  // namespace tessaron_curl_client::downloader::worker::detail
