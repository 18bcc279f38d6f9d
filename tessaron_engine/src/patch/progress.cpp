/*
 * Clears the running counters of a Progress and formats its fields as one line of text.
 */
#include "tessaron/patch/progress.hpp"

#include <fmt/format.h>

namespace tessaron::patch {

// Leaves `total` untouched, so the goal outlives the reset.
void Progress::reset_progress() noexcept {
  disk_progress = 0;
  network_progress = 0;
  reader_progress = 0;
  progress = 0;
}

std::string debug_string(const Progress& p) {
  return fmt::format(
      "Progress {{ disk_progress: {}, network_progress: {}, reader_progress: {}, progress: {}, "
      "total: {} }}",
      p.disk_progress, p.network_progress, p.reader_progress, p.progress, p.total);
}

}  // namespace tessaron::patch
