// Shared by the application manager's tests: scripted operations, a host
// that records what the manager reports, and a fixture that drives one
// manager from the test thread, pass by pass, as its loop would.
//
// Scripted operations record each start and, on the test's word, send the
// events of the message vocabulary on the manager's channel exactly as a
// real operation does: transitions, then one exit event, the last.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane_tessaron/application_manager.hpp"
#include "corvane_tessaron/operations.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/value.hpp"
#include "tessaron_logging/logger.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace corvane_tessaron::application_manager::testing {

using tessaron::application_info::ApplicationInfo;
using tessaron::message::Message;
using tessaron::message::MessageSender;
using tessaron::patch::Stage;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using namespace std::chrono_literals;

// Every bounded wait of these tests for something that must come: only a
// failure waits it out, so it is long enough for a machine under heavy load.
inline constexpr auto kWait = std::chrono::seconds(60);

// The state JSON read back into records, to look at its parts.
struct PublishedState {
  Applications applications;
  std::optional<Task> current_task;
  std::optional<Task> next_task;
  bool paused = false;
};

// A JSON text the host was handed, read; the "context"."description" of an
// error report.
tessaron_json::Value read_json(const std::string& json);
std::string error_description(const std::string& error_json);

// The exit of an update of the branch.
Message update_exit_message(const std::string& application_id, const std::string& branch_id,
                            const tessaron::message::OperationResult<tessaron::manifest::Manifest>& result);

// One operation the manager started, able to report as the real one would.
struct StartedOperation {
  enum class Kind { Update, Repair, Uninstall, Cancel };
  Kind kind = Kind::Update;
  MessageSender sender;
  ApplicationInfo record;
  std::string platform;
  std::optional<tessaron::api_client::config::Config> api;
  std::optional<tessaron::interrupt::Interrupt> interrupt;

  const std::string& application_id() const { return record.application_id; }
  const std::string& branch_id() const { return record.branch_id; }
  bool interrupted() const { return interrupt && interrupt->is_interrupted(); }

  void transition(Stage stage, std::uint64_t progress, std::uint64_t total, bool paused = false) const {
    sender.send(tessaron::message::TransitionEvent{application_id(), branch_id(), stage, progress, progress, 0,
                                                   progress, total, paused});
  }
  void update_exit(const tessaron::message::OperationResult<tessaron::manifest::Manifest>& result) const {
    sender.send(update_exit_message(application_id(), branch_id(), result));
  }
  void exit_interrupted() const { update_exit(Error(TessaronError::Interrupted())); }
  void exit(tessaron::message::ExitResult result) const {
    if (kind == Kind::Uninstall) {
      sender.send(tessaron::message::UninstallExitEvent{application_id(), branch_id(), std::move(result)});
    } else {
      sender.send(tessaron::message::CancelExitEvent{application_id(), branch_id(), std::move(result)});
    }
  }
};

// Operations that record their starts; driven by the test thread.
class FakeOperations : public Operations {
 public:
  void update(PatchOperation op) override { start_patch(StartedOperation::Kind::Update, std::move(op)); }
  void repair(PatchOperation op) override { start_patch(StartedOperation::Kind::Repair, std::move(op)); }
  void uninstall(MessageSender sender, ApplicationInfo record) override {
    started.push_back({StartedOperation::Kind::Uninstall, std::move(sender), std::move(record), "", {}, {}});
  }
  void cancel(MessageSender sender, ApplicationInfo record) override {
    started.push_back({StartedOperation::Kind::Cancel, std::move(sender), std::move(record), "", {}, {}});
  }
  // The real launch setup: it runs the installed build's scripts.
  void run_launch_setup(const absolute_path::AbsolutePath& install_dir, const std::string& platform,
                        const tessaron::message::ReplyFunction& reply) override;

  // The starts, in order (manager thread = test thread).
  std::vector<StartedOperation> started;

  const StartedOperation& last() const {
    EXPECT_FALSE(started.empty());
    return started.back();
  }

 private:
  void start_patch(StartedOperation::Kind kind, PatchOperation op);
};

// The host's three event functions, recording what they are handed.
class HostEvents {
 public:
  EventCallbacks callbacks() {
    return {[this](std::string_view j) { add(states_, j); }, [this](std::string_view j) { add(errors_, j); },
            [this](std::string_view j) { add(analytics_, j); }};
  }
  std::vector<std::string> states() const { return get(states_); }
  std::vector<std::string> errors() const { return get(errors_); }
  std::vector<std::string> analytics() const { return get(analytics_); }
  // The "event_name" of each analytics event, in order.
  std::vector<std::string> analytics_names() const;
  // The "code" of each error report, in order.
  std::vector<std::uint32_t> error_codes() const;
  PublishedState last_state() const;
  // Waits until `count` states have arrived.
  bool wait_for_states(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return states_.size() >= count; });
  }
  void clear() {
    std::lock_guard lock(mutex_);
    states_.clear();
    errors_.clear();
    analytics_.clear();
  }

 private:
  // Notified under the lock: a waiting test may end (and free this) as soon
  // as the lock is free.
  void add(std::vector<std::string>& to, std::string_view json) {
    std::lock_guard lock(mutex_);
    to.emplace_back(json);
    changed_.notify_all();
  }
  std::vector<std::string> get(const std::vector<std::string>& from) const {
    std::lock_guard lock(mutex_);
    return from;
  }
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> states_, errors_, analytics_;
};

// A record as SetTargetManifest makes it, with an install directory below
// `root`.
ApplicationInfo make_record(const std::filesystem::path& root, const std::string& application_id,
                            const std::string& branch_id);

// A manifest of `size` bytes as an update reports it.
tessaron::manifest::Manifest installed_manifest(std::uint64_t size);

// Drives one manager from the test thread: each message the host (or a
// scripted operation) sends is handled by one pass of the loop.
class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest();

  // A configuration whose one install path is `root()`.
  Config config() const;
  // Makes the manager (with `config()` unless given), loads and publishes as
  // `run` does before its loop.
  void start(std::optional<Config> config = std::nullopt);
  // Sends as the engine handle does, then runs passes until nothing is queued.
  void request(tessaron::message::Request request);
  void pump();
  // SetTargetManifest of a branch (name "Game <application id>"), and a
  // SetCurrentTask, as the host sends them.
  void target(const std::string& application_id, const std::string& branch_id,
              const std::string& build_id = "build-2");
  void set_task(const std::string& application_id, const std::string& branch_id,
                tessaron::message::TaskAction action = tessaron::message::TaskAction::Patch);
  // Targets the branch, makes it the current task, resumes: the update has
  // started when this returns.
  const StartedOperation& start_patch(const std::string& application_id, const std::string& branch_id);
  // The branch's stored record; fails the test when missing.
  const ApplicationInfo& record(const std::string& application_id, const std::string& branch_id) const;
  // The text of the branch's "application_info.json", or "" when missing.
  std::string record_file(const std::string& application_id, const std::string& branch_id) const;
  std::vector<std::string> debug_log() const;

  const std::filesystem::path& root() const { return root_.path(); }

  static tessaron_logging::testing::LogCapture& log() { return tessaron_logging::testing::LogCapture::instance(); }

  tessaron_testing::TempDir root_{"tessaron-manager"};
  std::shared_ptr<FakeOperations> ops_ = std::make_shared<FakeOperations>();
  HostEvents host_;
  // The engine handle's sending end.
  std::optional<MessageSender> handle_;
  std::unique_ptr<ApplicationManager> manager_;
  bool ended_ = false;
};

}  // namespace corvane_tessaron::application_manager::testing

template <>
struct tessaron_json::Record<corvane_tessaron::application_manager::testing::PublishedState> {
  using T = corvane_tessaron::application_manager::testing::PublishedState;
  static constexpr std::string_view name = "PublishedState";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("applications", &T::applications),
      tessaron_json::optional("current_task", &T::current_task),
      tessaron_json::optional("next_task", &T::next_task), tessaron_json::required("paused", &T::paused));
};
