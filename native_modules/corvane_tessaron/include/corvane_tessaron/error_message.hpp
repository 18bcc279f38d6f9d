// Error reports: every failure the engine reports to the host takes the form
// of an `ErrorMessage`, written as pretty JSON. The same record serves the
// error callback (`handle_error`), the error answer of a command and the
// error answer of a launch setup.
//
// JSON form, always these five keys in this order (two-space indent, no line
// break after the final brace):
//   {
//     "code": 2034,                               the kind's code; 9001 for any other failure
//     "uuid": "9f0c...",                          the crash-report event id, 32 lowercase hex
//                                                 digits; 32 zeros without a crash-report client
//     "application_id": "app" | null,             from the record given with the failure
//     "branch_id": "branch" | null,
//     "context": {"description": "...", "version": "1.10.2", ...}
//   }
// "context" is TessaronError::context of the reported kind with the engine
// version; its keys are written sorted, but readers must look them up by name
// (their order is not part of the format). The reported kind itself (`inner`)
// is not written.
//
// Building a record reports the failure to the crash-report client first
// (error_utils::capture), so that every report the host sees is also a crash
// report with the same id. A failure that is not a TessaronError is reported
// as UnknownError (9001, context "description" = "Unknown error"); its own
// text and causes reach only the crash report.
//
// Thread rule: `capture_with_info` may run on any thread (the manager's, the
// host's, a launch setup's); `handle_error` runs on the manager thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessaron/application_info.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"

namespace corvane_tessaron::application_manager {

// The source texts: which step of the engine a report comes from.
namespace error_source {
inline constexpr std::string_view kNew = "new";
inline constexpr std::string_view kLoadApplications = "load_applications";
inline constexpr std::string_view kMaybeStart = "maybe_start";
inline constexpr std::string_view kHandleMessage = "handle_message";
inline constexpr std::string_view kSend = "send";
inline constexpr std::string_view kSendAnalytics = "send_analytics";
inline constexpr std::string_view kHandleUpdateExit = "handle_update_exit";
inline constexpr std::string_view kHandleUninstallExit = "handle_uninstall_exit";
inline constexpr std::string_view kHandleCancelExit = "handle_cancel_exit";
inline constexpr std::string_view kHandleError = "handle_error";
inline constexpr std::string_view kCommand = "command";
inline constexpr std::string_view kHandleRunLaunchSetup = "handle_run_launch_setup";
inline constexpr std::string_view kRunLaunchSetup = "run_launch_setup";
}  // namespace error_source

struct ErrorMessage {
  std::uint32_t code = 9001;
  std::string uuid;
  std::optional<std::string> application_id;
  std::optional<std::string> branch_id;
  std::unordered_map<std::string, std::string> context;
  tessaron_error::TessaronError inner;  // not written

  // Builds the report of `error` from `source`, with the branch of `info`.
  // Throws nothing but allocation failures.
  static ErrorMessage capture_with_info(const tessaron_error::Error& error, std::string_view source,
                                        std::optional<tessaron::application_info::ApplicationInfo> info);
  static ErrorMessage capture(const tessaron_error::Error& error, std::string_view source);

  // The pretty JSON text, written into `out` (its content replaced).
  // Throws: tessaron_error::Error holding a tessaron_json::JsonError when a
  // text is not valid UTF-8; `out` then holds an unfinished text.
  void write(std::string& out) const;
  std::string to_json() const;

  // ErrorMessage { code: 2034, uuid: "...", application_id: None, branch_id:
  // None, context: {...}, inner: <the kind's debug form> }
  std::string debug() const;
};

// Where the manager's reports go: its error callback, called with the JSON.
using ErrorCallback = std::function<void(const std::string& json)>;

// Builds the report of `error` from `source` with the branch of `info`,
// writes it and calls `callback` once with the JSON. When the record cannot
// be written: logs at warning level "Failed to send error message! error="
// <the writer's failure> " message=" <the record's debug form>, then delivers
// the report of ErrorSerializationFailed (2007) from `fallback_source` without
// a record instead; should that fail too, `callback` is not called. Throws
// only what `callback` throws, and allocation failures.
void deliver_error_report(const tessaron_error::Error& error, std::string_view source,
                          std::optional<tessaron::application_info::ApplicationInfo> info,
                          std::string_view fallback_source, const ErrorCallback& callback);

// The application manager's road to the host:
//   1. an I/O failure in the chain becomes FileNotFound, IoPermissionError or
//      DiskFull (tessaron_error::maybe_convert_error);
//   2. logs at debug level, target "corvane_tessaron::application_manager",
//      "Error! " and the converted failure's debug form;
//   3. builds its record and writes it; calls `callback` once with the JSON.
//   When the record cannot be written: logs at warning level "Failed to send
//   error message! error=" <the writer's failure> " message=" <the record's
//   debug form>, then reports ErrorSerializationFailed (2007) from
//   "handle_error" without a record instead; should that fail too, nothing
//   reaches the host.
// Log lines pass through crash_report::redact_secrets. Never throws: a crash
// of the callback goes to the process-wide crash hook.
void handle_error(tessaron_error::Error error, std::string_view source,
                  std::optional<tessaron::application_info::ApplicationInfo> info,
                  const ErrorCallback& callback) noexcept;

// The report of a failed manager creation: step 3 above, from "new" (also the
// fallback record), on the creating thread.
void report_creation_error(tessaron_error::Error error, const ErrorCallback& callback) noexcept;

}  // namespace corvane_tessaron::application_manager
