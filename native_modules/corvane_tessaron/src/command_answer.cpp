#include "corvane_tessaron/command_answer.hpp"

#include <exception>
#include <utility>

#include "corvane_tessaron/error_message.hpp"
#include "tessaron/message/overloaded.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/utf8.hpp"

namespace corvane_tessaron::command {
namespace {

using tessaron::message::Message;
using tessaron::message::MessageSender;
using tessaron_error::Error;
using tessaron_error::TessaronError;

ImmediateAnswer error_answer(const Error& error) {
  return ImmediateAnswer{ImmediateAnswer::Kind::Error,
                         application_manager::ErrorMessage::capture_with_info(
                             error, application_manager::error_source::kCommand, std::nullopt)
                             .to_json()};
}

// Sends `message`; false, after reporting the failed send as a crash, when
// the manager has ended.
bool send(const MessageSender& sender, Message message) {
  // Only the request's name: its payload may hold credentials.
  const std::string request(message.request() != nullptr ? message.request()->name() : "an event");
  if (sender.send(std::move(message))) return true;
  tessaron_error::report_crash(
      std::make_exception_ptr(tessaron_error::Panic("Failed to send to tessaron app. request=" + request)));
  return false;
}

// Answers the command; a crash escapes it, and only before a reply function
// has been handed to the manager: the hand-over is its last step.
std::optional<ImmediateAnswer> answer_or_crash(std::string_view command_text, const MessageSender& sender,
                                               tessaron::message::ReplyFunction reply,
                                               const DirectoryQuery& query_directory) {
  // Text from a C string is read as it stands when it is valid UTF-8 (the
  // usual case, checked eight bytes at a time), or else as a repaired copy.
  std::string repaired;
  std::string_view text = command_text;
  if (tessaron_json::check_utf8(command_text)) {
    repaired = tessaron_json::lossy_utf8(command_text);
    text = repaired;
  }
  std::optional<Command> command;
  try {
    command = Command::read(text);
  } catch (const Error& e) {
    return error_answer(Error(TessaronError::DeserializationFailed(e.failure().debug(), std::string(text))));
  }

  std::optional<CommandResult> result;
  try {
    result = handle(std::move(*command), std::move(reply), query_directory);
  } catch (const Error& e) {
    return error_answer(e);
  }

  return std::visit(
      tessaron::message::Overloaded{
          [&](DirectoryAnswer&) -> std::optional<ImmediateAnswer> {
            return ImmediateAnswer{ImmediateAnswer::Kind::Result, result->to_json()};
          },
          [&](SendRequest& r) -> std::optional<ImmediateAnswer> {
            if (!send(sender, std::move(r.message))) return error_answer(Error(TessaronError::AppSendFailed()));
            return ImmediateAnswer{ImmediateAnswer::Kind::Result, default_result_json()};
          },
          [&](SendRequestDeferCallback& r) -> std::optional<ImmediateAnswer> {
            if (!send(sender, std::move(r.message))) return error_answer(Error(TessaronError::AppSendFailed()));
            return std::nullopt;
          },
      },
      static_cast<CommandResult::Base&>(*result));
}

}  // namespace

ImmediateAnswer crash_answer(const std::exception_ptr& crash) {
  const std::string text = tessaron_error::panic_err_to_string(crash);
  return error_answer(Error(tessaron_error::ForeignFailure("panic", text, text)));
}

std::optional<ImmediateAnswer> answer_command(std::string_view command_text, const MessageSender& sender,
                                              tessaron::message::ReplyFunction reply,
                                              const DirectoryQuery& query_directory) {
  try {
    return answer_or_crash(command_text, sender, std::move(reply), query_directory);
  } catch (const Error& e) {
    return error_answer(e);
  } catch (...) {
    // Not the engine's own failure (an allocation, a standard exception): a
    // crash, reported as one, and the command still gets its one answer.
    const std::exception_ptr crash = std::current_exception();
    tessaron_error::report_crash(crash);
    return crash_answer(crash);
  }
}

}  // namespace corvane_tessaron::command
