/*
 * Turns an error into a crash report tagged with its numeric code, its source and, when the caller
 * passes one, the application record it concerns. The scope is filled before the error is sent, so
 * the tags are in place when the report is made. A separate hook writes crashes to the log.
 */
#include "corvane_tessaron/error_utils.hpp"

#include <string>
#include <vector>

#include "corvane_tessaron/version.hpp"
#include "crash_report/client.hpp"
#include "crash_report/redact.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("corvane_tessaron::error_utils");

namespace corvane_tessaron::error_utils {
namespace {

using tessaron::application_info::ApplicationInfo;
using tessaron::patch::Stage;

// A record without an installed build or manifest list gets the text "None", so both tags are set
// on each call.
void set_record_tags(crash_report::Scope& scope, const ApplicationInfo& info) {
  scope.set_tag("application_id", info.application_id);
  scope.set_tag("branch_id", info.branch_id);
  scope.set_tag("build_id", info.build_id.value_or("None"));
  scope.set_tag("target_build_id", info.target_build_id);
  scope.set_tag("manifest_ids",
                info.manifest_ids ? tessaron_error::debug_text::of(*info.manifest_ids) : std::string("None"));
  scope.set_tag("target_manifest_ids", tessaron_error::debug_text::of(info.target_manifest_ids));
  scope.set_tag("reparing", info.repairing ? "true" : "false");
  scope.set_tag("stage", std::string(state_tag(info.state)));
}

}  // namespace

std::string release_name() { return std::string(kLibraryName) + "@" + std::string(kVersion); }

std::string_view stage_tag(Stage stage) noexcept {
  switch (stage) {
    case Stage::Queued: return "queued";
    case Stage::Planning: return "planning";
    case Stage::AllocatingDisk: return "allocating_disk";
    case Stage::Patching: return "downloading";
    case Stage::Finalizing: return "finalizing";
    case Stage::Pausing: return "pausing";
    case Stage::Verifying: return "verifying";
    case Stage::RunningInstallScripts: return "running_install_scripts";
    case Stage::Repairing: return "repairing";
    case Stage::Uninstalling: return "uninstalling";
  }
  return "queued";
}

// Only the stage is read: a paused transition gets the same tag as a running one.
std::string_view state_tag(const tessaron::application_info::AppState& state) noexcept {
  const auto* transition = state.transition();
  return transition == nullptr ? "complete" : stage_tag(transition->stage);
}

crash_report::Uuid capture(const tessaron_error::Error& error, std::string_view source,
                           const std::optional<ApplicationInfo>& info) noexcept {
  try {
    const std::string release = release_name();
    const int code = tessaron_error::code(error);
    if (crash_report::is_active()) {
      crash_report::configure_scope([&](crash_report::Scope& scope) {
        // Code 9001 gets "{{default}}" alone. Any other code is paired with the release, so code
        // 12 gives {"12", release_name()} and the same error in two releases has two fingerprints.
        scope.set_fingerprint(code == 9001 ? std::vector<std::string>{"{{default}}"}
                                           : std::vector<std::string>{std::to_string(code), release});
        scope.set_tag("code", std::to_string(code));
        scope.set_tag("source", std::string(source));
        if (info) set_record_tags(scope, *info);
      });
    }
    return crash_report::capture_error(error);
  } catch (...) {
    // The function is noexcept, so an exception leaving it would end the process; a failed report
    // becomes the nil id instead.
    return crash_report::Uuid::nil();
  }
}

void set_panic_hook() {
  tessaron_error::set_crash_hook([](const tessaron_error::CrashInfo& info) {
    // The description is redacted before it reaches the log.
    TLOG_ERROR("Panic! {}", crash_report::redact_secrets(info.description()));
  });
}

}  // namespace corvane_tessaron::error_utils
