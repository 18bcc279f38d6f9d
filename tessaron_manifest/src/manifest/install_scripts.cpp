#include "tessaron/manifest/install_scripts.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "launcher/launcher.hpp"
#include "path_components.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

// The only lines written here are those of the completion conditions.
TESSARON_LOG_TARGET("tessaron::manifest::completion_conditions");

namespace tessaron::manifest {
namespace {

using tessaron_error::Error;
using tessaron_error::TessaronError;

std::optional<std::vector<std::int32_t>> allowed_exit_codes(const ExecutableCommand& command) {
  if (command.exit_codes) return *command.exit_codes;
  if (command.exit_code) return std::vector<std::int32_t>{*command.exit_code};
  return std::nullopt;
}

// The launcher resolves the program below the working directory only as long
// as no ".." component climbs out of it; a leading "/" is harmless, since the
// "./" prefix keeps it relative.
void refuse_climbing_executable(const std::string& executable) {
  if (path_components::find_component(executable, [](std::string_view c) { return c == ".."; })) {
    throw Error(tessaron_error::IoFailure(
        tessaron_error::IoFailure::Kind::InvalidInput,
        "executable leaves the working directory through a \"..\" component: " +
            tessaron_error::debug_text::quote(executable)));
  }
}

}  // namespace

void execute(const ExecutableCommand& command,
             const absolute_path::AbsolutePath& working_directory) {
  refuse_climbing_executable(command.executable);
  // Taken as given, never searched on PATH: "./" keeps the program below the
  // working directory, where the launcher resolves it.
  launcher::Command child;
  child.argv.reserve(command.arguments.size() + 1);
  child.argv.push_back("./" + command.executable);
  child.argv.insert(child.argv.end(), command.arguments.begin(), command.arguments.end());
  child.working_dir = working_directory.path();

  const launcher::ExitStatus status = launcher::run(child);

  const std::optional<std::vector<std::int32_t>> allowed = allowed_exit_codes(command);
  if (!allowed) return;
  const std::optional<int> exit_code = status.code();
  if (exit_code && std::find(allowed->begin(), allowed->end(), *exit_code) != allowed->end()) {
    return;
  }
  throw Error(TessaronError::ExecutableFailed(command.name, command.executable, command.arguments,
                                              *allowed, exit_code.value_or(kNoExitCode)));
}

bool should_run(const ExecutableCommand& command) {
  return !are_met(command.completion_conditions);
}

void mark_complete(const ExecutableCommand& command) {
  mark_complete(command.completion_conditions);
}

void mark_incomplete(const ExecutableCommand& command) {
  mark_incomplete(command.completion_conditions);
}

bool are_met(const CompletionConditions& conditions) {
  if (conditions.registry_keys.empty()) return false;
  for (const registry::RegistryKey& key : conditions.registry_keys) {
    try {
      if (registry::posix::get(key.key) != key.value) return false;
    } catch (const Error&) {
      // A value that cannot be read is not the expected one: the script runs.
      return false;
    }
  }
  return true;
}

void mark_complete(const CompletionConditions& conditions) {
  for (const registry::RegistryKey& key : conditions.registry_keys) {
    TLOG_DEBUG("[mark_complete] Marking registry key complete. key={}",
               tessaron_json::debug_string(key));
    registry::posix::set(key.key, key.value);
  }
}

void mark_incomplete(const CompletionConditions& conditions) {
  for (const registry::RegistryKey& key : conditions.registry_keys) {
    TLOG_DEBUG("[mark_incomplete] Deleting registry key. key={}",
               tessaron_json::debug_string(key));
    registry::posix::delete_value(key.key);
  }
}

}  // namespace tessaron::manifest
