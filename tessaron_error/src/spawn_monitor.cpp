#include "tessaron_error/spawn_monitor.hpp"

#include <optional>
#include <system_error>

#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "thread_utils/start_thread.hpp"

namespace tessaron_error {
namespace {

// Runs on the monitored thread. Nothing escapes it: an exception leaving a
// thread function would end the host process.
void monitor(const std::string& name, std::unique_ptr<SpawnMonitorErrorReporter> reporter,
             std::unique_ptr<MonitoredBody> body, std::exception_ptr& reporter_crash) noexcept {
  try {
    std::optional<Error> failure;
    try {
      body->run();
    } catch (const Error& e) {
      failure.emplace(e);
    } catch (...) {
      const std::exception_ptr crash = std::current_exception();
      report_crash(crash);
      failure.emplace(TessaronError::ThreadPanic(panic_err_to_string(crash), name));
    }
    // The body is spent: release what it captured before reporting, as a
    // one-shot function would.
    body.reset();

    if (failure && reporter) reporter->report_fatal_error(std::move(*failure));
    reporter.reset();
  } catch (...) {
    // A crash outside the body (in the reporter, or while making the report):
    // the crash hook hears of it and whoever joins the thread gets it.
    reporter_crash = std::current_exception();
    report_crash(reporter_crash);
  }
}

}  // namespace

std::string os_thread_name(std::string_view name) { return thread_utils::os_thread_name(name); }

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    JoinHandle old(std::move(*this));  // waits for the thread this handle held
    thread_ = std::move(other.thread_);
    crash_ = std::move(other.crash_);
  }
  return *this;
}

JoinHandle::~JoinHandle() {
  if (!thread_.joinable()) return;
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread is dropping its own handle; it ends right after
  } else {
    thread_.join();
  }
}

std::exception_ptr JoinHandle::join() {
  thread_.join();
  return crash_ ? std::exchange(*crash_, nullptr) : nullptr;
}

JoinHandle spawn_monitor_erased(std::string name, std::unique_ptr<SpawnMonitorErrorReporter> reporter,
                                std::unique_ptr<MonitoredBody> body) {
  auto crash = std::make_shared<std::exception_ptr>();
  try {
    // The OS gets the name cut to what it takes; the monitor keeps it whole.
    const std::string os_name = os_thread_name(name);
    std::thread thread = thread_utils::start_thread(
        thread_utils::ThreadEnd::Joined, os_name,
        [name = std::move(name), reporter = std::move(reporter), body = std::move(body), crash]() mutable noexcept {
          monitor(name, std::move(reporter), std::move(body), *crash);
        },
        // `monitor` lets nothing escape; this only stands guard.
        [](std::exception_ptr escaped) noexcept { report_crash(escaped); });
    return JoinHandle(std::move(thread), std::move(crash));
  } catch (const std::system_error& e) {
    // The thread function and everything it captured were released by the
    // failed start, here on the calling thread; nothing ran, nothing is
    // reported.
    throw io_error(e);
  }
}

}  // namespace tessaron_error
