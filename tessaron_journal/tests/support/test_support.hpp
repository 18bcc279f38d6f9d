// Shared helpers of the journal's tests: temporary directories with the
// journal's file in them, the sqlite3 command-line tool as an independent
// fixture maker and reader, and a capturing log back end installed once for
// the whole test binary.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "tessaron_logging/log.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_journal::testing {

// A fresh temporary directory (removed with everything in it when the value
// goes), seen as the journal's directory.
class TempDir : public tessaron_testing::TempDir {
 public:
  TempDir() : tessaron_testing::TempDir("tessaron-journal") {}

  absolute_path::AbsolutePath absolute() const { return absolute_path::AbsolutePath::with_path(path()); }
  std::filesystem::path journal_file() const { return path() / "journal.sqlite"; }
};

// Runs `sql` through the sqlite3 CLI on `db`; fails the calling test on a
// non-zero exit. Returns the output, one row per line, columns joined by "|".
std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql);

// Decodes the upper-case hex text the CLI prints for hex(...).
std::string unhex(std::string_view hex);

struct LogRecord {
  tessaron_logging::Level level;
  std::string target;
  std::string message;
};

// The process's capturing back end (installed on first use, at debug level).
class LogCapture final : public tessaron_logging::Backend {
 public:
  static LogCapture& instance();

  void clear();
  std::vector<LogRecord> records() const;
  // Messages of `level` whose target is `target`, in order.
  std::vector<std::string> messages(tessaron_logging::Level level, std::string_view target) const;

  bool enabled(tessaron_logging::Level, std::string_view) const noexcept override { return true; }
  void log(tessaron_logging::Level level, std::string_view target, std::uint32_t line,
           std::string_view message) noexcept override;

 private:
  LogCapture() = default;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

}  // namespace tessaron_journal::testing
