// The writer's manager: the body of the thread "parcel-writer-shard-manager".
// It starts the shards, routes each parcel to the shard of its file's region
// (`FileRouter`), keeps the back-pressure count and reports to the patching
// engine.
//
// Loop, one message at a time in queue order:
//   WriteParcel    count its bytes (high report when the high watermark is
//                  reached), send it to its shard;
//   ParcelWritten  uncount its bytes (low report when the backlog falls below
//                  the low watermark), report the written parcel;
//   FatalError     log "Shard crashed with error: ...", shut down, end with it;
//   Stop / closed  shut down, end with success;
//   a failed report or send: shut down, end with that failure.
// Shutdown sends every shard its stop item and waits for each, in id order.
// Parcels already in the shards' queues are written first; their
// ParcelWritten reports are not passed on. A failure a shard reports while
// stopping (a last flush that fails) is still read after the shards have
// ended, and ends the manager with it: otherwise a file whose last bytes never
// reached the disk would pass as written. The same read gives a shard's own
// failure precedence over the failed send to that ended shard.
//
// Thread rule: lives on the manager thread; the tracker, the shard list and
// the reporter and the router belong to it, nothing is locked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <unordered_map>
#include <vector>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "shard.hpp"
#include "tessaron_journal/file_journal.hpp"
#include "tessaron_parcel/traits.hpp"
#include "tessaron_parcel/writer/config.hpp"
#include "tessaron_parcel/writer/shard_manager_message.hpp"
#include "tessaron_parcel/writer/watermark_tracker.hpp"

namespace tessaron_parcel::writer::shard_manager {

inline constexpr std::string_view kThreadName = "parcel-writer-shard-manager";

// The processor count (the affinity mask) clamped to [min_shards,
// max_shards], `min_shards` winning over `max_shards`; never 0.
std::size_t get_num_shards_to_spawn(std::uint64_t min_shards, std::uint64_t max_shards);
// The same rule for a given processor count.
std::size_t clamp_num_shards(std::size_t processors, std::uint64_t min_shards, std::uint64_t max_shards);

// The routing hash of a relative path: SipHash-1-3, keys 0, over each
// ordinary component as the u64 4 (little-endian), the component's length
// as a u64 (little-endian) and its bytes. Paths equal component by
// component ("a//b", "a/./b", "a/b/") hash alike.
std::uint64_t path_hash(const std::filesystem::path& relative_path) noexcept;
// The shard a file's hash points at among `num_shards` (requires:
// num_shards > 0).
std::size_t shard_for(const std::filesystem::path& relative_path, std::size_t num_shards) noexcept;
// The shard of the parcel at `offset` of a file whose own shard is `own`: the
// file is cut into regions of `region_bytes` (0: one region), and region r
// goes to the shard after the file's own by r, so that a large file arriving
// in order is written by every shard side by side, and a file within one
// region by its own shard alone.
std::size_t shard_for_region(std::size_t own, std::uint64_t offset, std::uint64_t region_bytes,
                             std::size_t num_shards) noexcept;

// Picks each file's own shard. A file's first parcel gives it the shard that
// has been given the fewest bytes so far, searching from the shard its hash
// points at, so that ties spread files as the hash does; every later parcel
// of the file goes where the first went. Hashing alone put two or three of a
// build's largest files on one shard, whose one thread then wrote for most
// of the transfer while the others idled and the backlog paused the reader.
// Files are told apart by their routing hash: two files that share it share
// a shard, which is only less balanced, never wrong.
class FileRouter {
 public:
  // Requires: num_shards > 0.
  explicit FileRouter(std::size_t num_shards);
  // The shard of a parcel of `bytes` at `offset` of the file, counted as
  // given to it.
  std::size_t route(const std::filesystem::path& relative_path, std::uint64_t offset, std::uint64_t bytes,
                    std::uint64_t region_bytes);
  std::size_t num_shards() const noexcept { return given_.size(); }

 private:
  std::vector<std::uint64_t> given_;                    // bytes routed to each shard so far
  std::unordered_map<std::uint64_t, std::size_t> own_;  // routing hash -> the file's own shard
};

// One started shard. The sender is declared after the thread so that it goes
// first: a shard whose handle is dropped sees its queue close and ends, and
// only then is it joined.
struct ShardHandle {
  std::size_t id = 0;
  tessaron_error::JoinHandle thread;
  shard::ShardSender sender;
};

class ShardManager {
 public:
  // Starts the shards. `self` is a sender on this manager's own queue, for
  // the shards; the manager keeps no copy of it.
  // Throws: the failure of a shard that cannot start (the shards already
  // started are stopped and joined first).
  ShardManager(const Config& config, std::unique_ptr<traits::ParcelWriterProgressReporter> reporter,
               ShardManagerReceiver receiver, ShardManagerSender self,
               const absolute_path::AbsolutePath& downloading_directory,
               std::shared_ptr<tessaron_journal::FileJournal> journal, const tessaron_fs::FileSystem& file_system);
  ~ShardManager();
  ShardManager(const ShardManager&) = delete;
  ShardManager& operator=(const ShardManager&) = delete;

  // The manager loop and the shutdown. Throws the failure it ended with.
  void run();

  std::size_t num_shards() const noexcept { return shards_.size(); }

 private:
  void write_parcel(types::DownloadedParcel parcel);
  void parcel_written(types::ParcelWriteSummary summary);
  // Stops and joins every shard (once).
  void shutdown() noexcept;
  // After the shards have ended: the first fatal error still queued, if any.
  std::optional<tessaron_error::Error> take_late_fatal_error();

  std::unique_ptr<traits::ParcelWriterProgressReporter> reporter_;
  ShardManagerReceiver receiver_;
  watermark_tracker::EnqueuedWritesWatermarkTracker tracker_;
  std::vector<ShardHandle> shards_;  // in id order
  std::uint64_t region_bytes_;
  FileRouter router_;
  bool shut_down_ = false;
  bool send_to_shard_failed_ = false;
};

}  // namespace tessaron_parcel::writer::shard_manager
