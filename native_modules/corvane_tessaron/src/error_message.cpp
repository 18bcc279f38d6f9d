/*
 * Turns an engine error into a JSON report and passes it to a callback. Each report is built by
 * capture_with_info, which captures the error first and puts the resulting id in the message. If
 * the message cannot be written, a second report about that failure takes its place. The two
 * noexcept entry points, handle_error and report_creation_error, stop every exception here and
 * report it as a crash.
 */
#include "corvane_tessaron/error_message.hpp"

#include <exception>
#include <map>
#include <utility>

#include "corvane_tessaron/error_utils.hpp"
#include "corvane_tessaron/version.hpp"
#include "crash_report/redact.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/maybe_convert_error.hpp"
#include "tessaron_json/writer.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("corvane_tessaron::application_manager");

namespace corvane_tessaron::application_manager {
namespace {

using tessaron::application_info::ApplicationInfo;
using tessaron_error::Error;
using tessaron_error::TessaronError;
namespace debug_text = tessaron_error::debug_text;

// The context in a fixed order, so that equal reports give equal texts.
std::map<std::string, std::string> sorted(const std::unordered_map<std::string, std::string>& context) {
  return {context.begin(), context.end()};
}

void write_optional(tessaron_json::Writer& w, const std::optional<std::string>& value) {
  if (value) {
    w.string(*value);
  } else {
    w.null();
  }
}

}  // namespace

// Calls the callback at most once, with either the report or its fallback. Only an Error thrown
// while writing is handled here; failures from building a message or from the callback reach the
// caller.
void deliver_error_report(const Error& error, std::string_view source, std::optional<ApplicationInfo> info,
                          std::string_view fallback_source, const ErrorCallback& callback) {
  std::string json;
  const ErrorMessage message = ErrorMessage::capture_with_info(error, source, std::move(info));
  try {
    message.write(json);
  } catch (const Error& write_failure) {
    TLOG_WARN("Failed to send error message! error={} message={}",
              crash_report::redact_secrets(write_failure.debug()), crash_report::redact_secrets(message.debug()));
    // The fallback is captured as an error of its own, so it has its own id, and it names no
    // application or branch.
    const ErrorMessage fallback =
        ErrorMessage::capture_with_info(Error(TessaronError::ErrorSerializationFailed()), fallback_source, std::nullopt);
    try {
      fallback.write(json);
    } catch (const Error&) {
      // Not even the fallback could be written, so the callback is not called.
      return;
    }
  }
  callback(json);
}

ErrorMessage ErrorMessage::capture_with_info(const Error& error, std::string_view source,
                                             std::optional<ApplicationInfo> info) {
  // Capture must come before the ids are moved out of info below, or it would see emptied strings.
  const crash_report::Uuid id = error_utils::capture(error, source, info);
  ErrorMessage message;
  // An error of another type leaves inner at its default, and the code and context below then come
  // from that default. For this reason inner must be set before them.
  if (const auto* kind = error.as<TessaronError>()) message.inner = *kind;
  if (info) {
    message.application_id = std::move(info->application_id);
    message.branch_id = std::move(info->branch_id);
  }
  message.code = static_cast<std::uint32_t>(message.inner.code());
  message.uuid = id.simple();
  message.context = message.inner.context(kVersion);
  return message;
}

ErrorMessage ErrorMessage::capture(const Error& error, std::string_view source) {
  return capture_with_info(error, source, std::nullopt);
}

// Missing ids are written as null rather than left out, so the set of top-level keys is constant.
// Context entries come out in key order: b then a in the map is still written as a, b.
void ErrorMessage::write(std::string& out) const {
  tessaron_json::Writer w(out, true);
  w.begin_object();
  w.key("code");
  w.integer(code);
  w.key("uuid");
  w.string(uuid);
  w.key("application_id");
  write_optional(w, application_id);
  w.key("branch_id");
  write_optional(w, branch_id);
  w.key("context");
  w.begin_object();
  for (const auto& [key, value] : sorted(context)) {
    w.key(key);
    w.string(value);
  }
  w.end_object();
  w.end_object();
  w.finish();
}

std::string ErrorMessage::to_json() const {
  std::string out;
  write(out);
  return out;
}

std::string ErrorMessage::debug() const {
  std::string context_text = "{";
  for (const auto& [key, value] : sorted(context)) {
    // The text starts as a lone brace of size 1, so the first entry gets no comma; once an entry
    // is in, the size exceeds 1 and each later one is preceded by a separator.
    if (context_text.size() > 1) context_text += ", ";
    context_text += debug_text::quote(key) + ": " + debug_text::quote(value);
  }
  context_text += "}";
  return "ErrorMessage { code: " + std::to_string(code) + ", uuid: " + debug_text::quote(uuid) +
         ", application_id: " + debug_text::of(application_id) + ", branch_id: " + debug_text::of(branch_id) +
         ", context: " + context_text + ", inner: " + inner.debug() + " }";
}

// The catch-all covers conversion, logging, delivery and the callback itself; without it, an
// exception leaving this noexcept function would terminate the process.
void handle_error(Error error, std::string_view source, std::optional<ApplicationInfo> info,
                  const ErrorCallback& callback) noexcept {
  try {
    // Conversion comes first, so the log line and the report both describe the converted error.
    const Error converted = tessaron_error::maybe_convert_error(std::move(error));
    TLOG_DEBUG("Error! {}", crash_report::redact_secrets(converted.debug()));
    deliver_error_report(converted, source, std::move(info), error_source::kHandleError, callback);
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
  }
}

// Unlike handle_error, this delivers the error unconverted and uses the same source for the report
// and its fallback.
void report_creation_error(Error error, const ErrorCallback& callback) noexcept {
  try {
    deliver_error_report(error, error_source::kNew, std::nullopt, error_source::kNew, callback);
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
  }
}

}  // namespace corvane_tessaron::application_manager
