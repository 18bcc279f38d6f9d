// `ExecutableCommand`: one program that a build asks to run (an install script
// or a launch command), with its arguments, the exit codes that count as
// success and its completion conditions.
//
// JSON: {"executable": text (required), "arguments": [text...] (default []),
//        "completion_conditions": CompletionConditions (default empty),
//        "name": text (default ""), "exit_codes": [i32...] or null,
//        "requires_admin": bool (default false), "exit_code": i32 or null}
// An absent `exit_codes` (null) and an empty one ([]) are different values and
// are kept apart through a read and a write.
//
// Thread rule: plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/manifest/completion_conditions.hpp"

#include "tessaron_json/record.hpp"

namespace tessaron::manifest {

struct ExecutableCommand {
  // Relative to the directory the command runs in, without a leading "./".
  std::string executable;
  std::vector<std::string> arguments;
  CompletionConditions completion_conditions;
  std::string name;
  // When present it decides success, even when empty.
  std::optional<std::vector<std::int32_t>> exit_codes;
  // Carried only; nothing consults it.
  bool requires_admin = false;
  // Used only when `exit_codes` is absent.
  std::optional<std::int32_t> exit_code;

  friend bool operator==(const ExecutableCommand&, const ExecutableCommand&) = default;
};

}  // namespace tessaron::manifest

template <>
struct tessaron_json::Record<tessaron::manifest::ExecutableCommand> {
  using ExecutableCommand = tessaron::manifest::ExecutableCommand;
  static constexpr std::string_view name = "ExecutableCommand";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("executable", &ExecutableCommand::executable),
      tessaron_json::defaulted("arguments", &ExecutableCommand::arguments),
      tessaron_json::defaulted("completion_conditions", &ExecutableCommand::completion_conditions),
      tessaron_json::defaulted("name", &ExecutableCommand::name),
      tessaron_json::optional("exit_codes", &ExecutableCommand::exit_codes),
      tessaron_json::defaulted("requires_admin", &ExecutableCommand::requires_admin),
      tessaron_json::optional("exit_code", &ExecutableCommand::exit_code));
};
