#include "corvane_tessaron/command_answer.hpp"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "corvane_tessaron/error_message.hpp"
#include "crash_report/redact.hpp"
#include "tessaron/message/overloaded.hpp"
#include "tessaron/util/size_as_kb.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/json_error.hpp"
#include "tessaron_json/utf8.hpp"

namespace corvane_tessaron::command {
namespace {

namespace message = tessaron::message;
using tessaron::message::Message;
using tessaron::message::MessageSender;
using tessaron_error::Error;
using tessaron_error::TessaronError;

DirectoryAnswer answer_directory(const std::string& path, const DirectoryQuery& query_directory) {
  const DirectoryInfo info = query_directory(absolute_path::AbsolutePath::with_path(path));
  return DirectoryAnswer{info.has_permission, std::to_string(tessaron::util::size_as_kb(info.drive.available)),
                         std::to_string(tessaron::util::size_as_kb(info.drive.total))};
}

SendRequest to_manager(message::Request request) { return SendRequest{Message(std::move(request))}; }

// The variant's name in the text is the one it has always had: the text is
// pinned.
[[noreturn]] void fail_unserializable(std::string_view variant) {
  throw tessaron_error::Error(tessaron_json::JsonError(
      "the enum variant CommandResult::" + std::string(variant) + " cannot be serialized", 0, 0));
}

ImmediateAnswer error_answer(const Error& error) {
  return ImmediateAnswer{ImmediateAnswer::Kind::Error,
                         application_manager::ErrorMessage::capture_with_info(
                             error, application_manager::error_source::kCommand, std::nullopt)
                             .to_json()};
}

// The reader's failure without the value it quotes from the text ("unknown
// variant `x`", "invalid type: integer `7`", "invalid type: string \"x\"",
// "invalid value: integer `n`"): the text it comes from shows a known
// command's name and no other value, so neither does the failure. An unknown
// command's name is such a value too. Member names ("duplicate field `k`",
// only ever a declared one) and counts ("invalid length 2") are shown
// anyway.
std::string without_hidden_value(const std::string& message, const std::optional<std::string>& command_name) {
  std::size_t head = 0;
  for (const std::string_view prefix : {"unknown variant ", "invalid type: ", "invalid value: "}) {
    if (message.starts_with(prefix)) head = prefix.size();
  }
  // The expectation is the engine's own text and never holds ", expected ";
  // the value quoted before it may.
  const std::size_t expected = message.rfind(", expected ");
  if (head == 0 || expected == std::string::npos || expected < head) return message;
  const std::size_t open = message.find_first_of("`\"", head);
  if (open == std::string::npos || open >= expected || message[expected - 1] != message[open] || expected - 1 == open) {
    return message;
  }
  const std::string_view quoted = std::string_view(message).substr(open + 1, expected - 1 - open - 1);
  if (head == std::string_view("unknown variant ").size() && quoted == command_name) return message;
  return message.substr(0, open + 1) + std::string(crash_report::kRedacted) + message.substr(expected - 1);
}

// DeserializationFailed for a text the reader rejected, shown by its
// structure alone: the host logs and shows the report, and it is a crash
// report too.
Error unreadable_command(const Error& failure, std::string_view text) {
  crash_report::RedactedCommand redacted = shown_command(text);
  std::string inner = failure.failure().debug();
  if (const auto* json = failure.as<tessaron_json::JsonError>(); json != nullptr) {
    inner = tessaron_json::JsonError(without_hidden_value(json->message(), redacted.command_name), json->line(),
                                     json->column())
                .debug();
  }
  return Error(TessaronError::DeserializationFailed(std::move(inner), std::move(redacted.text)));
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

// Answers the command; a crash escapes it, and only before an answer function
// has been handed to the manager: the hand-over is its last step.
std::optional<ImmediateAnswer> answer_or_crash(std::string_view command_bytes, const MessageSender& sender,
                                               message::ReplyFunction answer_later,
                                               const DirectoryQuery& query_directory) {
  // Text from a C string is read as it stands when it is valid UTF-8 (the
  // usual case), or else as a repaired copy. This is the only repair of a
  // command's text.
  std::string repaired;
  std::string_view text = command_bytes;
  if (tessaron_json::check_utf8(command_bytes)) {
    repaired = tessaron_json::lossy_utf8(command_bytes);
    text = repaired;
  }
  std::optional<Command> command;
  try {
    command = Command::read(text);
  } catch (const Error& e) {
    return error_answer(unreadable_command(e, text));
  }

  std::optional<CommandOutcome> outcome;
  try {
    outcome = handle(std::move(*command), std::move(answer_later), query_directory);
  } catch (const Error& e) {
    return error_answer(e);
  }

  return std::visit(
      message::Overloaded{
          [&](DirectoryAnswer&) -> std::optional<ImmediateAnswer> {
            return ImmediateAnswer{ImmediateAnswer::Kind::Result, outcome->to_json()};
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
      static_cast<CommandOutcome::Base&>(*outcome));
}

}  // namespace

crash_report::RedactedCommand shown_command(std::string_view text) {
  const crash_report::CommandNames known{kCommandTag, kCommandNames, command_member_names()};
  return crash_report::redact_command(text, known);
}

std::string CommandOutcome::to_json() const {
  return std::visit(message::Overloaded{
                        [](const DirectoryAnswer& answer) {
                          tessaron_json::Writer w(true);
                          w.begin_object();
                          w.key("type");
                          w.string("QueryDirectory");
                          w.key("has_permission");
                          w.boolean(answer.has_permission);
                          w.key("available_kb");
                          w.string(answer.available_kb);
                          w.key("total_kb");
                          w.string(answer.total_kb);
                          w.end_object();
                          return w.take();
                        },
                        [](const SendRequest&) -> std::string { fail_unserializable("SendRequest"); },
                        [](const SendRequestDeferCallback&) -> std::string {
                          fail_unserializable("SendRequestDeferCallback");
                        },
                    },
                    static_cast<const Base&>(*this));
}

std::string default_result_json() { return "{}"; }

CommandOutcome handle(Command command, message::ReplyFunction answer_later, const DirectoryQuery& query_directory) {
  return std::visit(
      message::Overloaded{
          [&](QueryDirectory& q) -> CommandOutcome { return answer_directory(q.path, query_directory); },
          [](Resume&) -> CommandOutcome { return to_manager(message::Resume{}); },
          [](Pause&) -> CommandOutcome { return to_manager(message::Pause{}); },
          [](SetTargetManifestRequest& r) -> CommandOutcome { return to_manager(std::move(r)); },
          [](SetCurrentTaskRequest& r) -> CommandOutcome { return to_manager(std::move(r)); },
          [](SetCredentialsRequest& r) -> CommandOutcome { return to_manager(std::move(r)); },
          [](Uninstall& b) -> CommandOutcome {
            return to_manager(message::Uninstall{std::move(static_cast<ApplicationBranch&>(b))});
          },
          [](Cancel& b) -> CommandOutcome {
            return to_manager(message::Cancel{std::move(static_cast<ApplicationBranch&>(b))});
          },
          [&](RunLaunchSetup& b) -> CommandOutcome {
            return SendRequestDeferCallback{Message(message::RunLaunchSetupRequest{
                std::move(b.application_id), std::move(b.branch_id), std::move(answer_later)})};
          },
      },
      static_cast<Command::Base&>(command));
}

ImmediateAnswer crash_answer(const std::exception_ptr& crash) {
  const std::string text = tessaron_error::panic_err_to_string(crash);
  return error_answer(Error(tessaron_error::ForeignFailure("panic", text, text)));
}

std::optional<ImmediateAnswer> answer_command(std::string_view command_bytes, const MessageSender& sender,
                                              message::ReplyFunction answer_later,
                                              const DirectoryQuery& query_directory) {
  try {
    return answer_or_crash(command_bytes, sender, std::move(answer_later), query_directory);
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
