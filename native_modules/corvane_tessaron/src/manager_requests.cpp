// The application manager's handling of host requests: what each `Request`
// changes, which operation it starts, and what it logs.
#include <exception>
#include <memory>
#include <system_error>
#include <utility>

#include "absolute_path/absolute_path.hpp"
#include "corvane_tessaron/application_manager.hpp"
#include "corvane_tessaron/error_message.hpp"
#include "corvane_tessaron/install_directory.hpp"
#include "tessaron/message/overloaded.hpp"
#include "tessaron/registry.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"
#include "thread_utils/start_thread.hpp"

TESSARON_LOG_TARGET("corvane_tessaron::application_manager");

namespace corvane_tessaron::application_manager {
namespace {

using absolute_path::AbsolutePath;
using tessaron::application_info::Transition;
using tessaron::message::ApplicationBranch;
using tessaron::message::ReplyFunction;
using tessaron::message::TaskAction;
using tessaron_error::Error;
using tessaron_error::TessaronError;
namespace debug_text = tessaron_error::debug_text;

// The state of a branch whose task waits behind another patch: stage Queued,
// keeping the progress and pause of its last transition.
Transition queued_state(const tessaron::application_info::AppState& previous) {
  if (const Transition* t = previous.transition()) {
    return Transition{tessaron::patch::Stage::Queued, 0, 0, 0, t->progress, t->total, t->paused};
  }
  return Transition{tessaron::patch::Stage::Queued, 0, 0, 0, 0, 1, false};
}

// Answers a launch setup that cannot start with the error report of
// `failure`. Should the report not be writable, that of
// ErrorSerializationFailed takes its place: the command is always answered.
void reply_with_error(const ReplyFunction& reply, const Error& failure) {
  deliver_error_report(failure, error_source::kHandleRunLaunchSetup, std::nullopt,
                       error_source::kHandleRunLaunchSetup, [&](const std::string& json) { reply(json, "", ""); });
}

}  // namespace

ApplicationManager::Flow ApplicationManager::handle_request(tessaron::message::Request& request) {
  using namespace tessaron::message;
  return std::visit(
      Overloaded{
          [&](Resume&) {
            TLOG_DEBUG("Resume requested.");
            paused_ = false;
            return Flow::Continue;
          },
          [&](Pause&) {
            TLOG_DEBUG("Pause requested.");
            handle_pause();
            return Flow::Continue;
          },
          [&](Stop&) {
            TLOG_DEBUG("Stop requested.");
            if (!running_) return Flow::End;
            running_->interrupt.interrupt();
            stopping_ = true;
            return Flow::Continue;
          },
          [&](SetTargetManifestRequest& r) {
            handle_set_target_manifest(std::move(r));
            return Flow::Continue;
          },
          [&](SetCurrentTaskRequest& r) {
            handle_set_current_task(std::move(r));
            return Flow::Continue;
          },
          [&](SetCredentialsRequest& r) {
            handle_set_credentials(std::move(r.user_id), std::move(r.user_token));
            return Flow::Continue;
          },
          [&](Uninstall& r) {
            handle_uninstall(r.branch);
            return Flow::Continue;
          },
          [&](Cancel& r) {
            handle_cancel(r.branch);
            return Flow::Continue;
          },
          [&](RunLaunchSetupRequest& r) {
            handle_run_launch_setup(std::move(r));
            return Flow::Continue;
          },
      },
      static_cast<Request::Base&>(request));
}

void ApplicationManager::handle_set_credentials(std::string user_id, std::string user_token) {
  TLOG_DEBUG("Updating credentials.");
  config_.user_id = std::move(user_id);
  config_.user_token = std::move(user_token);
}

void ApplicationManager::handle_set_target_manifest(tessaron::message::SetTargetManifestRequest request) {
  TLOG_DEBUG("Received set target manifest request. request={}", tessaron_json::debug_string(request));
  // Refused before anything, also for a record that keeps its directory.
  check_install_path(request.install_path);
  ApplicationInfo* record = record_of(request.application_id, request.branch_id);
  if (record != nullptr) {
    // An existing record keeps its directory; the install path is not used.
    record->name = std::move(request.application_name);
    record->icon_hash = std::move(request.application_icon);
    record->target_manifest_ids = std::move(request.manifest_ids);
    record->target_build_id = std::move(request.build_id);
    return;
  }
  // Only a new record gets a directory, one that no other record of this
  // engine has, claimed on disk with the record saved in it, so that no other
  // engine on the same install path takes it too. A refused request (a
  // relative install path, no name, a failed claim) leaves the table as it
  // was.
  ApplicationInfo created;
  created.application_id = std::move(request.application_id);
  created.name = std::move(request.application_name);
  created.icon_hash = std::move(request.application_icon);
  created.branch_id = std::move(request.branch_id);
  created.target_build_id = std::move(request.build_id);
  created.target_manifest_ids = std::move(request.manifest_ids);
  created.install_path = claim_install_directory(request.install_path, created,
                                                 [&](const std::string& dir) { return directory_claimed(dir); });
  std::string application_id = created.application_id;
  std::string branch_id = created.branch_id;
  applications_[std::move(application_id)].emplace(std::move(branch_id), std::move(created));
}

bool ApplicationManager::directory_claimed(const std::string& dir) const {
  for (const auto& [application_id, branches] : applications_) {
    for (const auto& [branch_id, record] : branches) {
      if (same_directory(record.install_path, dir)) return true;
    }
  }
  return false;
}

void ApplicationManager::handle_set_current_task(tessaron::message::SetCurrentTaskRequest request) {
  const std::string& application_id = request.application_id;
  const std::string& branch_id = request.branch_id;
  TLOG_DEBUG("Received set current task request. application_id={} branch_id={} current_task={} next_task={}",
             application_id, branch_id, tessaron_json::debug_string(current_task_),
             tessaron_json::debug_string(next_task_));
  handle_set_credentials(std::move(request.user_id), std::move(request.user_token));
  if (is_current_task(application_id, branch_id)) {
    TLOG_DEBUG("Not enqueueing task. application_id={} branch_id={} current_task={} next_task={}", application_id,
               branch_id, tessaron_json::debug_string(current_task_), tessaron_json::debug_string(next_task_));
    return;
  }
  const auto record = [&]() -> ApplicationInfo* {
    ApplicationInfo* found = record_of(application_id, branch_id);
    if (found == nullptr) {
      TLOG_WARN("Failed to get application for set current task. application_id={} branch_id={}", application_id,
                branch_id);
    }
    return found;
  };
  TaskAction action = request.action;
  if (ApplicationInfo* r = record()) {
    // An uninstall that did not finish (its process was killed) left files
    // missing that "MANIFEST" still lists, and a repair that did not finish
    // (stopped, failed or killed) may have allocated missing files at their
    // length without their bytes: an update would find the build up to date
    // and call it complete. Only a repair, which checks every file, makes
    // them whole.
    if (r->is_uninstalling() || (r->repairing && !r->is_complete())) action = TaskAction::Repair;
    r->repairing = action == TaskAction::Repair;
  }
  Task task{application_id, branch_id, instance_id_, action};
  if (running_) {
    TLOG_DEBUG("A patch is already processing. Queueing task.");
    running_->interrupt.interrupt();
    next_task_ = std::move(task);
    if (ApplicationInfo* r = record()) r->state = queued_state(r->state);
  } else {
    current_task_ = std::move(task);
    next_task_.reset();
  }
}

bool ApplicationManager::already_uninstalling(const ApplicationBranch& branch) const {
  if (!uninstalling_.contains(branch)) return false;
  TLOG_DEBUG("Already uninstalling. application_id={} branch_id={}", debug_text::quote(branch.application_id),
             debug_text::quote(branch.branch_id));
  return true;
}

void ApplicationManager::handle_uninstall(const ApplicationBranch& branch) {
  TLOG_DEBUG("Uninstall requested.");
  if (already_uninstalling(branch)) return;
  const std::string& application_id = branch.application_id;
  const std::string& branch_id = branch.branch_id;
  remove_task_if_not_patching(application_id, branch_id);
  send_analytics_for(application_id, branch_id, [](const ApplicationInfo& record, std::string nonce) {
    return analytics::ApplicationUninstalled::from(record, std::move(nonce));
  });
  if (running_ && is_current_task(application_id, branch_id)) {
    running_->interrupt.interrupt();
    post_exit_action_ = PostExitAction::Uninstall;
    uninstalling_.insert(branch);
    return;
  }
  ApplicationInfo record;
  try {
    record = get_application_info(application_id, branch_id, "handle_uninstall");
  } catch (const Error& e) {
    TLOG_DEBUG("Failed to get application on uninstall. error={}", e.debug());
    try {
      tessaron::registry::application::unregister(branch_id);
    } catch (const Error& unregister_failure) {
      TLOG_DEBUG("Failed to unregister application. error={}", unregister_failure.debug());
    }
    return;
  }
  uninstalling_.insert(branch);
  start_uninstall(record);
}

void ApplicationManager::handle_cancel(const ApplicationBranch& branch) {
  TLOG_DEBUG("Cancel requested.");
  if (already_uninstalling(branch)) return;
  const std::string& application_id = branch.application_id;
  const std::string& branch_id = branch.branch_id;
  remove_task_if_not_patching(application_id, branch_id);
  if (!get_application_info(application_id, branch_id, "handle_cancel").is_complete()) {
    send_analytics_for(application_id, branch_id, [](const ApplicationInfo& record, std::string nonce) {
      return analytics::PatchCancelled::from(record, std::move(nonce));
    });
  }
  if (running_ && is_current_task(application_id, branch_id)) {
    running_->interrupt.interrupt();
    post_exit_action_ = PostExitAction::Cancel;
    uninstalling_.insert(branch);
    return;
  }
  const ApplicationInfo record = get_application_info(application_id, branch_id, "handle_cancel");
  uninstalling_.insert(branch);
  start_cancel_or_uninstall(record);
}

void ApplicationManager::handle_run_launch_setup(tessaron::message::RunLaunchSetupRequest request) {
  // Shared with the thread, so that the command is still answered when the
  // thread cannot start.
  auto reply = std::make_shared<ReplyFunction>(std::move(request.callback));
  try {
    const ApplicationInfo record =
        get_application_info(request.application_id, request.branch_id, "handle_run_launch_setup");
    const AbsolutePath install_dir = AbsolutePath::with_path(record.install_path);
    // The scripts run are those of the build in the directory: never another
    // branch's.
    tessaron::application_info::check_directory_owner(install_dir, record.application_id, record.branch_id);
    thread_utils::start_thread(
        thread_utils::ThreadEnd::Detached, {},
        [operations = operations_, dir = install_dir, platform = config_.platform,
         reply] { operations->run_launch_setup(dir, platform, *reply); },
        // Not to happen (the run answers every failure itself); whether the
        // command got its final answer is unknown, so none is added.
        [](std::exception_ptr crash) noexcept { tessaron_error::report_crash(crash); });
  } catch (const Error& e) {
    reply_with_error(*reply, e);
  } catch (const std::system_error& e) {
    reply_with_error(*reply, tessaron_error::io_error(e));
  }
}

}  // namespace corvane_tessaron::application_manager
