/*
 * Keeps running sums of a patch's chunks and bytes and turns them into progress figures and log
 * text. Planning fills the totals and the skipped counters; network reads, disk reads and finished
 * parcels then add to counters of their own. The sums only grow here, and the reporting methods
 * derive their figures from them on each call, storing nothing.
 */
#include "tessaron/patch/patch_stats.hpp"

#include <cmath>

#include <fmt/format.h>

#include "tessaron_error/error.hpp"

namespace tessaron::patch::stats {
namespace {

// A share as a percentage with two decimals; 0/0 reads "NaN" (a plan without
// chunks), a share of nothing "inf".
std::string percent(double part, double whole) {
  // Floating-point division by zero does not throw, so an empty plan needs no check before this
  // line. NaN gets its own branch because fmt would print it in lower case. 1 of 3 gives 33.33.
  const double value = part / whole * 100.0;
  if (std::isnan(value)) return "NaN";
  return fmt::format("{:.2f}", value);
}

}  // namespace

void PatchStats::add_planned_chunk(std::uint64_t uncompressed, std::uint64_t compressed) noexcept {
  total_uncompressed_bytes += uncompressed;
  total_compressed_bytes += compressed;
  total_chunks += 1;
}

// A skipped chunk also counts towards the totals: one skipped chunk of 100 bytes and one planned
// chunk of 300 give a total of 400, of which 100 are skipped. Do not call add_planned_chunk for
// the same chunk as well, or is_complete would wait for a chunk that is never written.
void PatchStats::add_skipped_chunk(std::uint64_t uncompressed, std::uint64_t compressed) noexcept {
  skipped_compressed_bytes += compressed;
  skipped_uncompressed_bytes += uncompressed;
  skipped_chunks += 1;
  add_planned_chunk(uncompressed, compressed);
}

void PatchStats::add_network_read(bool cache_hit, std::uint64_t uncompressed,
                                  std::uint64_t compressed) noexcept {
  network_chunks += 1;
  network_compressed_bytes += compressed;
  network_uncompressed_bytes += uncompressed;
  // A cache hit is already in the network sums above, so the cached sums are a part of them, not
  // an addition; to_progress relies on this when it subtracts.
  if (cache_hit) {
    cached_uncompressed_bytes += uncompressed;
    cached_compressed_bytes += compressed;
  }
}

void PatchStats::add_disk_read(std::uint64_t uncompressed, std::uint64_t compressed) noexcept {
  disk_compressed_bytes += compressed;
  disk_uncompressed_bytes += uncompressed;
  disk_chunks += 1;
}

void PatchStats::add_parcel_written(std::uint64_t uncompressed, std::uint64_t compressed,
                                    std::uint64_t chunks) noexcept {
  written_compressed_bytes += compressed;
  written_uncompressed_bytes += uncompressed;
  // One report covers a whole parcel, so this adds the parcel's chunk count, not 1.
  written_chunks += chunks;
}

bool PatchStats::is_complete() const noexcept {
  // A plan without chunks is complete at once, since 0 >= 0; with 5 chunks, 2 skipped and 3
  // written are enough.
  return skipped_chunks + written_chunks >= total_chunks;
}

Progress PatchStats::to_progress() const noexcept {
  Progress p;
  // This figure and the network one stay in bytes, while the three further down are divided to
  // KiB.
  p.disk_progress = written_uncompressed_bytes;
  // Every cache hit adds the same amount to both sums, so the difference is
  // what really came over the network; it never goes below 0 unless the
  // reports disagree, and then 0 is the truthful figure.
  p.network_progress = network_compressed_bytes >= cached_compressed_bytes
                           ? network_compressed_bytes - cached_compressed_bytes
                           : 0;
  // Chunks read from installed files count with the bytes actually read;
  // network and skipped chunks with their compressed size.
  p.reader_progress = (skipped_compressed_bytes + disk_uncompressed_bytes + network_compressed_bytes) / 1024;
  // The sum is taken before the division, so remainders are not lost twice: 600 + 600 bytes give
  // 1, not 0.
  p.progress = (skipped_compressed_bytes + written_compressed_bytes) / 1024;
  p.total = total_compressed_bytes / 1024;
  return p;
}

std::string PatchStats::summary() const {
  // Skipped chunks count as done, so a resumed patch does not start again from zero.
  const std::uint64_t done_chunks = skipped_chunks + written_chunks;
  const std::uint64_t done_uncompressed = skipped_uncompressed_bytes + written_uncompressed_bytes;
  const std::uint64_t done_compressed = skipped_compressed_bytes + written_compressed_bytes;
  return fmt::format(
      "| Read(net={} [{} cached] => {}, disk={} => {}, skip={} => {}) | Chunks(totals={}/{} ({}%)) | "
      "Write(uncompressed={}/{}, compressed={}/{} ({}%)) |",
      binary_size(network_compressed_bytes), binary_size(cached_compressed_bytes), network_chunks,
      binary_size(disk_uncompressed_bytes), disk_chunks, tessaron_error::human_bytes(skipped_uncompressed_bytes),
      skipped_chunks, done_chunks, total_chunks,
      percent(static_cast<double>(done_chunks), static_cast<double>(total_chunks)),
      binary_size(done_uncompressed), binary_size(total_uncompressed_bytes), binary_size(done_compressed),
      binary_size(total_compressed_bytes),
      percent(static_cast<double>(done_uncompressed), static_cast<double>(total_uncompressed_bytes)));
}

std::string debug_string(const PatchStats& s) {
  return fmt::format(
      "PatchStats {{ network_compressed_bytes: {}, network_uncompressed_bytes: {}, "
      "cached_uncompressed_bytes: {}, cached_compressed_bytes: {}, network_chunks: {}, "
      "disk_compressed_bytes: {}, disk_uncompressed_bytes: {}, disk_chunks: {}, "
      "written_compressed_bytes: {}, written_uncompressed_bytes: {}, written_chunks: {}, "
      "skipped_compressed_bytes: {}, skipped_uncompressed_bytes: {}, skipped_chunks: {}, "
      "total_uncompressed_bytes: {}, total_compressed_bytes: {}, total_chunks: {} }}",
      s.network_compressed_bytes, s.network_uncompressed_bytes, s.cached_uncompressed_bytes,
      s.cached_compressed_bytes, s.network_chunks, s.disk_compressed_bytes, s.disk_uncompressed_bytes,
      s.disk_chunks, s.written_compressed_bytes, s.written_uncompressed_bytes, s.written_chunks,
      s.skipped_compressed_bytes, s.skipped_uncompressed_bytes, s.skipped_chunks,
      s.total_uncompressed_bytes, s.total_compressed_bytes, s.total_chunks);
}

std::string binary_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Stopping at 5 keeps the index inside the table and the shift at 60 or less; the next shift,
  // 70, would be undefined for a 64-bit value.
  int unit = 0;
  // The largest power of 1024 not above the count: 1024^(unit + 1).
  while (unit < 5 && (bytes >> (10 * (unit + 2))) != 0) ++unit;
  // 1536 bytes stay at unit 0 and read 1.5 KiB. The unit is chosen before rounding, so 1048575
  // bytes read 1024.0 KiB, and one byte more reads 1.0 MiB.
  const double value = static_cast<double>(bytes) / std::ldexp(1.0, 10 * (unit + 1));
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace tessaron::patch::stats
