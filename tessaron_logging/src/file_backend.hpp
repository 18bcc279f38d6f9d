// The back end that `Logger::configure` installs: the level filter, then one
// formatted line appended to the log file under a lock. Kept out of the public
// header; tests drive it directly without installing it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string_view>

#include "tessaron_logging/log.hpp"
#include "tessaron_logging/logger.hpp"

namespace tessaron_logging::logger {

class FileBackend final : public Backend {
 public:
  // Takes ownership of `fd` (opened for appending); -1 drops every message.
  FileBackend(LevelFilter filter, int fd) noexcept;
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  bool enabled(Level level, std::string_view target) const noexcept override;
  // Writes the whole line and returns once the kernel has it. A failed write is
  // reported on standard error with the line it tried to write.
  void log(Level level, std::string_view target, std::uint32_t line,
           std::string_view message) noexcept override;

 private:
  // Constant after construction.
  const LevelFilter filter_;
  const int fd_;
  // Serialises whole lines.
  std::mutex write_mu_;
};

}  // namespace tessaron_logging::logger
