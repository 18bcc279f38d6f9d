// Crashes: every exception that is not an `Error`.
//
// A crash never escapes a thread body, a C entry point or a host callback:
// each has one catch-all edge that calls `report_crash` (which runs the
// process-wide crash hook) and turns the crash into its reported form.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>

namespace tessaron_error {

// An explicit crash with a message (the counterpart of a failed invariant that
// must not take the process down).
class Panic : public std::exception {
 public:
  explicit Panic(std::string message, std::source_location where = std::source_location::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void panic(std::string message,
                        std::source_location where = std::source_location::current());

// What the crash hook is told of a crash.
struct CrashInfo {
  std::optional<std::string> message;  // the payload's text, when it has one
  std::string file;                    // source location, when known ("<unknown>" otherwise)
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  // "panicked at 'message', file:line:column"
  std::string description() const;
};

// A null `crash` gives a description without a message.
CrashInfo describe_crash(const std::exception_ptr& crash);

// The process-wide crash hook, run by `report_crash` for every crash caught
// at a thread edge. `set_crash_hook` replaces the hook (an empty function
// removes it); `take_crash_hook` removes and returns it. `wrap_crash_hook`
// hands the current hook to `wrap` and installs what `wrap` returns, in one
// step, so that a crash-report client can put its capture in front of the
// logging hook without a window in which a crash finds no hook. Safe from
// any thread; `wrap` runs under the hook's lock and must not call back into
// these functions.
using CrashHook = std::function<void(const CrashInfo&)>;
void set_crash_hook(CrashHook hook);
CrashHook take_crash_hook();
void wrap_crash_hook(const std::function<CrashHook(CrashHook current)>& wrap);

// Runs the current hook for a caught crash (also for a null `crash`). Never
// throws.
void report_crash(const std::exception_ptr& crash) noexcept;

// The text of a crash payload: a `Panic`'s message, a thrown std::string or
// C string, or a std::exception's what(); anything else gives
// "<unknown_panic_value>".
std::string panic_err_to_string(const std::exception_ptr& crash);

}  // namespace tessaron_error
