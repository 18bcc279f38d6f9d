// The application manager's scheduling rules: pause, the current and next
// task, and the nonce of analytics events.
//
//   trigger                                   current      next         patch        paused
//   Pause                                     -            -            interrupted  set
//   SetCurrentTask X, X is the current task   -            -            -            -
//   SetCurrentTask X, a patch runs            -            X            interrupted  -
//   SetCurrentTask X, no patch runs           X            none         -            -
//   Uninstall/Cancel X, X runs                -            cleared if X interrupted  -
//   Uninstall/Cancel X, otherwise             cleared if X cleared if X -            -
//   patch exit, success, or interrupted by a
//     SetCurrentTask, Uninstall or Cancel,
//     not paused                              next (or none) none      none         -
//     paused                                  -            -            none         -
//   patch exit, interrupted otherwise (a
//     Pause, Resumed before the exit)         -            -            none         -
//   patch exit, failed                        -            -            none         set
// (requests: manager_requests.cpp; exits: manager_events.cpp; the start of
// the current task: application_manager.cpp.)
#include "corvane_tessaron/application_manager.hpp"

#include "tessaron/message/application_branch.hpp"

namespace corvane_tessaron::application_manager {

void ApplicationManager::handle_pause() {
  if (current_task_) {
    const Task task = *current_task_;
    send_analytics_for(task.application_id, task.branch_id, [](const ApplicationInfo& record, std::string nonce) {
      return analytics::PatchPaused::from(record, std::move(nonce));
    });
  }
  if (running_) running_->interrupt.interrupt();
  paused_ = true;
}

bool ApplicationManager::is_current_task(std::string_view application_id, std::string_view branch_id) const noexcept {
  return current_task_ && current_task_->is_for(application_id, branch_id);
}

void ApplicationManager::remove_task_if_not_patching(std::string_view application_id, std::string_view branch_id) {
  // A running current task stays: its exit handling replaces it.
  if (!running_ && is_current_task(application_id, branch_id)) current_task_.reset();
  if (next_task_ && next_task_->is_for(application_id, branch_id)) next_task_.reset();
}

std::string ApplicationManager::get_patch_id(std::string_view application_id, std::string_view branch_id) const {
  if (is_current_task(application_id, branch_id)) return current_task_->patch_id;
  return instance_id_;
}

}  // namespace corvane_tessaron::application_manager
