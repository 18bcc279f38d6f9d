#include "support/test_support.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tessaron_testing/process.hpp"

namespace tessaron_journal::testing {

std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const tessaron_testing::RunResult result = tessaron_testing::run({"sqlite3", "-batch", db.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << "sqlite3 failed on " << sql << ": " << result.err;
  return result.out;
}

std::string unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return bytes;
}

LogCapture& LogCapture::instance() {
  // Never freed: the facade keeps the pointer for the life of the process.
  static LogCapture* capture = [] {
    auto* created = new LogCapture();
    if (!tessaron_logging::install_backend(created, tessaron_logging::Level::Debug)) {
      ADD_FAILURE() << "a log back end was installed before the capture";
    }
    return created;
  }();
  return *capture;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  records_.clear();
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<std::string> LogCapture::messages(tessaron_logging::Level level, std::string_view target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const LogRecord& record : records_) {
    if (record.level == level && record.target == target) out.push_back(record.message);
  }
  return out;
}

void LogCapture::log(tessaron_logging::Level level, std::string_view target, std::uint32_t,
                     std::string_view message) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(LogRecord{level, std::string(target), std::string(message)});
  } catch (...) {
    // Out of memory in a test: the record is lost, the test goes on.
  }
}

}  // namespace tessaron_journal::testing
