// The command path: how one `tessaron_command` text becomes the answer the
// host gets. The answer is what the host's command function receives (its
// texts: result, error, progress); every command gets exactly one final one.
//
// `answer_command`, from the command text to the answer given before the call
// returns:
//   1. The text (bytes up to the C string's end) is taken as UTF-8, invalid
//      sequences replaced by U+FFFD (the one repair on the way), and read as
//      a `Command` (command.hpp). Unreadable: the answer is the error report
//      of DeserializationFailed (2047) whose `inner` is the reader's failure
//      in its debug form, Error("missing field `path`", line: 0, column: 0),
//      and whose `message` is the whole text as read, shown by its
//      structure alone (`shown_command`): brackets stay, and so do the names
//      the command set knows (the command's name when it is exactly one of
//      the nine, member names that a command's record declares, the tag
//      "command"), written plainly; every other name and value is the string
//      "[redacted]", and whatever follows the point where the text stops
//      being readable JSON is the bare marker [redacted]:
//        ["SetCr\u0065dentials","4242",{"x":1}]
//          -> ["SetCredentials","[redacted]",{"[redacted]":"[redacted]"}]
//        {"command":"SetCredential","user_id":"4242"}
//          -> {"command":"[redacted]","user_id":"[redacted]"}
//      `inner` quotes no value that `message` hides ("invalid type: integer
//      `[redacted]`, expected a string", "unknown variant `[redacted]`,
//      expected one of ..."); it may quote the known command's name that
//      `message` shows.
//   2. `handle` turns it into a `CommandOutcome` (below); its failure is
//      answered with its error report (a relative path: 9001).
//   3. By the outcome:
//        DirectoryAnswer           the directory answer text (a result);
//        SendRequest               the message is sent on `sender`; the
//                                  result "{}" (queued, nothing more);
//        SendRequestDeferCallback  the message is sent; no answer now: the
//                                  answer function inside it answers later.
//      A send that fails (the application manager has ended) is a crash of
//      the sending step: it passes through the process-wide crash hook (logged
//      as "Panic! ...", and reported when a crash-report client exists), and
//      the answer is the error report of AppSendFailed (2016). The unsent
//      message is released; an answer function inside it is never called.
// Error reports are `ErrorMessage`s from the source "command" without an
// application record, as pretty JSON (error_message.hpp); building one also
// makes its crash report. Hosts log and show these reports, so neither the
// host's answer nor the crash report holds a token of the command text; crash
// reports and log lines pass through crash_report::redact_secrets as well.
//
//   Any other failure (not a tessaron_error::Error: an allocation failure, a
//   standard exception) is a crash: it passes through the crash hook, and
//   the answer is the error report of UnknownError (9001) whose crash report
//   holds the crash's text. An answer function handed to the manager is the
//   last step of a call, so a crash never comes after it.
// Every failure ends in exactly one error answer and nothing reaches the
// manager. Requests of successive calls reach the manager in call order.
//
// `handle`, what a read command becomes:
//
//   command             outcome                     the answer function
//   "QueryDirectory"    DirectoryAnswer, or failure released
//   "Resume", "Pause"   SendRequest(Resume / Pause) released
//   "SetTargetManifest" SendRequest with the payload released
//   "SetCurrentTask"    SendRequest with the payload released
//   "SetCredentials"    SendRequest with the payload released
//   "Uninstall"         SendRequest(Uninstall)      released
//   "Cancel"            SendRequest(Cancel)         released
//   "RunLaunchSetup"    SendRequestDeferCallback    moved into the request
//                       (RunLaunchSetupRequest of the
//                       two identifiers and the answer function)
//
// Payloads pass unchanged. Nothing is checked but the directory query's path:
// unknown applications, branches or builds are the manager's concern.
// `handle` sends nothing; `answer_command` sends the message.
//
// The directory query:
//   1. "path" as given must be absolute (no trimming, no normalising) and
//      hold no NUL character; otherwise the failure is
//      absolute_path::AbsolutePathError PathIsNotAbsolute or PathHoldsNul
//      (not a TessaronError: reported as 9001), before anything on disk is
//      touched;
//   2. the `DirectoryQuery` answers for it; its failure (InvalidDrive 2078,
//      DiskSpaceQueryFailed 2057, ...) is handle's failure, unchanged;
//   3. the drive's available and total bytes become whole kibibytes
//      (bytes >> 10) written in decimal, in the directory answer (pretty,
//      two-space indent, no line break after the closing brace; the sizes
//      are JSON strings):
//        {
//          "type": "QueryDirectory",
//          "has_permission": true,
//          "available_kb": "976562500",
//          "total_kb": "976562500"
//        }
//
// Ownership: an outcome owns its message (and through it an answer function);
// it is moved from `handle` to its caller, who sends the message.
// Thread rule: runs on the calling thread (the host's JavaScript thread) and
// finishes there, the directory query's file-system work included; `sender`
// is used by that thread only for the call. Shares no state.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "absolute_path/absolute_path.hpp"
#include "corvane_tessaron/command.hpp"
#include "crash_report/redact.hpp"
#include "sysinfo/disk.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/message/reply_function.hpp"

namespace corvane_tessaron::command {

// What a directory query tells of a directory: whether the engine may write
// into it, and the space of its drive.
struct DirectoryInfo {
  bool has_permission = false;
  sysinfo::disk::DiskSpace drive;
};

// The directory query `handle` calls for "QueryDirectory": answers for an
// absolute path (for its parent when the path does not exist), or throws
// tessaron_error::Error. The engine passes the patching engine's
// `query_directory`; tests pass fakes.
using DirectoryQuery = std::function<DirectoryInfo(const absolute_path::AbsolutePath& path)>;

// The answer of a directory query. The sizes are decimal texts of kibibytes.
struct DirectoryAnswer {
  bool has_permission = false;
  std::string available_kb;
  std::string total_kb;

  friend bool operator==(const DirectoryAnswer&, const DirectoryAnswer&) = default;
};

// A request for the application manager; once it is sent, the command is
// answered with the result "{}".
struct SendRequest {
  tessaron::message::Message message;
};

// The request RunLaunchSetup, which owns the command's answer function; once
// it is sent, the answers come later through that function.
struct SendRequestDeferCallback {
  tessaron::message::Message message;
};

class CommandOutcome : public std::variant<DirectoryAnswer, SendRequest, SendRequestDeferCallback> {
 public:
  using Base = std::variant<DirectoryAnswer, SendRequest, SendRequestDeferCallback>;
  using Base::Base;

  // The answer text of a `DirectoryAnswer`, pretty as above. The other two
  // have no JSON form.
  // Throws: tessaron_error::Error holding a tessaron_json::JsonError "the enum
  // variant CommandResult::SendRequest cannot be serialized" (or
  // ...::SendRequestDeferCallback ...) for them; the text is kept as it
  // always was.
  std::string to_json() const;
};

// "{}": the result of a command whose request was queued.
std::string default_result_json();

// Turns `command` into its outcome, as in the table above. `answer_later` is
// the command's answer function: kept only by "RunLaunchSetup", released
// before returning otherwise.
// Throws: tessaron_error::Error for a directory query that fails (a relative
// path, or the failure of `query_directory`).
CommandOutcome handle(Command command, tessaron::message::ReplyFunction answer_later,
                      const DirectoryQuery& query_directory);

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

// A command text as the report of its reading failure shows it (step 1):
// crash_report::redact_command with the names of the command set.
// Throws: allocation failures.
crash_report::RedactedCommand shown_command(std::string_view text);

// Answers one command text as above. `command_bytes` are the bytes of the
// host's C string, not yet repaired. `answer_later` is the command's answer
// function (made by the entry point from the host's command function), kept
// only by a "RunLaunchSetup" request that was sent. Returns the immediate
// answer, or nothing when the answers come later through `answer_later`.
// Throws: only an allocation failure while it answers a crash (the command
// is then unanswered, and nothing was handed to the manager).
std::optional<ImmediateAnswer> answer_command(std::string_view command_bytes,
                                              const tessaron::message::MessageSender& sender,
                                              tessaron::message::ReplyFunction answer_later,
                                              const DirectoryQuery& query_directory);

}  // namespace corvane_tessaron::command
