// Running an install script and testing, marking and clearing the completion
// conditions that say whether it has already done its work.
//
// `execute` starts "./" + `executable` as a child process through the launcher
// (launcher/launcher.hpp): the program path is also argv[0], each element of
// `arguments` is one further argument (no shell reads them), and the child runs
// in the given working directory, so the program is always resolved below it
// (an `executable` that begins with "/" still gets the prefix; PATH is never
// searched; one with a ".." component, which would climb out, is refused). The launcher's clean start applies: the child inherits the
// environment and the three standard streams, and nothing else: every other
// descriptor is closed, every signal has its default disposition (the host
// ignores SIGPIPE; a script must not inherit that) and no signal is blocked.
// `execute` waits without a time limit for the child to end; nothing else holds
// the child, so pausing or cancelling an operation does not reach it. It writes
// no log line.
//
// Judging the outcome: the allowed exit codes are `exit_codes` when present
// (even when empty), else the one code `exit_code` when present, else there
// are none and every outcome succeeds, a child killed by a signal included.
// With allowed codes, success is a normal exit with an allowed code; anything
// else throws `ExecutableFailed` with `actual_code` the exit code, or -9999
// when a signal ended the child.
//
// On this platform the registry reads empty and ignores writes, so conditions
// are met exactly when they list keys and every expected value is empty.
//
// Thread rule: no state; `execute` blocks its calling thread until the child
// ends. Concurrent calls are independent.
#pragma once

#include <cstdint>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/manifest/completion_conditions.hpp"
#include "tessaron/manifest/executable_command.hpp"

namespace tessaron::manifest {

// The `actual_code` of a child that a signal ended.
inline constexpr std::int32_t kNoExitCode = -9999;

// Runs `command` in `working_directory` and judges its outcome (see above).
// Throws `Error`:
//   - an `IoFailure` of kind InvalidInput without an OS error number when
//     `executable` holds a ".." component ("/" and "\" both separating; the
//     message quotes it), or when `executable`, an argument or the working
//     directory holds a NUL character (the message names which: "executable",
//     "argument N", "working directory"); nothing is started;
//   - the OS failure itself (`IoFailure` with its errno, not a kind) when the
//     child cannot be started or waited for: a missing or non-executable
//     program, a missing working directory;
//   - `TessaronError::ExecutableFailed` (name, executable as stored, arguments,
//     expected codes, actual code) when the outcome is not allowed.
void execute(const ExecutableCommand& command,
             const absolute_path::AbsolutePath& working_directory);

// The negation of `are_met` of the command's conditions. Never throws.
bool should_run(const ExecutableCommand& command);
// `mark_complete` / `mark_incomplete` of the command's conditions.
void mark_complete(const ExecutableCommand& command);
void mark_incomplete(const ExecutableCommand& command);

// False for an empty list; otherwise true when every key's current registry
// value equals its expected `value` byte for byte. A key whose registry read
// fails counts as not met. Never throws.
bool are_met(const CompletionConditions& conditions);

// Writes each key's `value` to the registry, in order, logging one debug line
// per key. Stops at and throws the first failed write.
void mark_complete(const CompletionConditions& conditions);

// Deletes each key's value from the registry, in order, logging one debug
// line per key. Stops at and throws the first failed delete.
void mark_incomplete(const CompletionConditions& conditions);

}  // namespace tessaron::manifest
