// Monitored threads.
//
// `spawn_monitor` starts a named thread whose body either returns normally or
// throws an `Error`, and guarantees that the thread's owner hears of every
// way the body can fail, through the reporter it supplies, never through the
// join handle:
//   - the body throws an `Error`: `report_fatal_error` gets that very error,
//     once;
//   - the body crashes (throws anything else): the crash goes to the
//     process-wide crash hook (`report_crash`), then `report_fatal_error` gets
//     `ThreadPanic { inner: <crash text>, name: <full thread name> }`;
//   - the body returns: nothing is reported.
// The reporter is moved into the thread and released there when the thread
// ends; owners rely on that (a reporter is usually a channel sender, and its
// release tells the receiver that a producer is gone).
//
// No exception ever leaves the thread: a crash inside `report_fatal_error`
// itself goes to the crash hook and is handed to whoever joins the thread.
//
// Linux limits thread names to 15 bytes: the OS gets the name cut to that
// (at a character boundary); the full name is kept for `ThreadPanic`.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "tessaron_error/failure.hpp"

namespace tessaron_error {

// Implemented by each owner of monitored threads. Called on the monitored
// thread, concurrently with the owner.
class SpawnMonitorErrorReporter {
 public:
  virtual ~SpawnMonitorErrorReporter() = default;
  virtual void report_fatal_error(Error error) = 0;
};

// A body with its type erased, so that move-only callables work.
struct MonitoredBody {
  virtual ~MonitoredBody() = default;
  virtual void run() = 0;
};

// The join handle of a monitored thread. Movable, not copyable. Destroying a
// handle that was not joined waits for the thread (a monitored thread is
// never left running unowned); on the thread itself it lets go instead.
// Thread rule: one owner at a time.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id id() const noexcept { return thread_.get_id(); }

  // Waits for the thread. Never throws the body's error (that went to the
  // reporter). Returns the crash that ended the reporter's own call, if any;
  // null otherwise. Requires: joinable(), and not called on the thread itself.
  std::exception_ptr join();

 private:
  friend JoinHandle spawn_monitor_erased(std::string, std::unique_ptr<SpawnMonitorErrorReporter>,
                                         std::unique_ptr<MonitoredBody>);
  JoinHandle(std::thread thread, std::shared_ptr<std::exception_ptr> crash) noexcept
      : thread_(std::move(thread)), crash_(std::move(crash)) {}

  std::thread thread_;
  // Written by the thread before it ends, read after join.
  std::shared_ptr<std::exception_ptr> crash_;
};

// The untyped core of `spawn_monitor`.
JoinHandle spawn_monitor_erased(std::string name, std::unique_ptr<SpawnMonitorErrorReporter> reporter,
                                std::unique_ptr<MonitoredBody> body);

// Starts the thread `name` running `body` (a callable taking no arguments;
// its return value is ignored) under the monitor described above.
// Throws: `Error` holding the `IoFailure` of the OS when the thread cannot be
// started; then the body has not run, nothing is reported, and the reporter
// and body are released on the calling thread.
// Requires: `reporter` is not null.
template <class Body>
JoinHandle spawn_monitor(std::string name, std::unique_ptr<SpawnMonitorErrorReporter> reporter,
                         Body&& body) {
  struct Holder final : MonitoredBody {
    explicit Holder(Body&& b) : body(std::forward<Body>(b)) {}
    void run() override { (void)body(); }
    std::decay_t<Body> body;
  };
  return spawn_monitor_erased(std::move(name), std::move(reporter),
                              std::make_unique<Holder>(std::forward<Body>(body)));
}

// The thread name as the OS gets it: at most 15 bytes, cut at a UTF-8
// character boundary, and cut at an embedded NUL.
std::string os_thread_name(std::string_view name);

}  // namespace tessaron_error
