#include "crash_report/client.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include <boost/stacktrace.hpp>

#include "crash_report/dsn.hpp"
#include "event.hpp"
#include "tessaron_logging/log.hpp"
#include "thread_utils/mutex.hpp"
#include "thread_utils/start_thread.hpp"

TESSARON_LOG_TARGET("crash_report::client");

namespace crash_report {
namespace detail {
namespace {

// A crash as the hook saw it, with the stack of the thread that caught it.
// Symbolizing the frames is slow, so the worker does it.
struct CrashPayload {
  tessaron_error::CrashInfo info;
  boost::stacktrace::stacktrace stack;
};

struct PendingEvent {
  EventData data;  // everything but the exceptions
  std::variant<tessaron_error::Error, CrashPayload> payload;
};

std::vector<Frame> crash_frames(const CrashPayload& crash) {
  // Leave out the frames of the capture itself: everything up to the crash
  // hook's runner, when it is on the stack.
  std::size_t first = 0;
  for (std::size_t i = 0; i < crash.stack.size(); ++i) {
    if (crash.stack[i].name().find("tessaron_error::report_crash") != std::string::npos) first = i + 1;
  }
  std::vector<Frame> frames;
  for (std::size_t i = crash.stack.size(); i-- > first;) {
    const boost::stacktrace::frame& f = crash.stack[i];
    Frame frame;
    frame.function = f.name();
    frame.filename = f.source_file();
    frame.lineno = static_cast<std::uint32_t>(f.source_line());
    frames.push_back(std::move(frame));
  }
  if (crash.info.file != "<unknown>") {
    Frame location;
    location.filename = crash.info.file;
    location.lineno = crash.info.line;
    location.colno = crash.info.column;
    frames.push_back(std::move(location));
  }
  return frames;
}

std::vector<ExceptionValue> exceptions_of(const CrashPayload& crash) {
  ExceptionValue value;
  value.type = "panic";
  value.value = crash.info.description();
  value.mechanism = "panic";
  value.handled = false;
  value.frames = crash_frames(crash);
  return {std::move(value)};
}

}  // namespace

// One client: its options, its queue and its worker.
class ClientCore {
 public:
  ClientCore(ClientOptions options, Dsn dsn)
      : options_(std::move(options)),
        dsn_(std::move(dsn)),
        request_url_(dsn_.envelope_url()),
        auth_header_(dsn_.auth_header(std::string(kClientName) + "/" + std::string(kClientVersion))) {
    if (!options_.transport) options_.transport = make_curl_transport();
  }
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;
  ~ClientCore() { close(); }

  // Throws std::system_error when the thread cannot start.
  void start() {
    // A crash of the reporter's own thread cannot be reported: it ends the
    // process, as an exception escaping any thread would.
    worker_ = thread_utils::start_thread(thread_utils::ThreadEnd::Joined, "crash-report", [this] { run(); },
                                         [](std::exception_ptr) noexcept { std::terminate(); });
  }

  const ClientOptions& options() const noexcept { return options_; }

  // Queues the event unless the queue is full or the client is closing.
  void enqueue(PendingEvent event) EXCLUDES(mu_) {
    captured_.fetch_add(1, std::memory_order_relaxed);
    {
      thread_utils::MutexLock lock(mu_);
      if (!closing_ && queue_.size() < options_.queue_capacity) {
        queue_.push_back(std::move(event));
        work_.notify_one();
        return;
      }
    }
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }

  bool flush(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    thread_utils::MutexLock lock(mu_);
    return wait_idle(lock, timeout);
  }

  void close() noexcept EXCLUDES(mu_, join_mu_) {
    thread_utils::MutexLock lock(mu_);
    std::size_t left = 0;
    if (!closing_) {
      closing_ = true;
      work_.notify_all();
      (void)wait_idle(lock, options_.shutdown_timeout);
      cancel_.store(true);
      left = queue_.size();
      dropped_.fetch_add(left, std::memory_order_relaxed);
      queue_.clear();
      work_.notify_all();
    }
    lock.unlock();
    if (left > 0) TLOG_DEBUG("Crash reports still queued at close were dropped. count={}", left);
    thread_utils::MutexLock join_lock(join_mu_);
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
  }

  bool closed() const EXCLUDES(mu_) {
    thread_utils::MutexLock lock(mu_);
    return closing_;
  }

  ClientStats stats() const {
    return ClientStats{captured_.load(), dropped_.load(), delivered_.load(), failed_.load()};
  }

 private:
  // Waits until the queue is empty and no event is being sent; false when
  // `timeout` passed first.
  bool wait_idle(thread_utils::MutexLock& lock, std::chrono::milliseconds timeout) REQUIRES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!queue_.empty() || sending_) {
      if (!idle_.wait_until(lock, deadline)) return queue_.empty() && !sending_;
    }
    return true;
  }

  void run() EXCLUDES(mu_) {
    thread_utils::MutexLock lock(mu_);
    for (;;) {
      while (queue_.empty() && !closing_) work_.wait(lock);
      if (queue_.empty()) return;  // closing, nothing left
      PendingEvent event = std::move(queue_.front());
      queue_.pop_front();
      sending_ = true;
      lock.unlock();
      deliver(event);
      lock.lock();
      sending_ = false;
      idle_.notify_all();
      if (cancel_.load()) return;
    }
  }

  void deliver(PendingEvent& event) noexcept {
    try {
      std::visit([&](const auto& payload) { event.data.exceptions = exceptions_of(payload); }, event.payload);
      const std::string json = event_json(event.data);
      const TransportRequest request{request_url_, auth_header_,
                                     envelope(event.data, json, dsn_.text(), std::chrono::system_clock::now())};
      const TransportResult result = options_.transport->send(request, cancel_);
      if (result.delivered()) {
        delivered_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      failed_.fetch_add(1, std::memory_order_relaxed);
      TLOG_DEBUG("Failed to send a crash report. status={} error={}", result.status, result.error);
    } catch (...) {
      failed_.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Constant after construction.
  ClientOptions options_;
  const Dsn dsn_;
  const std::string request_url_;
  const std::string auth_header_;

  mutable thread_utils::Mutex mu_;
  thread_utils::CondVar work_;  // an event arrived, or closing began
  thread_utils::CondVar idle_;  // the worker finished a send
  std::deque<PendingEvent> queue_ GUARDED_BY(mu_);
  bool sending_ GUARDED_BY(mu_) = false;  // the worker holds an event
  bool closing_ GUARDED_BY(mu_) = false;

  std::atomic<bool> cancel_{false};  // set when the closing wait ran out
  std::atomic<std::uint64_t> captured_{0}, dropped_{0}, delivered_{0}, failed_{0};

  thread_utils::Mutex join_mu_;  // one joiner at a time
  std::thread worker_;
};

}  // namespace detail

namespace {

using detail::ClientCore;

// The bound client. The holder is never destroyed: a client still bound when
// the process exits must not be torn down by static destructors while its
// worker runs.
struct Binding {
  thread_utils::Mutex mu;
  std::shared_ptr<ClientCore> core GUARDED_BY(mu);
};
Binding& binding() {
  static Binding* b = new Binding();
  return *b;
}

std::shared_ptr<ClientCore> bound() {
  Binding& b = binding();
  thread_utils::MutexLock lock(b.mu);
  return b.core;
}

void bind(std::shared_ptr<ClientCore> core) {
  Binding& b = binding();
  thread_utils::MutexLock lock(b.mu);
  b.core = std::move(core);
}

void unbind(const ClientCore* core) {
  Binding& b = binding();
  thread_utils::MutexLock lock(b.mu);
  if (b.core.get() == core) b.core.reset();
}

template <class Payload>
Uuid capture(Payload payload, const char* level) noexcept {
  try {
    const std::shared_ptr<ClientCore> core = bound();
    if (!core) return Uuid::nil();
    detail::PendingEvent event{
        detail::EventData{Uuid::new_v4(), std::chrono::system_clock::now(), level, core->options().release,
                          core->options().environment, Scope::merged(core->options().scope, thread_scope()), {}},
        std::move(payload)};
    const Uuid id = event.data.id;
    core->enqueue(std::move(event));
    return id;
  } catch (...) {
    return Uuid::nil();
  }
}

}  // namespace

ClientGuard& ClientGuard::operator=(ClientGuard&& other) noexcept {
  if (this != &other) {
    close();
    core_ = std::move(other.core_);
  }
  return *this;
}

bool ClientGuard::flush(std::chrono::milliseconds timeout) const { return !core_ || core_->flush(timeout); }

ClientStats ClientGuard::stats() const { return core_ ? core_->stats() : ClientStats{}; }

bool ClientGuard::active() const noexcept {
  try {
    return core_ && !core_->closed();
  } catch (...) {
    return false;
  }
}

void ClientGuard::close() noexcept {
  if (!core_) return;
  unbind(core_.get());
  core_->close();
}

ClientGuard init(ClientOptions options) {
  std::optional<Dsn> dsn = Dsn::parse(options.dsn);
  if (!dsn) {
    TLOG_DEBUG("Crash reporting is off: the report address is not valid.");
    bind(nullptr);
    return ClientGuard();
  }
  try {
    auto core = std::make_shared<ClientCore>(std::move(options), std::move(*dsn));
    core->start();
    bind(core);
    return ClientGuard(std::move(core));
  } catch (const std::exception& e) {
    TLOG_DEBUG("Crash reporting is off: the client could not start. error={}", e.what());
    bind(nullptr);
    return ClientGuard();
  }
}

bool is_active() noexcept { return bound() != nullptr; }

Uuid capture_error(const tessaron_error::Error& error) noexcept { return capture(error, "error"); }

Uuid capture_crash(const tessaron_error::CrashInfo& crash) noexcept {
  try {
    return capture(detail::CrashPayload{crash, boost::stacktrace::stacktrace()}, "fatal");
  } catch (...) {
    return Uuid::nil();
  }
}

void install_crash_integration() {
  tessaron_error::wrap_crash_hook([](tessaron_error::CrashHook next) -> tessaron_error::CrashHook {
    return [next = std::move(next)](const tessaron_error::CrashInfo& info) {
      capture_crash(info);
      if (next) next(info);
    };
  });
}

}  // namespace crash_report
