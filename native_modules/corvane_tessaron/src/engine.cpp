// The C entry points (tessaron.h) over the application manager.
#include "corvane_tessaron/engine.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "absolute_path/absolute_path.hpp"
#include "corvane_tessaron/command_answer.hpp"
#include "corvane_tessaron/config.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/message/reply_function.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/utf8.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("corvane_tessaron");

namespace corvane_tessaron {
namespace {

using application_manager::EventCallback;
using tessaron::message::MessageSender;

// What `tessaron_create` returns. The manager owns itself; the handle only
// reaches it through the channel, and shares the gate with its callbacks.
//
// The host's reference and every `tessaron_command` in progress own the
// handle together: `tessaron_destroy` may run on the engine's thread (from
// inside an event function) while the host's thread is inside a command
// sending on the channel, and the last of them frees it.
struct EngineHandle {
  MessageSender sender;
  std::shared_ptr<EventGate> gate;
  std::atomic<int> owners{1};  // the host, then one per command in progress
};

// Gives up one ownership of `handle`; the last owner frees it.
void release_engine_handle(EngineHandle* handle) noexcept {
  if (handle->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete handle;
}

// One ownership of a handle for the length of a command.
class EngineHandleUse {
 public:
  explicit EngineHandleUse(void* engine) noexcept : handle_(static_cast<EngineHandle*>(engine)) {
    handle_->owners.fetch_add(1, std::memory_order_relaxed);
  }
  ~EngineHandleUse() { release_engine_handle(handle_); }
  EngineHandleUse(const EngineHandleUse&) = delete;
  EngineHandleUse& operator=(const EngineHandleUse&) = delete;

  const EngineHandle& handle() const noexcept { return *handle_; }

 private:
  EngineHandle* handle_;
};

// A C string as UTF-8 text: invalid sequences replaced. (A command's text is
// repaired by `answer_command`, which reads it.)
std::string read_text(const char* text) {
  const std::string_view bytes(text);
  if (!tessaron_json::check_utf8(bytes)) return std::string(bytes);
  return tessaron_json::lossy_utf8(bytes);
}

// One of the host's event functions behind the gate: the text is copied
// into a NUL-terminated buffer that lives for the call.
EventCallback event_callback(std::shared_ptr<EventGate> gate, tessaron_event_fn function, void* user_data) {
  return [gate = std::move(gate), function, user_data](std::string_view json) {
    gate->pass([&] {
      const std::string text(json);
      function(text.c_str(), user_data);
    });
  };
}

// The command's answer function: engine order (error, result, progress) in,
// C order (result, error, progress) out, "" for what is not used.
tessaron::message::ReplyFunction answer_function(tessaron_command_fn function, void* user_data) {
  return tessaron::message::ReplyFunction(
      [function, user_data](std::string_view error, std::string_view result, std::string_view progress) {
        const std::string result_text(result), error_text(error), progress_text(progress);
        function(result_text.c_str(), error_text.c_str(), progress_text.c_str(), user_data);
      });
}

command::DirectoryInfo query_directory(const absolute_path::AbsolutePath& path) {
  const tessaron::patch::disk::DirectoryInfo info = tessaron::patch::disk::query_directory(path);
  return command::DirectoryInfo{info.has_permission, info.drive};
}

}  // namespace

void* create_engine(const char* config_json, const char* module_base_path, tessaron_event_fn on_state,
                    tessaron_event_fn on_error, tessaron_event_fn on_analytics, void* user_data,
                    application_manager::ManagerOptions options) noexcept {
  try {
    auto [sender, receiver] = tessaron::message::channel();
    application_manager::Config config;
    try {
      config = application_manager::Config::read(read_text(config_json));
    } catch (const tessaron_error::Error& e) {
      std::fprintf(stderr, "Failed to parse Config: %s\n", e.display().c_str());
      std::fflush(stderr);
      return nullptr;
    }
    auto gate = std::make_shared<EventGate>();
    auto handle = std::make_unique<EngineHandle>(sender, gate);
    application_manager::EventCallbacks callbacks{event_callback(gate, on_state, user_data),
                                                  event_callback(gate, on_error, user_data),
                                                  event_callback(gate, on_analytics, user_data)};
    application_manager::ApplicationManager::spawn(std::move(config), read_text(module_base_path),
                                                   std::move(sender), std::move(receiver), std::move(callbacks),
                                                   std::move(options));
    return handle.release();
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
    return nullptr;
  }
}

}  // namespace corvane_tessaron

extern "C" {

void* tessaron_create(const char* config_json, const char* module_base_path, tessaron_event_fn on_state,
                      tessaron_event_fn on_error, tessaron_event_fn on_analytics, void* user_data) TESSARON_NOEXCEPT {
  return corvane_tessaron::create_engine(config_json, module_base_path, on_state, on_error, on_analytics, user_data,
                                         {});
}

void tessaron_command(void* engine, const char* command_json, tessaron_command_fn on_answer,
                      void* user_data) TESSARON_NOEXCEPT {
  using corvane_tessaron::command::ImmediateAnswer;
  const auto give = [&](const ImmediateAnswer& answer) {
    if (answer.kind == ImmediateAnswer::Kind::Result) {
      on_answer(answer.text.c_str(), nullptr, nullptr, user_data);
    } else {
      on_answer(nullptr, answer.text.c_str(), nullptr, user_data);
    }
  };
  const corvane_tessaron::EngineHandleUse scope(engine);
  std::exception_ptr crash;
  try {
    const std::optional<ImmediateAnswer> answer = corvane_tessaron::command::answer_command(
        std::string_view(command_json), scope.handle().sender,
        corvane_tessaron::answer_function(on_answer, user_data), &corvane_tessaron::query_directory);
    if (answer) give(*answer);
    return;
  } catch (...) {
    crash = std::current_exception();
  }
  // Nothing was handed to the manager (answer_command answers every failure
  // after its first steps, and a crash never follows the hand-over): the
  // command still gets its one answer, when memory allows.
  tessaron_error::report_crash(crash);
  try {
    give(corvane_tessaron::command::crash_answer(crash));
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
  }
}

void tessaron_destroy(void* engine) TESSARON_NOEXCEPT {
  auto* handle = static_cast<corvane_tessaron::EngineHandle*>(engine);
  try {
    // Closed first: once this returns the host may free what the user
    // pointer points to, while the manager may still run a patch to its end.
    handle->gate->close();
    if (!handle->sender.send(tessaron::message::Stop{})) {
      TLOG_DEBUG("Failed to send to application manager. error={}", "SendError { .. }");
    }
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
  }
  // A command still in progress on the host's thread frees it when it ends.
  corvane_tessaron::release_engine_handle(handle);
}

}  // extern "C"
