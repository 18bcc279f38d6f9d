// `command::answer_command`: the engine side of `tessaron_command`, from the
// command text to the answer the host gets before the call returns.
//
//   1. The text (bytes up to the C string's end) is taken as UTF-8, invalid
//      sequences replaced by U+FFFD, and read as a `Command` (command.hpp).
//      Unreadable: the answer is the error report of DeserializationFailed
//      (2047) whose `inner` is the reader's failure in its debug form,
//      Error("missing field `path`", line: 0, column: 0), and whose `message`
//      is the whole text as read.
//   2. `handle` (command_handler.hpp) turns it into a `CommandResult`; its
//      failure is answered with its error report (a relative path: 9001).
//   3. By the result:
//        DirectoryAnswer           the directory answer text (a result);
//        SendRequest               the message is sent on `sender`; "{}";
//        SendRequestDeferCallback  the message is sent; no answer now: the
//                                  reply function inside it answers later.
//      A send that fails (the application manager has ended) is a crash of
//      the sending step: it passes through the process-wide crash hook (logged
//      as "Panic! ...", and reported when a crash-report client exists), and
//      the answer is the error report of AppSendFailed (2016). The unsent
//      message is released; a reply function inside it is never called.
// Error reports are `ErrorMessage`s from the source "command" without an
// application record, as pretty JSON (error_message.hpp); building one also
// makes its crash report. The command text, credentials included, stays in
// the host's answer; crash reports and log lines hide the tokens
// (crash_report/redact.hpp).
//
//   Any other failure (not a tessaron_error::Error: an allocation failure, a
//   standard exception) is a crash: it passes through the crash hook, and
//   the answer is the error report of UnknownError (9001) whose crash report
//   holds the crash's text. A reply function handed to the manager is the
//   last step of a call, so a crash never comes after it.
// Every failure ends in exactly one error answer and nothing reaches the
// manager. Requests of successive calls reach the manager in call order.
//
// Thread rule: runs on the calling thread (the host's JavaScript thread) and
// finishes there; `sender` is used by that thread only for the call.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "corvane_tessaron/command_handler.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/message/reply_function.hpp"

namespace corvane_tessaron::command {

// An answer given at once: the result text or the error text of the host's
// command function (the other text is not given).
struct ImmediateAnswer {
  enum class Kind : std::uint8_t { Result, Error };
  Kind kind = Kind::Result;
  std::string text;

  friend bool operator==(const ImmediateAnswer&, const ImmediateAnswer&) = default;
};

// The error answer of a crash: the error report of UnknownError (9001),
// made with the crash's text (which reaches only the crash report).
// Throws: allocation failures.
ImmediateAnswer crash_answer(const std::exception_ptr& crash);

// Answers one command text as above. `reply` is the command's reply function
// (made by the entry point from the host's command function), kept only by a
// "RunLaunchSetup" request that was sent. Returns the immediate answer, or
// nothing when the answers come later through `reply`.
// Throws: only an allocation failure while it answers a crash (the command
// is then unanswered, and nothing was handed to the manager).
std::optional<ImmediateAnswer> answer_command(std::string_view command_text, const tessaron::message::MessageSender& sender,
                                              tessaron::message::ReplyFunction reply,
                                              const DirectoryQuery& query_directory);

}  // namespace corvane_tessaron::command
