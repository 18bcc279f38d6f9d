// Crash-report capture of the engine's error reports, and the process-wide
// panic hook.
//
// `capture` is the one road from an error report (error_message.hpp) to the
// crash-report client. On the calling thread's scope it sets, persistently:
//   fingerprint  ["{{default}}"] for code 9001, otherwise [code, release]
//   "code"       the error's code (tessaron_error::code) as decimal text
//   "source"     the report's source text
//   and, with an application record, eight record tags in this order:
//   "application_id", "branch_id", "build_id" (or "None"), "target_build_id",
//   "manifest_ids" (list debug form ["a", "b"], or "None"),
//   "target_manifest_ids" (list debug form), "reparing" ("true"/"false", the
//   record's repairing flag; the tag's spelling is the one the dashboards
//   group by), "stage" (`state_tag` of the record's state).
// A capture without a record leaves the record tags of an earlier capture on
// the thread in place. Without an active client nothing is set and the nil
// id comes back.
//
// The panic hook (`set_panic_hook`) logs every crash at error level, target
// "corvane_tessaron::error_utils", as "Panic! " and the crash description
// ("panicked at 'message', file:line:column"), with credentials hidden
// (crash_report/redact.hpp). It replaces whatever hook the process had; a
// crash-report client created afterwards puts its own capture in front of it
// (sentry_client.hpp). The hook does not stop the crash: the thread edge that
// caught it goes on as before.
//
// Thread rule: every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crash_report/uuid.hpp"
#include "tessaron/app_state.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_error/failure.hpp"

namespace corvane_tessaron::error_utils {

// "corvane_tessaron@1.10.2": the release of every crash report.
std::string release_name();

// The "stage" tag of a stage: its JSON name, except `Patching`, which is
// "downloading". A value outside the ten stages gives "queued".
std::string_view stage_tag(tessaron::patch::Stage stage) noexcept;
// The "stage" tag of a record's state: "complete", or the transition's stage tag.
std::string_view state_tag(const tessaron::application_info::AppState& state) noexcept;

// Reports `error` to the bound crash-report client with the tags above.
// Returns the event id; nil when no client is active. Never throws.
crash_report::Uuid capture(const tessaron_error::Error& error, std::string_view source,
                           const std::optional<tessaron::application_info::ApplicationInfo>& info) noexcept;

void set_panic_hook();

}  // namespace corvane_tessaron::error_utils
