#include "tessaron/manifest/install_scripts.hpp"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
using tessaron_error::IoFailure;
using tessaron_error::TessaronError;

// How a child ended: its exit code, or none when a signal ended it.
struct ChildOutcome {
  std::optional<int> exit_code;
};

// A NUL would silently cut the text short at the C interface; refuse it
// before anything starts.
void refuse_nul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return;
  throw Error(IoFailure(IoFailure::Kind::InvalidInput,
                        std::string(what) + " contains a NUL character: " +
                            tessaron_error::debug_text::quote(text)));
}

class SpawnFileActions {
 public:
  SpawnFileActions() {
    if (int rc = posix_spawn_file_actions_init(&actions_); rc != 0) throw tessaron_error::io_error(rc);
  }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    if (int rc = posix_spawnattr_init(&attributes_); rc != 0) throw tessaron_error::io_error(rc);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

void check(int rc) {
  if (rc != 0) throw tessaron_error::io_error(rc);
}

// Starts `program` with `args` (argv[0] included) in `working_directory` and
// waits for it. Throws the OS failure when it cannot start or be waited for.
ChildOutcome spawn_and_wait(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_directory) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnFileActions actions;
  // The program path is relative: the directory change comes first so that it
  // resolves below the working directory.
  check(posix_spawn_file_actions_addchdir_np(actions.get(), working_directory.c_str()));
  // Descriptors opened without O_CLOEXEC elsewhere in the host must not leak
  // into a script; the three standard streams stay.
  check(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));

  SpawnAttributes attributes;
  sigset_t all_signals;
  sigfillset(&all_signals);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  check(posix_spawnattr_setsigdefault(attributes.get(), &all_signals));
  check(posix_spawnattr_setsigmask(attributes.get(), &no_signals));
  check(posix_spawnattr_setflags(attributes.get(),
                                 static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)));

  pid_t pid = 0;
  // posix_spawn, not posix_spawnp: the program is never searched on PATH.
  check(posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ));

  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) throw tessaron_error::last_os_error();
  }
  if (WIFEXITED(status)) return ChildOutcome{WEXITSTATUS(status)};
  return ChildOutcome{std::nullopt};
}

std::optional<std::vector<std::int32_t>> allowed_exit_codes(const ExecutableCommand& command) {
  if (command.exit_codes) return *command.exit_codes;
  if (command.exit_code) return std::vector<std::int32_t>{*command.exit_code};
  return std::nullopt;
}

}  // namespace

void execute(const ExecutableCommand& command,
             const absolute_path::AbsolutePath& working_directory) {
  refuse_nul("executable", command.executable);
  for (std::size_t i = 0; i < command.arguments.size(); ++i) {
    refuse_nul("argument " + std::to_string(i + 1), command.arguments[i]);
  }
  const std::string& directory = working_directory.path().native();
  refuse_nul("working directory", directory);

  std::vector<std::string> args;
  args.reserve(command.arguments.size() + 1);
  args.push_back("./" + command.executable);
  args.insert(args.end(), command.arguments.begin(), command.arguments.end());

  const ChildOutcome outcome = spawn_and_wait(args.front(), args, directory);

  const std::optional<std::vector<std::int32_t>> allowed = allowed_exit_codes(command);
  if (!allowed) return;
  if (outcome.exit_code &&
      std::find(allowed->begin(), allowed->end(), *outcome.exit_code) != allowed->end()) {
    return;
  }
  throw Error(TessaronError::ExecutableFailed(command.name, command.executable,
                                              command.arguments, *allowed,
                                              outcome.exit_code.value_or(kNoExitCode)));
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
      if (registry::unix::get(key.key) != key.value) return false;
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
    registry::unix::set(key.key, key.value);
  }
}

void mark_incomplete(const CompletionConditions& conditions) {
  for (const registry::RegistryKey& key : conditions.registry_keys) {
    TLOG_DEBUG("[mark_incomplete] Deleting registry key. key={}",
               tessaron_json::debug_string(key));
    registry::unix::delete_value(key.key);
  }
}

}  // namespace tessaron::manifest
