/*
 * Carries the progress and outcome of a launch setup run to the host through one reply function,
 * whose three texts are the error, the final result and the progress. The run calls back into one
 * LaunchSetupReplies object, and its finished_ flag lets a single final answer through: later
 * progress is dropped and a later outcome is only logged.
 */
#include "corvane_tessaron/launch_setup_reply.hpp"

#include <exception>
#include <string>

#include "corvane_tessaron/error_message.hpp"
#include "crash_report/redact.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("corvane_tessaron::launch_setup_reply");

namespace corvane_tessaron::launch_setup_reply {
namespace {

using application_manager::error_source::kRunLaunchSetup;
using tessaron_error::Error;
using tessaron_error::TessaronError;

std::string outcome_debug(const std::optional<Error>& failure) {
  return failure ? failure->failure().debug() : std::string("success");
}

}  // namespace

// The numbers travel as decimal strings: script 2 of 5 is sent as "2" and "5".
void LaunchSetupReplies::progress(std::string_view name, std::uint64_t number, std::uint64_t count) {
  if (finished_) return;
  const InstallScriptsState state{std::string(name), std::to_string(number), std::to_string(count)};
  std::string json;
  try {
    json = tessaron_json::to_string_pretty(state);
  } catch (const Error& write_failure) {
    // A state that cannot be written ends the conversation: this error becomes the final answer,
    // though the run itself may go on.
    reply_with_error(
        Error(TessaronError::MessageSerializationFailed(tessaron_json::debug_string(state), write_failure.debug())));
    return;
  }
  reply_("", "", json);
}

void LaunchSetupReplies::finish(const std::optional<Error>& failure) {
  if (finished_) {
    // The host has had its final answer (a progress state that could not be
    // written); this outcome goes to the log only.
    TLOG_WARN("Launch setup already answered. outcome={}", crash_report::redact_secrets(outcome_debug(failure)));
    return;
  }
  if (failure) {
    reply_with_error(*failure);
  } else {
    finished_ = true;
    reply_("", "{}", "");
  }
}

void LaunchSetupReplies::reply_with_error(const Error& failure) {
  // Set before the reply goes out, so that a reply that throws or calls back in cannot lead to a
  // second final answer.
  finished_ = true;
  application_manager::deliver_error_report(failure, kRunLaunchSetup, std::nullopt, kRunLaunchSetup,
                                            [this](const std::string& json) { reply_(json, "", ""); });
}

// The returned function holds a bare pointer to this object, which must outlive each call of it;
// the same goes for final_reply.
tessaron::launch_setup::ProgressFunction LaunchSetupReplies::progress_function() {
  return [this](std::string_view name, std::uint64_t number, std::uint64_t count) { progress(name, number, count); };
}

tessaron::launch_setup::FinalReply LaunchSetupReplies::final_reply() {
  return [this](const std::optional<Error>& failure) { finish(failure); };
}

void run_launch_setup(const absolute_path::AbsolutePath& install_dir, std::string_view platform,
                      const tessaron::message::ReplyFunction& reply,
                      const tessaron::launch_setup::ScriptServices& services) noexcept {
  try {
    LaunchSetupReplies replies(reply);
    tessaron::launch_setup::run_and_reply(install_dir, platform, replies.progress_function(), replies.final_reply(),
                                          services);
  } catch (...) {
    // Only allocation can fail before the run starts; the thread must still
    // end quietly.
    tessaron_error::report_crash(std::current_exception());
  }
}

}  // namespace corvane_tessaron::launch_setup_reply
