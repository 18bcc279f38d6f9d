// The process-wide logging facade.
//
// Each source file that logs declares its target once, its module path:
//
//   TESSARON_LOG_TARGET("tessaron::manifest::manifest");
//   ...
//   TLOG_INFO("[do_patch] complete! files={}", n);
//
// Messages go to the back end installed by `tessaron_logging::logger::Logger`
// (logger.hpp); before one is installed they are dropped. The facade lets
// through debug and above; a trace message costs only the level test, and a
// message that the back end's filter drops is never formatted.
// Safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace tessaron_logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// The level words of the log line: "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_word(Level level) noexcept;

// The facade's maximum level (debug once a back end is installed).
Level max_level() noexcept;

// Whether the installed back end keeps a message of `level` from `target`
// (false when none is installed).
bool enabled(Level level, std::string_view target) noexcept;

// Hands one message to the installed back end. Never throws.
void emit(Level level, std::string_view target, std::uint32_t line, std::string_view message) noexcept;

// A back end of the facade. `enabled` is asked before a message is formatted
// (by default every message is wanted); `log` is called for every message that
// passes the facade's maximum level and applies the back end's filter again
// (callers of `emit` may skip `enabled`). Both are called from any thread.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual bool enabled(Level /*level*/, std::string_view /*target*/) const noexcept { return true; }
  virtual void log(Level level, std::string_view target, std::uint32_t line,
                   std::string_view message) noexcept = 0;
};

// The debug form of the facade's error when a back end is installed a second
// time.
inline constexpr std::string_view kAlreadyInstalledError = "InstallError(AlreadyInstalled)";

// Installs the back end once per process; the facade keeps the pointer for the
// life of the process (the caller must never free an installed back end).
// False, with nothing changed, when one is installed already.
bool install_backend(Backend* backend, Level max) noexcept;

namespace detail {
template <class... Args>
void log_formatted(Level level, std::string_view target, std::uint32_t line,
                   fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (!enabled(level, target)) return;
  try {
    emit(level, target, line, fmt::format(format, std::forward<Args>(args)...));
  } catch (...) {
    // Formatting failed (out of memory): the message is lost, the caller is not.
  }
}
}  // namespace detail

}  // namespace tessaron_logging

// Declares the log target of this source file (its module path).
#define TESSARON_LOG_TARGET(name) \
  [[maybe_unused]] static constexpr std::string_view tessaron_log_target_ = name

// The variable behind the target is named per source file, so that files
// compiled together in one unity batch each keep their own target: the build
// defines TESSARON_UNITY_ID to a name unique to each file of a batch (and
// leaves it undefined elsewhere, where the plain suffix does as well). Code
// that reads the target names it `tessaron_log_target_`, as declared above.
#define TESSARON_LOG_PASTE_(a, b) a##b
#define TESSARON_LOG_PASTE(a, b) TESSARON_LOG_PASTE_(a, b)
#define tessaron_log_target_ TESSARON_LOG_PASTE(tessaron_log_target_, TESSARON_UNITY_ID)

#define TLOG_AT(level, ...)                                                                \
  do {                                                                                     \
    if (static_cast<int>(level) <= static_cast<int>(::tessaron_logging::max_level())) {    \
      ::tessaron_logging::detail::log_formatted(level, tessaron_log_target_, __LINE__,     \
                                                __VA_ARGS__);                              \
    }                                                                                      \
  } while (0)

#define TLOG_ERROR(...) TLOG_AT(::tessaron_logging::Level::Error, __VA_ARGS__)
#define TLOG_WARN(...) TLOG_AT(::tessaron_logging::Level::Warn, __VA_ARGS__)
#define TLOG_INFO(...) TLOG_AT(::tessaron_logging::Level::Info, __VA_ARGS__)
#define TLOG_DEBUG(...) TLOG_AT(::tessaron_logging::Level::Debug, __VA_ARGS__)
#define TLOG_TRACE(...) TLOG_AT(::tessaron_logging::Level::Trace, __VA_ARGS__)
