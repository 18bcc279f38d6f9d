// How far the step of a running operation has got.
//
// Five unsigned 64-bit counters that every transition event of an operation
// carries. `disk_progress` and `network_progress` are byte counts while an
// operation fills them in; the operation's sender divides both by 1024 before
// they leave it, so that the manager, the saved state and the host see
// kibibytes. `reader_progress`, `progress` and `total` travel unchanged.
//
// The value has no JSON form of its own: the application state writes the five
// numbers as members of its `Transition`.
//
// Thread rule: a plain value; copy it freely, never share one between threads.
#pragma once

#include <cstdint>
#include <string>

namespace tessaron::patch {

struct Progress {
  std::uint64_t disk_progress = 0;
  std::uint64_t network_progress = 0;
  std::uint64_t reader_progress = 0;
  std::uint64_t progress = 0;
  std::uint64_t total = 0;

  // Starts the counters of a new pass over the same work: every counter but
  // `total` goes back to 0.
  void reset_progress() noexcept;

  friend bool operator==(const Progress&, const Progress&) = default;
};

// Text form for log lines:
//   Progress { disk_progress: 1, network_progress: 2, reader_progress: 3, progress: 4, total: 5 }
std::string debug_string(const Progress& progress);

}  // namespace tessaron::patch
