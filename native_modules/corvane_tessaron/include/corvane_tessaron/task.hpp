// `Task`: one patch task of the application manager (its current or its next
// task), and `PostExitAction`: the uninstall or cancel the manager runs once
// the running patch has exited.
//
// JSON form of a task, as the state JSON shows "current_task" and
// "next_task" (written only, never read):
//   {"application_id": "100", "branch_id": "200",
//    "patch_id": "<32 lowercase hex digits>", "action": "Patch" | "Repair"}
// `patch_id` is the engine instance's identifier, the same for every task of
// one engine, and the nonce of the task's analytics events.
//
// Text forms for log lines: Task { application_id: "100", branch_id: "200",
// patch_id: "...", action: Patch }; "Uninstall" or "Cancel".
//
// Two tasks are for the same branch when both identifiers are equal; the
// action and the patch id take no part in that.
//
// Thread rule: plain values, owned by the manager thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessaron/message/task_action.hpp"
#include "tessaron_json/codec.hpp"

namespace corvane_tessaron::application_manager {

struct Task {
  std::string application_id;
  std::string branch_id;
  std::string patch_id;
  tessaron::message::TaskAction action = tessaron::message::TaskAction::Patch;

  // True when the task is for the branch (`application_id`, `branch_id`).
  bool is_for(std::string_view application, std::string_view branch) const noexcept {
    return application_id == application && branch_id == branch;
  }

  friend bool operator==(const Task&, const Task&) = default;
};

enum class PostExitAction : std::uint8_t { Uninstall, Cancel };

}  // namespace corvane_tessaron::application_manager

template <>
struct tessaron_json::Record<corvane_tessaron::application_manager::Task> {
  using T = corvane_tessaron::application_manager::Task;
  static constexpr std::string_view name = "Task";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("application_id", &T::application_id),
      tessaron_json::required("branch_id", &T::branch_id), tessaron_json::required("patch_id", &T::patch_id),
      tessaron_json::required("action", &T::action));
};

template <>
struct tessaron_json::StringEnum<corvane_tessaron::application_manager::PostExitAction> {
  using PostExitAction = corvane_tessaron::application_manager::PostExitAction;
  static constexpr std::string_view name = "PostExitAction";
  static constexpr tessaron_json::EnumName<PostExitAction> values[] = {
      {PostExitAction::Uninstall, "Uninstall", "Uninstall"},
      {PostExitAction::Cancel, "Cancel", "Cancel"},
  };
};
