// `ApplicationManager`: the engine instance's one scheduler. It owns the
// records of the installed application branches, the current and next task
// and the engine's flags; it receives every `Message` (host requests and
// operation events) on one channel, runs at most one patch (update or repair)
// at a time through `Operations`, and publishes its whole state to the host
// after every message it has handled.
//
// Life: `spawn` (on the host's thread inside `tessaron_create`) installs the
// panic hook, makes the crash-report client when configured, sets up the log
// file and starts the manager on a thread of its own, which nobody waits for.
// That thread (`run`) loads "application_info.json" from every directory one
// level below each absolute install path, publishes the state once and then
// loops:
//   1. start the current task unless paused or a patch runs;
//   2. wait for the next message, at most the receive timeout (30 s): none
//      only lets the logger check its size;
//   3. handle it (requests: manager_requests.cpp; events:
//      manager_events.cpp; scheduling rules: manager_scheduling.cpp); a
//      failure is reported with the source "handle_message";
//   4. publish the state, unless the manager ends (after `Stop`: at once when
//      no patch runs, otherwise after that patch's exit).
// When `run` returns the thread releases the manager: callbacks,
// crash-report client, channel ends, records. Sends into the channel fail
// from then on. The engine starts paused: no patch starts before `Resume`.
//
// State JSON, handed to the state callback after each message (pretty,
// two-space indent, no trailing line break):
//   {
//     "applications": {"<application id>": {"<branch id>": <the record as
//                      "application_info.json" holds it>}},  ({} when none)
//     "current_task": <Task> | null,       (task.hpp)
//     "next_task": <Task> | null,
//     "paused": true | false
//   }
//
// Thread rule: every member belongs to the manager thread alone; operations
// get copies (record, sender, interrupt) and report back only through
// messages. The `Interrupt` of the running patch is the one value shared
// with another thread. The three callbacks are called on the manager thread,
// one at a time, holding no lock of the manager. The public steps below are
// the loop's pieces, callable from one test thread in place of `run`.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "corvane_tessaron/analytics.hpp"
#include "corvane_tessaron/config.hpp"
#include "corvane_tessaron/operations.hpp"
#include "corvane_tessaron/sentry_client.hpp"
#include "corvane_tessaron/task.hpp"
#include "crash_report/transport.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/message/application_branch.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_logging/logger.hpp"

namespace corvane_tessaron::application_manager {

using tessaron::application_info::ApplicationInfo;

// One of the host's event functions: takes a JSON text, valid for the call.
using EventCallback = std::function<void(std::string_view json)>;

struct EventCallbacks {
  EventCallback state;
  EventCallback error;
  EventCallback analytics;
};

// Application identifier, then branch identifier, to the branch's record.
using Applications = std::map<std::string, std::map<std::string, ApplicationInfo>>;

// What `send` publishes: the manager's state at one moment, viewed in place
// (valid while the manager is not changed).
struct StateMessage {
  const Applications& applications;
  const std::optional<Task>& current_task;
  const std::optional<Task>& next_task;
  bool paused;

  // The state JSON (pretty, as at the top of this file).
  // Throws: tessaron_error::Error holding the writer's failure (a text that
  // is not valid UTF-8).
  std::string to_json() const;
  // StateMessage { applications: {...}, current_task: None, next_task: None, paused: true }
  std::string debug() const;
};

struct ManagerOptions {
  // The operations the manager starts; the patching engine's when null.
  std::shared_ptr<Operations> operations;
  // How long the loop waits for a message before it checks the log size.
  std::chrono::milliseconds receive_timeout{std::chrono::seconds(30)};
  // The transport of the crash-report client (tests record in memory); the
  // client's own when null.
  std::shared_ptr<crash_report::Transport> crash_report_transport;
};

class ApplicationManager {
 public:
  // What handling one message leaves the loop to do.
  enum class Flow { Continue, End };
  // What one pass of the loop did.
  enum class Pass { Handled, Quiet, Ended };

  // Creates the manager and starts its thread (see the top of this file);
  // returns without waiting for it. When the thread cannot start, the
  // failure is reported through the error callback on this thread with the
  // source "new", "Failed to create App. error = " and the failure go to
  // standard output, and no manager runs (sends into the channel then fail).
  // Never throws.
  static void spawn(Config config, std::string_view module_base_path, tessaron::message::MessageSender sender,
                    tessaron::message::MessageReceiver receiver, EventCallbacks callbacks,
                    ManagerOptions options = {}) noexcept;

  // A manager as `spawn` makes it, not yet running: paused, no tasks, no
  // records, a new instance identifier.
  ApplicationManager(Config config, tessaron_logging::Logger logger, tessaron::message::MessageSender sender,
                     tessaron::message::MessageReceiver receiver, EventCallbacks callbacks, ManagerOptions options,
                     std::optional<error_utils::SentryClient> sentry = std::nullopt);
  ApplicationManager(const ApplicationManager&) = delete;
  ApplicationManager& operator=(const ApplicationManager&) = delete;

  // The thread's body: start log line, `load_applications`, `send`, then
  // `run_pass` with the receive timeout until the manager ends.
  // Throws: tessaron_error::Panic "The app hung up on us!" should the channel
  // lose every sender (it cannot while the manager holds its own).
  void run();

  // Reads the record of every application directory found one level below
  // each absolute install path. A record that cannot be read is logged and
  // reported (ApplicationLoadFailed, 2034, source "load_applications"); the
  // others load. A loaded record's `install_path` becomes the directory it
  // was found in. Nothing is written to disk.
  void load_applications();

  // One pass of the loop: starts the current task, waits at most `timeout`
  // for a message, handles it and publishes the state. `Quiet` after a
  // timeout (the log size was checked), `Ended` when the manager ends (no
  // publication then).
  Pass run_pass(std::chrono::milliseconds timeout);

  // Starts the current task (the next one when there is none) when not
  // paused and no patch runs; drops a task whose branch is being uninstalled
  // or whose record is missing (reported: ApplicationNotFound, source
  // "maybe_start"), and starts nothing else in that pass.
  void start_current_task();

  // Handles one message (requests: manager_requests.cpp, events:
  // manager_events.cpp). Throws: tessaron_error::Error, the failure the loop
  // reports with the source "handle_message".
  Flow handle_message(tessaron::message::Message message);

  // Publishes the state JSON through the state callback.
  void send();

  // A copy of (or access to) the record of a branch.
  // Throws: tessaron_error::Error of kind ApplicationNotFound (101) carrying
  // both identifiers and `action`, the step that looked.
  ApplicationInfo get_application_info(std::string_view application_id, std::string_view branch_id,
                                       std::string_view action) const;
  ApplicationInfo& get_application_info_mut(std::string_view application_id, std::string_view branch_id,
                                            std::string_view action);

  // Scheduling (manager_scheduling.cpp).
  // Sends PatchPaused for the current task (when its record exists),
  // interrupts the running patch, sets `paused`.
  void handle_pause();
  // True when a current task exists and is for the branch.
  bool is_current_task(std::string_view application_id, std::string_view branch_id) const noexcept;
  // Removes the branch's next task, and its current task unless it runs.
  void remove_task_if_not_patching(std::string_view application_id, std::string_view branch_id);
  // The nonce of the branch's analytics events: its current task's patch id,
  // otherwise the instance identifier (the same text).
  std::string get_patch_id(std::string_view application_id, std::string_view branch_id) const;

  // Replaces the configuration's user id and token (logs "Updating
  // credentials."); patches started afterwards use them.
  void handle_set_credentials(std::string user_id, std::string user_token);

  // Reports a failure through the error callback (error_message.hpp).
  void handle_error(const tessaron_error::Error& error, std::string_view source,
                    const ApplicationInfo* record) const;

  // Read access for tests and log lines.
  const Applications& applications() const noexcept { return applications_; }
  const std::optional<Task>& current_task() const noexcept { return current_task_; }
  const std::optional<Task>& next_task() const noexcept { return next_task_; }
  bool paused() const noexcept { return paused_; }
  bool stopping() const noexcept { return stopping_; }
  bool patch_running() const noexcept { return running_.has_value(); }
  const std::optional<PostExitAction>& post_exit_action() const noexcept { return post_exit_action_; }
  bool is_uninstalling(std::string_view application_id, std::string_view branch_id) const;
  const Config& config() const noexcept { return config_; }
  // The instance identifier: 32 lowercase hexadecimal digits.
  const std::string& instance_id() const noexcept { return instance_id_; }
  StateMessage state() const noexcept { return {applications_, current_task_, next_task_, paused_}; }

 private:
  // The patch that runs: its interrupt, and the target it was started for,
  // which is what a success installs (a later SetTargetManifest of the same
  // branch changes the record's target, not what this patch installs).
  struct RunningPatch {
    tessaron::interrupt::Interrupt interrupt;
    std::string target_build_id;
    std::vector<std::string> target_manifest_ids;
  };

  // Requests (manager_requests.cpp).
  Flow handle_request(tessaron::message::Request& request);
  void handle_set_target_manifest(tessaron::message::SetTargetManifestRequest request);
  // Whether a stored record (loaded, or made by SetTargetManifest) has `dir` as
  // its install directory.
  bool directory_claimed(const std::string& dir) const;
  void handle_set_current_task(tessaron::message::SetCurrentTaskRequest request);
  void handle_uninstall(const tessaron::message::ApplicationBranch& branch);
  void handle_cancel(const tessaron::message::ApplicationBranch& branch);
  void handle_run_launch_setup(tessaron::message::RunLaunchSetupRequest request);
  // Logs "Already uninstalling..." and gives true when the branch has an
  // uninstall or cancel in flight or pending.
  bool already_uninstalling(const tessaron::message::ApplicationBranch& branch) const;

  // Events (manager_events.cpp).
  Flow handle_event(tessaron::message::Event& event);
  void handle_transition(const tessaron::message::TransitionEvent& event);
  void handle_uninstall_exit(const tessaron::message::UninstallExitEvent& event);
  void handle_cancel_exit(const tessaron::message::CancelExitEvent& event);
  Flow handle_update_exit(tessaron::message::UpdateExitEvent event);
  void handle_update_success(const std::string& application_id, const std::string& branch_id,
                             const tessaron::manifest::Manifest& manifest, const std::optional<RunningPatch>& patch);
  void handle_update_failure(const std::string& application_id, const std::string& branch_id,
                             const tessaron_error::Error& failure);
  // Forgets the record of a patch refused in an install directory that is
  // not the branch's any more (`UpdateExitEvent::foreign_directory`).
  void forget_refused_patch(const std::string& application_id, const std::string& branch_id,
                            const tessaron_error::Error& refusal);
  void run_post_exit_action(const std::string& application_id, const std::string& branch_id);
  void handle_analytics(const tessaron::message::AnalyticsEvent& event);

  // Starting operations. A start that throws is taken as the operation's
  // exit with that failure: the exit event is queued on the manager's own
  // channel.
  void start_patch(const Task& task, const ApplicationInfo& record);
  void start_uninstall(const ApplicationInfo& record);
  void start_cancel(const ApplicationInfo& record);
  // `tessaron::uninstall` when nothing was ever installed, else the cancel.
  void start_cancel_or_uninstall(const ApplicationInfo& record);

  // Analytics: builds the event from a fresh copy of the branch's record with
  // the branch's nonce and sends it; nothing when the record is missing.
  void send_analytics_for(std::string_view application_id, std::string_view branch_id,
                          const std::function<analytics::Event(const ApplicationInfo&, std::string nonce)>& build) const;
  std::optional<ApplicationInfo> find_record(std::string_view application_id, std::string_view branch_id) const;
  // Throws the ApplicationNotFound of a lookup by `action`.
  [[noreturn]] static void not_found(std::string_view application_id, std::string_view branch_id,
                                     std::string_view action);
  // The stored record of a branch, or null.
  ApplicationInfo* record_of(std::string_view application_id, std::string_view branch_id);

  // Declared first so that it is released last, after everything that may
  // still report through it.
  std::optional<error_utils::SentryClient> sentry_;

  // Constant after construction.
  std::shared_ptr<Operations> operations_;
  std::chrono::milliseconds receive_timeout_;
  std::string instance_id_;
  EventCallbacks callbacks_;
  analytics::AnalyticsSender analytics_;

  // Owned by the manager thread.
  Config config_;
  tessaron_logging::Logger logger_;
  tessaron::message::MessageSender sender_;
  tessaron::message::MessageReceiver receiver_;
  Applications applications_;
  std::optional<Task> current_task_;
  std::optional<Task> next_task_;
  std::optional<RunningPatch> running_;
  std::unordered_set<tessaron::message::ApplicationBranch> uninstalling_;
  std::optional<PostExitAction> post_exit_action_;
  bool paused_ = true;
  bool stopping_ = false;
};

}  // namespace corvane_tessaron::application_manager
