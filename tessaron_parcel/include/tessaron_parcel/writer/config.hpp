// The parcel writer's settings. The transfer uses the defaults unchanged;
// tests and benchmarks change them (a fixed shard count, a small threshold).
#pragma once

#include <cstdint>

namespace tessaron_parcel::writer::config {

struct Config {
  // A shard flushes a file (fdatasync, then commits its progress) once more
  // bytes than this have been written to it since it was opened or last
  // flushed. Exactly this many do not flush.
  std::uint64_t autoflush_threshold_bytes = 16'777'216;
  // Files each shard keeps open between parcels.
  std::uint64_t shard_file_cache_size = 12;
  // Bytes handed to shards and not yet written at or above which the reader
  // is asked to pause.
  std::uint64_t enqueued_write_bytes_high_watermark = 402'653'184;
  // Bytes waiting below which the paused reader is asked to resume.
  std::uint64_t enqueued_write_bytes_low_watermark = 201'326'592;
  // The shard count is the processor count clamped to [min_shards,
  // max_shards]; `min_shards` wins should it exceed `max_shards`, and a
  // count of 0 (both 0) is raised to 1.
  std::uint64_t max_shards = 16;
  std::uint64_t min_shards = 2;
  // False: the base directory is the engine's own ("downloading"), and no
  // symbolic link is followed from its name down; a link found there is
  // removed and its file counts as missing (tessaron_fs::FileSystem::
  // open_owned). True for a directory of the user's (the installed files a
  // repair writes into), where links the user made lead where the user chose.
  bool follow_links = false;
};

}  // namespace tessaron_parcel::writer::config

namespace tessaron_parcel::writer {
using config::Config;
}
