// `PatchStats`: the seventeen counters of one transfer (a patch or a repair
// pass), and the progress they make.
//
// Planning fills the skipped and total counters; the transfer loop adds to the
// network, cached, disk and written counters as the reader's and the writer's
// reports arrive. Byte counters are sums of chunk sizes taken from the
// manifest: "compressed" is a chunk's compressed size (its size where the
// manifest gives 0; the planner makes that substitution), "uncompressed" its
// size. Note the order inside the pairs: the network, disk, written and skipped
// pairs put the compressed sum first, the cached and total pairs the
// uncompressed sum.
//
// A transfer is complete once the skipped and the written chunks together
// reach the planned total (`is_complete`).
//
// All arithmetic is unsigned 64-bit. The sums cannot come near 2^64 bytes for
// any real build, so they are not checked for overflow; the one difference
// that could go below zero if the reports were inconsistent (network minus
// cached) stops at 0 instead.
//
// Thread rule: a plain value owned by the operation thread; copy it freely.
#pragma once

#include <cstdint>
#include <string>

#include "tessaron/patch/progress.hpp"

namespace tessaron::patch::stats {

struct PatchStats {
  // Chunks delivered by the network reader, cache hits included.
  std::uint64_t network_compressed_bytes = 0;
  std::uint64_t network_uncompressed_bytes = 0;
  // The network reads that the request cache answered.
  std::uint64_t cached_uncompressed_bytes = 0;
  std::uint64_t cached_compressed_bytes = 0;
  std::uint64_t network_chunks = 0;
  // Chunks read from installed files.
  std::uint64_t disk_compressed_bytes = 0;
  std::uint64_t disk_uncompressed_bytes = 0;
  std::uint64_t disk_chunks = 0;
  // Chunks of the parcels written.
  std::uint64_t written_compressed_bytes = 0;
  std::uint64_t written_uncompressed_bytes = 0;
  std::uint64_t written_chunks = 0;
  // Chunks already on disk when a plan is resumed.
  std::uint64_t skipped_compressed_bytes = 0;
  std::uint64_t skipped_uncompressed_bytes = 0;
  std::uint64_t skipped_chunks = 0;
  // Every chunk of the plan, skipped ones included.
  std::uint64_t total_uncompressed_bytes = 0;
  std::uint64_t total_compressed_bytes = 0;
  std::uint64_t total_chunks = 0;

  // A value-initialized `PatchStats{}` has every counter 0.

  // Planning: a chunk the transfer must fetch and write.
  void add_planned_chunk(std::uint64_t uncompressed, std::uint64_t compressed) noexcept;
  // Planning a resumed patch: a chunk already on disk below its file's written
  // position. It counts in the totals too.
  void add_skipped_chunk(std::uint64_t uncompressed, std::uint64_t compressed) noexcept;

  // Transfer: the network reader delivered a chunk; `cache_hit` when the
  // request cache answered it (it then counts as cached as well).
  void add_network_read(bool cache_hit, std::uint64_t uncompressed,
                        std::uint64_t compressed) noexcept;
  // Transfer: a chunk was read from an installed file.
  void add_disk_read(std::uint64_t uncompressed, std::uint64_t compressed) noexcept;
  // Transfer: a parcel of `chunks` chunks was written.
  void add_parcel_written(std::uint64_t uncompressed, std::uint64_t compressed,
                          std::uint64_t chunks) noexcept;

  // True once `skipped_chunks + written_chunks` reaches `total_chunks`; so a
  // plan without chunks is complete from the start.
  bool is_complete() const noexcept;

  // The progress of the transfer (each division drops its remainder):
  //   disk_progress    = written_uncompressed_bytes                (bytes)
  //   network_progress = network_compressed - cached_compressed    (bytes)
  //   reader_progress  = (skipped_compressed + disk_uncompressed
  //                       + network_compressed) / 1024             (KiB)
  //   progress         = (skipped_compressed + written_compressed) / 1024
  //   total            = total_compressed_bytes / 1024
  // `progress` and `total` share one measure, so `progress` reaches `total`
  // exactly when every chunk is written or skipped. The sender divides the
  // first two by 1024 when it sends them.
  Progress to_progress() const noexcept;

  // One line for the transfer's statistics log line:
  //   | Read(net=N [C cached] => n, disk=D => d, skip=S => s) |
  //   Chunks(totals=s+w/t (P1%)) | Write(uncompressed=U/TU, compressed=W/TC (P2%)) |
  // (on one line) with N, C, D, U, TU, W, TC in binary units (`binary_size`),
  // S in decimal units (`tessaron_error::human_bytes`), P1 = (s + w) / t and
  // P2 = U / TU as percentages with two decimals, "NaN" when the divisor and
  // the dividend are both 0.
  std::string summary() const;

  friend bool operator==(const PatchStats&, const PatchStats&) = default;
};

// Text form for log lines: PatchStats { network_compressed_bytes: 0, ...,
// total_chunks: 0 }, every counter by name in declaration order.
std::string debug_string(const PatchStats& stats);

// A byte count in binary units: below 1024 "N B", otherwise the count divided
// by the largest power of 1024 that fits, with one decimal, a blank and the
// unit: "1.0 KiB", "1.5 MiB", ..., "16.0 EiB".
std::string binary_size(std::uint64_t bytes);

}  // namespace tessaron::patch::stats
