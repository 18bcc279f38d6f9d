// `Command`: one JSON text with which the host drives the engine, as read on
// the host's thread inside `tessaron_command`.
//
// Command JSON: one object whose member "command" names the command; the
// payload's keys stand beside it in the same object, in any order, "command"
// first, last or between them. Keys a command does not define are ignored
// (for "Resume" and "Pause" every other key):
//
//   {"command": "Pause"}
//   {"user_token": "t", "command": "SetCredentials", "user_id": "u"}
//
//   #  command name          payload (keys in declared order)
//   0  "QueryDirectory"      "path"
//   1  "Resume"              none
//   2  "Pause"               none
//   3  "SetTargetManifest"   SetTargetManifestRequest: "application_id",
//                            "application_name", "application_icon" (string or
//                            null, may be absent), "branch_id", "build_id",
//                            "manifest_ids" (array of strings), "install_path"
//   4  "SetCurrentTask"      SetCurrentTaskRequest: "application_id",
//                            "branch_id", "action" ("Patch" or "Repair"),
//                            "user_id", "user_token"
//   5  "SetCredentials"      SetCredentialsRequest: "user_id", "user_token"
//   6  "Uninstall"           ApplicationBranch: "application_id", "branch_id"
//   7  "Cancel"              ApplicationBranch
//   8  "RunLaunchSetup"      ApplicationBranch
//
// The array form is read too: the name, then the payload's values by position
// in declared order (["Cancel", "10", "20"]).
//
// Reading failures (tessaron_error::Error holding a tessaron_json::JsonError):
//   - of the command's own object or array: malformed JSON, text after it
//     ("trailing characters"), nesting 128 levels deep with the command's
//     object as the first ("recursion limit exceeded"), a value that is
//     neither object nor array ("invalid type: ..., expected internally
//     tagged enum"), "command" missing, twice or not a string ("expected
//     variant identifier"), an unknown name ("unknown variant `Stop`, expected
//     one of `QueryDirectory`, ..." listing the nine in table order). These
//     carry the position where reading stopped (line from 1);
//   - of the payload, read after the name was found: a missing key (the first
//     in declared order), a key twice, a value of the wrong type, an unknown
//     action, too few or too many array elements ("invalid length 1, expected
//     struct ApplicationBranch with 2 elements"). These carry line 0, column 0.
//
// Writing (compact or pretty): {"command": name, the payload's keys in
// declared order}, "application_icon" as null when absent.
//
// Text form: the name, with the payload in parentheses when it has one, user
// tokens hidden: SetCredentials(SetCredentialsRequest { user_id: "u",
// user_token: <redacted> }).
//
// Thread rule: plain values.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "tessaron/message/application_branch.hpp"
#include "tessaron/message/request.hpp"
#include "tessaron_json/codec.hpp"

namespace corvane_tessaron::command {

using tessaron::message::ApplicationBranch;
using tessaron::message::SetCredentialsRequest;
using tessaron::message::SetCurrentTaskRequest;
using tessaron::message::SetTargetManifestRequest;

// "QueryDirectory": the directory to answer for, exactly as given.
struct QueryDirectory {
  std::string path;
  friend bool operator==(const QueryDirectory&, const QueryDirectory&) = default;
};
struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
// The three commands that name a branch, told apart by type.
struct Uninstall : ApplicationBranch {
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
struct Cancel : ApplicationBranch {
  friend bool operator==(const Cancel&, const Cancel&) = default;
};
struct RunLaunchSetup : ApplicationBranch {
  friend bool operator==(const RunLaunchSetup&, const RunLaunchSetup&) = default;
};

class Command : public std::variant<QueryDirectory, Resume, Pause, SetTargetManifestRequest, SetCurrentTaskRequest,
                                    SetCredentialsRequest, Uninstall, Cancel, RunLaunchSetup> {
 public:
  using Base = std::variant<QueryDirectory, Resume, Pause, SetTargetManifestRequest, SetCurrentTaskRequest,
                            SetCredentialsRequest, Uninstall, Cancel, RunLaunchSetup>;
  using Base::Base;

  // Reads one command text (UTF-8).
  // Throws: tessaron_error::Error holding a tessaron_json::JsonError, as above.
  static Command read(std::string_view text);

  // The command's name: "QueryDirectory", ..., "RunLaunchSetup".
  std::string_view name() const noexcept;

  friend bool operator==(const Command& a, const Command& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

// The command names, in table order (also the order the unknown-variant
// failure lists them in).
inline constexpr std::string_view kCommandNames[] = {
    "QueryDirectory", "Resume", "Pause", "SetTargetManifest", "SetCurrentTask",
    "SetCredentials", "Uninstall", "Cancel", "RunLaunchSetup"};

// The member that names the command.
inline constexpr std::string_view kCommandTag = "command";

// The member names the commands' records declare, each once, in table and
// declaration order, and with them the names of the string enumerations among
// their fields (an action may be given as {"Repair": null}, its name a
// member name). Not the tag. Made once; the texts live as long as the
// program.
std::span<const std::string_view> command_member_names();

}  // namespace corvane_tessaron::command

// ---- JSON declarations ----------------------------------------------------------

// The record name makes the array form's length failure read "struct variant
// Command::QueryDirectory with 1 element".
template <>
struct tessaron_json::Record<corvane_tessaron::command::QueryDirectory> {
  using T = corvane_tessaron::command::QueryDirectory;
  static constexpr std::string_view name = "variant Command::QueryDirectory";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("path", &T::path));
};
template <>
struct tessaron_json::Record<corvane_tessaron::command::Resume> {
  static constexpr std::string_view name = "Resume";
  static constexpr auto fields = std::make_tuple();
};
template <>
struct tessaron_json::Record<corvane_tessaron::command::Pause> {
  static constexpr std::string_view name = "Pause";
  static constexpr auto fields = std::make_tuple();
};

namespace corvane_tessaron::command {
// The commands that name a branch read and write as `ApplicationBranch` does.
template <class T>
struct BranchRecord {
  static constexpr std::string_view name = tessaron_json::Record<ApplicationBranch>::name;
  static constexpr auto fields = tessaron_json::Record<ApplicationBranch>::fields;
};
}  // namespace corvane_tessaron::command

template <>
struct tessaron_json::Record<corvane_tessaron::command::Uninstall>
    : corvane_tessaron::command::BranchRecord<corvane_tessaron::command::Uninstall> {};
template <>
struct tessaron_json::Record<corvane_tessaron::command::Cancel>
    : corvane_tessaron::command::BranchRecord<corvane_tessaron::command::Cancel> {};
template <>
struct tessaron_json::Record<corvane_tessaron::command::RunLaunchSetup>
    : corvane_tessaron::command::BranchRecord<corvane_tessaron::command::RunLaunchSetup> {};

template <>
struct tessaron_json::Tagged<corvane_tessaron::command::Command> {
  static constexpr std::string_view name = "Command";
  static constexpr std::string_view tag = corvane_tessaron::command::kCommandTag;
  static constexpr auto alternatives = std::make_tuple(
      tessaron_json::alternative<corvane_tessaron::command::QueryDirectory>("QueryDirectory"),
      tessaron_json::alternative<corvane_tessaron::command::Resume>("Resume"),
      tessaron_json::alternative<corvane_tessaron::command::Pause>("Pause"),
      tessaron_json::alternative<corvane_tessaron::command::SetTargetManifestRequest>("SetTargetManifest"),
      tessaron_json::alternative<corvane_tessaron::command::SetCurrentTaskRequest>("SetCurrentTask"),
      tessaron_json::alternative<corvane_tessaron::command::SetCredentialsRequest>("SetCredentials"),
      tessaron_json::alternative<corvane_tessaron::command::Uninstall>("Uninstall"),
      tessaron_json::alternative<corvane_tessaron::command::Cancel>("Cancel"),
      tessaron_json::alternative<corvane_tessaron::command::RunLaunchSetup>("RunLaunchSetup"));
};

// The tagged-variant codec, except that a value other than an object or array
// is expected as "internally tagged enum" without the type's name, and the
// text form names the command.
template <>
struct tessaron_json::Codec<corvane_tessaron::command::Command> {
  static corvane_tessaron::command::Command read(tessaron_json::Reader& r);
  static void write(tessaron_json::Writer& w, const corvane_tessaron::command::Command& command) {
    tessaron_json::detail::write_tagged(w, command);
  }
  static std::string debug(const corvane_tessaron::command::Command& command);
  static std::string expected() { return "internally tagged enum"; }
};
