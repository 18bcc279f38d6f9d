// Test support: a log back end that keeps every message in memory.
//
// A process takes one back end for its whole life, so the capture installs
// itself (at debug level) on the first call of `instance()` and stays. Tests
// share it: each clears it before the code under test runs and then reads what
// that code logged. A test program that installed another back end first
// fails the first test that asks for the capture.
//
// Thread rule: messages may be logged from any thread; `clear`, `records` and
// `messages` may be called from any thread. Nothing throws but allocation; a
// record lost to a failed allocation is dropped silently.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron_logging/log.hpp"

namespace tessaron_logging::testing {

struct LogRecord {
  Level level;
  std::string target;
  std::string message;
};

class LogCapture final : public Backend {
 public:
  // The process's capture, installed on first use.
  static LogCapture& instance();

  void clear();
  // Everything captured since the last `clear`, in order.
  std::vector<LogRecord> records() const;
  // Messages of `level` whose target is `target`, in order.
  std::vector<std::string> messages(Level level, std::string_view target) const;

  bool enabled(Level, std::string_view) const noexcept override { return true; }
  void log(Level level, std::string_view target, std::uint32_t line, std::string_view message) noexcept override;

 private:
  LogCapture() = default;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace tessaron_logging::testing
