// The application manager's handling of operation events: how records and
// their files change, when analytics events fire, how failures are reported,
// and what happens when the running patch exits (the pending uninstall or
// cancel, the promotion of the next task, the end after `Stop`).
//
// Saving "application_info.json":
//   - a transition is saved when it holds `paused`, or when it changes the
//     state's kind or stage (from Complete, or to another stage); one that
//     only moves the counters is not; transitions of a branch being
//     uninstalled or cancelled are never saved;
//   - a successful update or repair, and a successful cancel, save the
//     completed record (not a cancel of a branch whose uninstall did not
//     finish: its record stays as it is); a successful uninstall deletes the
//     file;
//   - a successful cancel completes the record as the build "content" holds,
//     which the cancel read from "MANIFEST" (`installed_build`): the record's
//     installed build, or its target, when a patch to it completed without
//     the record being saved (a host killed between the patch's end and the
//     save, or a save that failed). The record then takes that build as a
//     successful update does. When "MANIFEST" names neither, nothing is
//     called complete: the record keeps its transition, as after a cancel
//     refused on purpose, and a patch or repair finishes the job;
//   - an uninstall or cancel that found its install directory holding
//     another branch's record (or one that cannot be read), or gone,
//     touched nothing there: its record, which has no directory of its own,
//     is forgotten without a save or a delete (a file there is the other
//     branch's), and the refusal is reported once. Kept, it could never be
//     removed: every later uninstall or cancel would meet the same refusal.
//   - an update or repair refused in an install directory that no longer
//     holds the branch's record (`foreign_directory`: gone, another branch's,
//     or a folder of the user's put at its path) touched nothing there
//     either: its record is forgotten the same way, with the refusal
//     reported once and "gl_patch_failed"; its task, and an uninstall or
//     cancel asked for while it ran, go with it, and the engine is not
//     paused (nothing of the branch is left to resume);
//   - a cancel that failed keeps the record as it is (its last transition).
//     It is reported, unless it was refused on purpose (`patch_kept`: the
//     patch stays for a patch or repair to finish), which is only logged.
#include <algorithm>
#include <set>
#include <utility>

#include "corvane_tessaron/application_manager.hpp"
#include "corvane_tessaron/error_message.hpp"
#include "tessaron/manifest/launch_option.hpp"
#include "tessaron/message/overloaded.hpp"
#include "tessaron/util/size_as_kb.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("corvane_tessaron::application_manager");

namespace corvane_tessaron::application_manager {
namespace {

using tessaron::application_info::Transition;
using tessaron::message::ApplicationBranch;
using tessaron_error::Error;
namespace debug_text = tessaron_error::debug_text;

// Whether a transition to `event` changes the record's state enough to be
// saved: the kind (from Complete) or the stage.
bool changes_stage(const tessaron::application_info::AppState& previous,
                   const tessaron::message::TransitionEvent& event) {
  const Transition* t = previous.transition();
  return t == nullptr || t->stage != event.stage;
}

// Removes the branch's record from the table, and the application's entry
// when it has no branch left. Requires: the record is there.
void drop_record(Applications& applications, const std::string& application_id, const std::string& branch_id) {
  auto application = applications.find(application_id);
  application->second.erase(branch_id);
  if (application->second.empty()) applications.erase(application);
}

// Which build of a record an installed "MANIFEST" describes.
enum class InstalledBuild { Installed, Target, Neither };

// Tells the build `installed` ("MANIFEST") is by its manifest ids: those of
// the record's target build, or of its installed build. It may hold more ids
// than the build's own (the redistributables' manifests merged in), so a
// build is named when every one of its ids is there; when both are, the one
// with more ids is the closer match (a target that adds a manifest to the
// installed build's). When the ids name neither, its `build_id` (empty when
// the store gave none) decides; without one, the record's installed build is
// taken, as before this was looked at.
InstalledBuild installed_build(const ApplicationInfo& record, const tessaron::manifest::Manifest& installed) {
  const std::set<std::string> present(installed.ids.begin(), installed.ids.end());
  const auto all_present = [&](const std::set<std::string>& ids) {
    return !ids.empty() && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return present.contains(id); });
  };
  const std::set<std::string> target(record.target_manifest_ids.begin(), record.target_manifest_ids.end());
  const std::set<std::string> current =
      record.manifest_ids ? std::set<std::string>(record.manifest_ids->begin(), record.manifest_ids->end())
                          : std::set<std::string>{};
  const bool is_target = all_present(target);
  const bool is_current = all_present(current);
  if (is_target && (!is_current || target.size() > current.size())) return InstalledBuild::Target;
  if (is_current) return InstalledBuild::Installed;
  if (installed.build_id.empty() || installed.build_id == record.build_id) return InstalledBuild::Installed;
  if (installed.build_id == record.target_build_id) return InstalledBuild::Target;
  return InstalledBuild::Neither;
}

// Records `manifest` as the installed build `build_id`, of the manifests
// `manifest_ids`, and the record as complete.
void take_installed_build(ApplicationInfo& record, std::string build_id, std::vector<std::string> manifest_ids,
                          const tessaron::manifest::Manifest& manifest) {
  record.manifest_ids = std::move(manifest_ids);
  record.build_id = std::move(build_id);
  record.installed_size = tessaron::util::size_as_kb(manifest.size);
  record.launch_options = tessaron::manifest::launch_options(manifest);
  record.storage = manifest.storage;
  record.should_patch = manifest.should_patch;
  record.mark_complete();
}

void log_forgotten(const ApplicationInfo& record) {
  TLOG_WARN("Forgetting the record: its install directory is not its own, or is gone. application_id={} "
            "branch_id={} install_path={}",
            debug_text::quote(record.application_id), debug_text::quote(record.branch_id),
            debug_text::quote(record.install_path));
}

}  // namespace

ApplicationManager::Flow ApplicationManager::handle_event(tessaron::message::Event& event) {
  using namespace tessaron::message;
  return std::visit(Overloaded{
                        [&](TransitionEvent& e) {
                          handle_transition(e);
                          return Flow::Continue;
                        },
                        [&](UninstallExitEvent& e) {
                          handle_uninstall_exit(e);
                          return Flow::Continue;
                        },
                        [&](CancelExitEvent& e) {
                          handle_cancel_exit(e);
                          return Flow::Continue;
                        },
                        [&](UpdateExitEvent& e) { return handle_update_exit(std::move(e)); },
                        [&](AnalyticsEvent& e) {
                          handle_analytics(e);
                          return Flow::Continue;
                        },
                    },
                    static_cast<Event::Base&>(event));
}

void ApplicationManager::handle_transition(const tessaron::message::TransitionEvent& event) {
  const bool uninstalling = is_uninstalling(event.application_id, event.branch_id);
  ApplicationInfo& record = get_application_info_mut(event.application_id, event.branch_id, "handle_transition");
  const bool save = !uninstalling && (event.paused || changes_stage(record.state, event));
  record.state = Transition::of(event.stage, event.progress_counters(), event.paused);
  if (save) record.save();
}

void ApplicationManager::handle_uninstall_exit(const tessaron::message::UninstallExitEvent& event) {
  const std::string& application_id = event.application_id;
  const std::string& branch_id = event.branch_id;
  TLOG_DEBUG("Uninstall Exit. application_id={} branch_id={} result={}", debug_text::quote(application_id),
             debug_text::quote(branch_id), tessaron_json::debug_string(event.result));
  uninstalling_.erase(ApplicationBranch::from(application_id, branch_id));
  const ApplicationInfo record = get_application_info(application_id, branch_id, "handle_uninstall_exit");
  if (!event.result.ok()) {
    handle_error(event.result.error(), error_source::kHandleUninstallExit, &record);
    if (!event.foreign_directory) return;
    log_forgotten(record);
  } else {
    try {
      record.delete_();
    } catch (const Error& e) {
      TLOG_WARN("Failed to remove application info. error={}", e.debug());
    }
  }
  drop_record(applications_, application_id, branch_id);
  remove_task_if_not_patching(application_id, branch_id);
}

void ApplicationManager::handle_cancel_exit(const tessaron::message::CancelExitEvent& event) {
  const std::string& application_id = event.application_id;
  const std::string& branch_id = event.branch_id;
  TLOG_DEBUG("Cancel Exit. application_id={} branch_id={}", debug_text::quote(application_id),
             debug_text::quote(branch_id));
  uninstalling_.erase(ApplicationBranch::from(application_id, branch_id));
  if (!event.result.ok() && event.foreign_directory) {
    const ApplicationInfo record = get_application_info(application_id, branch_id, "handle_cancel_exit");
    handle_error(event.result.error(), error_source::kHandleCancelExit, &record);
    log_forgotten(record);
    drop_record(applications_, application_id, branch_id);
    remove_task_if_not_patching(application_id, branch_id);
    return;
  }
  if (!event.result.ok()) {
    TLOG_WARN("Failed to cancel. application_id={} branch_id={} error={}", debug_text::quote(application_id),
              debug_text::quote(branch_id), event.result.error().debug());
    // The refusal that keeps a patch for a patch or repair to finish is the
    // documented silent one; anything else went wrong, and the host, which
    // sees the record keep its transition, hears why.
    if (event.patch_kept) return;
    const std::optional<ApplicationInfo> record = find_record(application_id, branch_id);
    handle_error(event.result.error(), error_source::kHandleCancelExit, record ? &*record : nullptr);
    return;
  }
  ApplicationInfo& record = get_application_info_mut(application_id, branch_id, "handle_cancel_exit");
  // A cancel discards an unfinished patch and keeps the installed build; an
  // uninstall that did not finish has already removed part of that build, and
  // calling it complete would hide that until an uninstall or a repair ends.
  if (record.is_uninstalling()) return;
  // The installed build is the one "content" holds, which need not be the
  // one the record names (see the top of this file).
  switch (event.installed ? installed_build(record, *event.installed) : InstalledBuild::Installed) {
    case InstalledBuild::Installed: break;
    case InstalledBuild::Target:
      TLOG_INFO("The cancelled patch had completed: \"MANIFEST\" holds the target build. application_id={} "
                "branch_id={} build_id={}",
                debug_text::quote(application_id), debug_text::quote(branch_id),
                debug_text::quote(record.target_build_id));
      take_installed_build(record, record.target_build_id, record.target_manifest_ids, *event.installed);
      break;
    case InstalledBuild::Neither:
      TLOG_WARN("Failed to cancel. application_id={} branch_id={} error=\"MANIFEST\" holds neither the installed "
                "build nor the target (its manifest ids are {}); the record keeps its state until a patch or repair "
                "ends",
                debug_text::quote(application_id), debug_text::quote(branch_id),
                tessaron_error::debug_text::of(event.installed->ids));
      return;
  }
  record.mark_complete();
  try {
    record.save();
  } catch (const Error& e) {
    TLOG_WARN("Failed to save application info. application_info={} error={}",
              tessaron::application_info::debug_string(record), e.debug());
  }
}

ApplicationManager::Flow ApplicationManager::handle_update_exit(tessaron::message::UpdateExitEvent event) {
  const std::string& application_id = event.application_id;
  const std::string& branch_id = event.branch_id;
  TLOG_DEBUG("Exit. current_task={} application_id={} branch_id={} post_exit_action={}",
             tessaron_json::debug_string(current_task_), debug_text::quote(application_id),
             debug_text::quote(branch_id), tessaron_json::debug_string(post_exit_action_));
  const std::optional<RunningPatch> patch = std::exchange(running_, std::nullopt);
  // An uninstall or cancel of the running branch ends its task for good.
  const bool branch_leaving = post_exit_action_.has_value();
  try {
    if (event.result.ok()) {
      handle_update_success(application_id, branch_id, event.result.value(), patch);
    } else if (event.foreign_directory) {
      forget_refused_patch(application_id, branch_id, event.result.error());
      if (!paused_) current_task_ = std::exchange(next_task_, std::nullopt);
      return stopping_ ? Flow::End : Flow::Continue;
    } else if (tessaron_error::is_interrupted(event.result.error())) {
      TLOG_DEBUG("Interrupted.");
    } else {
      // The manager pauses and keeps the failed task current, to be tried
      // again after Resume.
      handle_update_failure(application_id, branch_id, event.result.error());
      return stopping_ ? Flow::End : Flow::Continue;
    }
    run_post_exit_action(application_id, branch_id);
    // An interrupted task stays current unless another task preempted it or
    // its branch is leaving: a Pause whose Resume came before this exit has
    // nothing to show for it, and the loop starts the task again.
    const bool task_done = event.result.ok() || next_task_ || branch_leaving;
    if (!paused_ && task_done) current_task_ = std::exchange(next_task_, std::nullopt);
  } catch (const Error& e) {
    // After Stop this exit is the last thing the manager waits for: it ends
    // whatever went wrong here, once the failure is reported.
    if (!stopping_) throw;
    handle_error(e, error_source::kHandleMessage, nullptr);
  }
  return stopping_ ? Flow::End : Flow::Continue;
}

void ApplicationManager::handle_update_success(const std::string& application_id, const std::string& branch_id,
                                               const tessaron::manifest::Manifest& manifest,
                                               const std::optional<RunningPatch>& patch) {
  ApplicationInfo& record = get_application_info_mut(application_id, branch_id, "handle_update_exit");
  // What the patch installed is the target it started with, not one set
  // while it ran.
  take_installed_build(record, patch ? patch->target_build_id : record.target_build_id,
                       patch ? patch->target_manifest_ids : record.target_manifest_ids, manifest);
  try {
    record.save();
  } catch (const Error& e) {
    // The record in memory is right and the build is installed: report the
    // save and go on, or the loop would start the finished task again.
    handle_error(e, error_source::kHandleMessage, nullptr);
  }
  send_analytics_for(application_id, branch_id, [](const ApplicationInfo& r, std::string nonce) {
    return analytics::PatchComplete::from(r, std::move(nonce));
  });
}

void ApplicationManager::handle_update_failure(const std::string& application_id, const std::string& branch_id,
                                               const Error& failure) {
  TLOG_DEBUG("Error. error={}", failure.debug());
  const std::optional<ApplicationInfo> record = find_record(application_id, branch_id);
  if (!record) {
    // Nothing is left to report on or to uninstall; the branch's mark goes
    // with its pending action.
    if (std::exchange(post_exit_action_, std::nullopt)) {
      uninstalling_.erase(ApplicationBranch::from(application_id, branch_id));
    }
    not_found(application_id, branch_id, "handle_update_exit");
  }
  handle_error(failure, error_source::kHandleUpdateExit, &*record);
  send_analytics_for(application_id, branch_id, [&](const ApplicationInfo& r, std::string nonce) {
    return analytics::PatchFailed::from(r, std::move(nonce), failure);
  });
  handle_pause();
  // An uninstall or cancel asked for while the patch ran still runs: dropping
  // it would leave the branch marked as uninstalling, refusing every later
  // uninstall or cancel of it.
  run_post_exit_action(application_id, branch_id);
}

void ApplicationManager::forget_refused_patch(const std::string& application_id, const std::string& branch_id,
                                              const Error& refusal) {
  const std::optional<ApplicationInfo> record = find_record(application_id, branch_id);
  const ApplicationBranch branch = ApplicationBranch::from(application_id, branch_id);
  // An uninstall or cancel asked for while the patch ran has no record left
  // to work on.
  if (std::exchange(post_exit_action_, std::nullopt)) uninstalling_.erase(branch);
  if (!record) not_found(application_id, branch_id, "handle_update_exit");
  handle_error(refusal, error_source::kHandleUpdateExit, &*record);
  send_analytics_for(application_id, branch_id, [&](const ApplicationInfo& r, std::string nonce) {
    return analytics::PatchFailed::from(r, std::move(nonce), refusal);
  });
  log_forgotten(*record);
  drop_record(applications_, application_id, branch_id);
  remove_task_if_not_patching(application_id, branch_id);
}

void ApplicationManager::run_post_exit_action(const std::string& application_id, const std::string& branch_id) {
  // Taken first: an action left behind would run at the exit of the next
  // patch, on another branch.
  const std::optional<PostExitAction> action = std::exchange(post_exit_action_, std::nullopt);
  if (!action) return;
  const ApplicationBranch branch = ApplicationBranch::from(application_id, branch_id);
  const std::optional<ApplicationInfo> record = find_record(application_id, branch_id);
  if (!record) {
    uninstalling_.erase(branch);
    not_found(application_id, branch_id, "post_exit");
  }
  uninstalling_.insert(branch);
  if (*action == PostExitAction::Uninstall) {
    start_uninstall(*record);
  } else {
    start_cancel_or_uninstall(*record);
  }
}

void ApplicationManager::handle_analytics(const tessaron::message::AnalyticsEvent& event) {
  const auto& failure = std::get<tessaron::message::VerificationFailureEvent>(event);
  send_analytics_for(failure.application_id, failure.branch_id, [&](const ApplicationInfo& r, std::string nonce) {
    return analytics::VerificationFailed::from(r, std::move(nonce), failure.corrupted_chunks,
                                               failure.repair_attempts + 1);
  });
}

}  // namespace corvane_tessaron::application_manager
