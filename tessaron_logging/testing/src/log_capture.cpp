#include "tessaron_logging/testing/log_capture.hpp"

#include <gtest/gtest.h>

namespace tessaron_logging::testing {

LogCapture& LogCapture::instance() {
  // Never freed: the facade keeps the pointer for the life of the process.
  static LogCapture* capture = [] {
    auto* created = new LogCapture();
    if (!install_backend(created, Level::Debug)) {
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

std::vector<std::string> LogCapture::messages(Level level, std::string_view target) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const LogRecord& record : records_) {
    if (record.level == level && record.target == target) out.push_back(record.message);
  }
  return out;
}

void LogCapture::log(Level level, std::string_view target, std::uint32_t, std::string_view message) noexcept {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(LogRecord{level, std::string(target), std::string(message)});
  } catch (...) {
    // Out of memory in a test: the record is lost, the test goes on.
  }
}

}  // namespace tessaron_logging::testing
