// `Request`: what the host asks of the application manager, and the payload
// records of the requests.
//
// Every command of the host but the directory query becomes one `Request`,
// sent to the manager inside a `Message` (message.hpp); `Stop` comes only from
// the engine handle's destruction, never from a command text. Variants, in tag
// order, with their payloads:
//
//   tag variant            payload                    made for the command
//   0   Resume             none                       "Resume"
//   1   Pause              none                       "Pause"
//   2   Stop               none                       (destroying the engine)
//   3   SetTargetManifest  SetTargetManifestRequest   "SetTargetManifest"
//   4   SetCurrentTask     SetCurrentTaskRequest      "SetCurrentTask"
//   5   SetCredentials     SetCredentialsRequest      "SetCredentials"
//   6   Uninstall          ApplicationBranch          "Uninstall"
//   7   Cancel             ApplicationBranch          "Cancel"
//   8   RunLaunchSetup     RunLaunchSetupRequest      "RunLaunchSetup"
//
// Each variant is a type of its own, so that `std::visit` tells them apart:
// the payload records for variants 3, 4, 5 and 8, the empty `Resume`, `Pause`
// and `Stop`, and `Uninstall` and `Cancel` holding their `ApplicationBranch`.
//
//   Request r = Pause{};
//   Request u = Uninstall{ApplicationBranch::from("10", "20")};
//   std::visit(Overloaded{[](const Pause&) {...}, [](Uninstall& u) {...}, ...}, r);  // overloaded.hpp
//
// JSON form of the payload records (the commands' payload keys): each record's
// fields by name, in declaration order; "application_icon" may be absent or
// null; every other key is required, and unknown keys are skipped. The request
// itself has no JSON form.
//
// Text forms for log lines: a payload-less variant by its name ("Resume"); the
// others as the name with the payload in parentheses, e.g.
// Uninstall(ApplicationBranch { application_id: "10", branch_id: "20" }).
// Records show every field by name in declaration order, texts quoted, with two
// exceptions: a user token shows as <redacted> (log files are shared with
// support, tokens must not reach them), and `RunLaunchSetupRequest` reads
// exactly RunLaunchSetupRequest { application_id: 10, branch_id: 20 }, the
// identifiers unquoted and the reply function never shown.
//
// Ownership: a request owns its payload and is moved, never shared: from the
// host's thread through the channel to the manager, and on into the manager's
// state or the operation it starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessaron/message/application_branch.hpp"
#include "tessaron/message/reply_function.hpp"
#include "tessaron/message/task_action.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::message {

// The build that an application branch is to be brought to.
struct SetTargetManifestRequest {
  std::string application_id;
  // The display name: the record's `name` and, cleaned, the name of a new
  // record's install directory.
  std::string application_name;
  // The icon's hash; absent when the host gave none.
  std::optional<std::string> application_icon;
  std::string branch_id;
  // The target build (the record's `target_build_id`).
  std::string build_id;
  // The target build's manifests, in order; may be empty.
  std::vector<std::string> manifest_ids;
  // The directory under which a new record's install directory is made.
  std::string install_path;

  friend bool operator==(const SetTargetManifestRequest&, const SetTargetManifestRequest&) = default;
};

// A patch the host wants to run, with the credentials to run it with.
struct SetCurrentTaskRequest {
  std::string application_id;
  std::string branch_id;
  TaskAction action = TaskAction::Patch;
  std::string user_id;
  std::string user_token;

  friend bool operator==(const SetCurrentTaskRequest&, const SetCurrentTaskRequest&) = default;
};

// New credentials for later work with the store's API: the user's identifier
// and token as the host hands them over.
struct SetCredentialsRequest {
  std::string user_id;
  std::string user_token;

  friend bool operator==(const SetCredentialsRequest&, const SetCredentialsRequest&) = default;
};

// Run an installed build's install scripts and answer the command as they
// run, through `callback` (progress replies, then one final reply). When the
// manager cannot start the run it calls `callback` once with the error report.
struct RunLaunchSetupRequest {
  std::string application_id;
  std::string branch_id;
  ReplyFunction callback;
};

struct Resume {
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct Pause {
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Uninstall {
  ApplicationBranch branch;
  friend bool operator==(const Uninstall&, const Uninstall&) = default;
};
struct Cancel {
  ApplicationBranch branch;
  friend bool operator==(const Cancel&, const Cancel&) = default;
};

class Request
    : public std::variant<Resume, Pause, Stop, SetTargetManifestRequest, SetCurrentTaskRequest,
                          SetCredentialsRequest, Uninstall, Cancel, RunLaunchSetupRequest> {
 public:
  using Base = std::variant<Resume, Pause, Stop, SetTargetManifestRequest, SetCurrentTaskRequest,
                            SetCredentialsRequest, Uninstall, Cancel, RunLaunchSetupRequest>;
  using Base::Base;

  // The variant's name: "Resume", ..., "RunLaunchSetup".
  std::string_view name() const noexcept;
};

// The variant names, in tag order.
inline constexpr std::string_view kRequestNames[] = {
    "Resume", "Pause", "Stop", "SetTargetManifest", "SetCurrentTask", "SetCredentials",
    "Uninstall", "Cancel", "RunLaunchSetup"};

// The codec of a user token: read and written as any string, shown in text
// forms as <redacted>. A number where the token belongs fails without its
// digits ("invalid type: number, expected a string"): the failure's text goes
// to error reports and logs, and the digits may be the token.
struct SecretText {
  static std::string read(tessaron_json::Reader& r);
  static void write(tessaron_json::Writer& w, const std::string& v) { tessaron_json::Codec<std::string>::write(w, v); }
  static std::string debug(const std::string&) { return "<redacted>"; }
};

}  // namespace tessaron::message

template <>
struct tessaron_json::Record<tessaron::message::SetTargetManifestRequest> {
  using T = tessaron::message::SetTargetManifestRequest;
  static constexpr std::string_view name = "SetTargetManifestRequest";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("application_id", &T::application_id),
      tessaron_json::required("application_name", &T::application_name),
      tessaron_json::optional("application_icon", &T::application_icon),
      tessaron_json::required("branch_id", &T::branch_id),
      tessaron_json::required("build_id", &T::build_id),
      tessaron_json::required("manifest_ids", &T::manifest_ids),
      tessaron_json::required("install_path", &T::install_path));
};

template <>
struct tessaron_json::Record<tessaron::message::SetCurrentTaskRequest> {
  using T = tessaron::message::SetCurrentTaskRequest;
  static constexpr std::string_view name = "SetCurrentTaskRequest";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("application_id", &T::application_id),
      tessaron_json::required("branch_id", &T::branch_id),
      tessaron_json::required("action", &T::action),
      tessaron_json::required("user_id", &T::user_id),
      tessaron_json::required("user_token", &T::user_token, tessaron::message::SecretText{}));
};

template <>
struct tessaron_json::Record<tessaron::message::SetCredentialsRequest> {
  using T = tessaron::message::SetCredentialsRequest;
  static constexpr std::string_view name = "SetCredentialsRequest";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("user_id", &T::user_id),
      tessaron_json::required("user_token", &T::user_token, tessaron::message::SecretText{}));
};

// Text forms only (these have no JSON form).
template <>
struct tessaron_json::Codec<tessaron::message::RunLaunchSetupRequest> {
  static std::string debug(const tessaron::message::RunLaunchSetupRequest& request);
};
template <>
struct tessaron_json::Codec<tessaron::message::Request> {
  static std::string debug(const tessaron::message::Request& request);
};
