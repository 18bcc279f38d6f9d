/*
 * Holds the one back end and the maximum level in two atomics that `install_backend` sets.
 * `enabled` and `emit` load the pointer on each call; while it is null, one answers false and the
 * other drops the message.
 */
#include "tessaron_logging/log.hpp"

#include <atomic>

namespace tessaron_logging {
namespace {

std::atomic<Backend*> g_backend{nullptr};
// Off until a back end is installed, so nothing is formatted for nobody.
std::atomic<Level> g_max{static_cast<Level>(0)};

}  // namespace

std::string_view level_word(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached for a value outside the enum, such as the 0 that `g_max` starts with.
  return "TRACE";
}

Level max_level() noexcept { return g_max.load(std::memory_order_relaxed); }

bool enabled(Level level, std::string_view target) noexcept {
  const Backend* backend = g_backend.load(std::memory_order_acquire);
  return backend != nullptr && backend->enabled(level, target);
}

void emit(Level level, std::string_view target, std::uint32_t line, std::string_view message) noexcept {
  if (Backend* backend = g_backend.load(std::memory_order_acquire)) {
    backend->log(level, target, line, message);
  }
}

bool install_backend(Backend* backend, Level max) noexcept {
  Backend* expected = nullptr;
  // Of two racing installs just one finds null. The release half publishes the built object to the
  // acquire loads above.
  if (!g_backend.compare_exchange_strong(expected, backend, std::memory_order_acq_rel)) return false;
  g_max.store(max, std::memory_order_relaxed);
  return true;
}

}  // namespace tessaron_logging
