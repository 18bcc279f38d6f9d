// `CommandResult`: what `command::handle` makes of a command, and the JSON
// texts with which commands are answered.
//
//   DirectoryAnswer            the answer of "QueryDirectory", given at once
//   SendRequest                a request for the application manager; once it
//                              is sent, the command is answered "{}" (the
//                              text of `DefaultResult`: queued, nothing more)
//   SendRequestDeferCallback   the request RunLaunchSetup, which owns the
//                              command's reply function; once it is sent, the
//                              answers come later through that function
//
// The directory answer (pretty, two-space indent, no line break after the
// closing brace; the sizes are JSON strings of whole kibibytes):
//   {
//     "type": "QueryDirectory",
//     "has_permission": true,
//     "available_kb": "976562500",
//     "total_kb": "976562500"
//   }
//
// Ownership: a result owns its message (and through it a reply function);
// it is moved from `handle` to the caller, who sends the message.
// Thread rule: plain values.
#pragma once

#include <string>
#include <variant>

#include "tessaron/message/message.hpp"
#include "tessaron_json/codec.hpp"

namespace corvane_tessaron::command {

// The answer of a directory query. The sizes are decimal texts of kibibytes.
struct DirectoryAnswer {
  bool has_permission = false;
  std::string available_kb;
  std::string total_kb;

  friend bool operator==(const DirectoryAnswer&, const DirectoryAnswer&) = default;
};

struct SendRequest {
  tessaron::message::Message message;
};

struct SendRequestDeferCallback {
  tessaron::message::Message message;
};

class CommandResult : public std::variant<DirectoryAnswer, SendRequest, SendRequestDeferCallback> {
 public:
  using Base = std::variant<DirectoryAnswer, SendRequest, SendRequestDeferCallback>;
  using Base::Base;

  // The answer text of a `DirectoryAnswer`, pretty as above. The other two
  // have no JSON form.
  // Throws: tessaron_error::Error holding a tessaron_json::JsonError "the enum
  // variant CommandResult::SendRequest cannot be serialized" (or
  // ...::SendRequestDeferCallback ...) for them.
  std::string to_json() const;
};

// The answer of a command whose request was queued: "{}".
struct DefaultResult {
  friend bool operator==(const DefaultResult&, const DefaultResult&) = default;
};

// "{}", the text of `DefaultResult`.
std::string default_result_json();

}  // namespace corvane_tessaron::command

template <>
struct tessaron_json::Record<corvane_tessaron::command::DefaultResult> {
  static constexpr std::string_view name = "DefaultResult";
  static constexpr auto fields = std::make_tuple();
};
