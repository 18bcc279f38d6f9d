/*
 * Moves parcels from one message queue out to the shards and carries their results back as
 * reports, with the backlog count and the routing totals changed only by the thread that runs the
 * loop. A parcel is counted, routed and sent on; its bytes leave the count when the shard's report
 * arrives through the same queue. Construction starts the shards, `run` handles messages until one
 * of them or a failure ends it, and `shutdown` then joins the shards. Only after that is the queue
 * searched for a last failure, because a shard can still report one until its thread has ended.
 */
#include "shard_manager.hpp"

#include <utility>
#include <variant>

#include "tessaron_error/crash.hpp"
#include "tessaron_logging/log.hpp"
#include "tessaron_parcel/relative_path.hpp"
#include "tessaron_parcel/writer/siphash.hpp"
#include "thread_utils/available_parallelism.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::writer::shard_manager");

namespace tessaron_parcel::writer::shard_manager {

using tessaron_error::Error;

namespace {

// Joins the lambdas given to `std::visit` into one callable with an overload for each message
// type; a message type that no lambda accepts does not compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Lets `run` write the lambdas in braces without naming their types.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The kind tag of an ordinary path component in the routing hash's input.
constexpr std::uint64_t kNormalComponentTag = 4;

}  // namespace

std::size_t clamp_num_shards(std::size_t processors, std::uint64_t min_shards, std::uint64_t max_shards) {
  std::uint64_t n = processors;
  // The upper bound goes first so that the lower one has the last word: 16 processors with min 4
  // and max 2 become 2, then 4.
  if (n > max_shards) n = max_shards;
  if (n < min_shards) n = min_shards;
  // No shard could take a parcel: one is the least that works.
  if (n == 0) n = 1;
  return static_cast<std::size_t>(n);
}

namespace {

// The handle for the writer's group syncs, opened before any file is
// written; none (each closed file flushed on its own) when it cannot be.
std::unique_ptr<tessaron_fs::FileSystemHandle> open_file_system(const tessaron_fs::FileSystem& file_system,
                                                                const absolute_path::AbsolutePath& directory) {
  // Only an `Error` is turned into a null handle, so group syncing is optional and its failure
  // does not stop the writer from starting; any other exception leaves the constructor.
  try {
    return file_system.open_file_system(directory.path());
  } catch (const Error& e) {
    TLOG_WARN("[parcel-writer] cannot open the file system of {} for group syncs; closed files are flushed one by one. "
              "error={}", directory.debug(), e.debug());
    return nullptr;
  }
}

}  // namespace

std::size_t get_num_shards_to_spawn(std::uint64_t min_shards, std::uint64_t max_shards) {
  return clamp_num_shards(thread_utils::available_parallelism(), min_shards, max_shards);
}

std::uint64_t path_hash(const std::filesystem::path& relative_path) noexcept {
  siphash::SipHasher13 hasher(0, 0);
  relative_path::Components components(relative_path.native());
  while (const auto component = components.next()) {
    // Roots, "." and ".." add nothing to the hash, so "../a" and "a" get the same one.
    if (component->kind != relative_path::ComponentKind::Normal) continue;
    hasher.write_u64_le(kNormalComponentTag);
    // The length before the text keeps "ab/c" and "a/bc" apart. "a/b" feeds 2 * (8 + 8 + 1) = 34
    // bytes.
    hasher.write_u64_le(component->text.size());
    hasher.write(component->text);
  }
  return hasher.finish();
}

std::size_t shard_for(const std::filesystem::path& relative_path, std::size_t num_shards) noexcept {
  // The remainder is taken in 64 bits before narrowing, so the result does not depend on the width
  // of `size_t`.
  return static_cast<std::size_t>(path_hash(relative_path) % num_shards);
}

std::size_t shard_for_region(std::size_t own, std::uint64_t offset, std::uint64_t region_bytes,
                             std::size_t num_shards) noexcept {
  // The zero case also avoids a division by zero. With own 2, offset 25, regions of 10 bytes and 4
  // shards, the region is 2 and the shard (2 + 2) % 4 = 0.
  const std::uint64_t region = region_bytes == 0 ? 0 : offset / region_bytes;
  return static_cast<std::size_t>((own + region % num_shards) % num_shards);
}

FileRouter::FileRouter(std::size_t num_shards) : given_(num_shards, 0) {}

std::size_t FileRouter::route(const std::filesystem::path& relative_path, std::uint64_t offset, std::uint64_t bytes,
                              std::uint64_t region_bytes) {
  const std::size_t n = given_.size();
  const std::uint64_t hash = path_hash(relative_path);
  // The 0 is a placeholder that is overwritten below when the file is new. Entries are not
  // removed, so the map grows with the number of distinct files.
  auto [it, first] = own_.try_emplace(hash, 0);
  if (first) {
    const std::size_t start = static_cast<std::size_t>(hash % n);
    std::size_t best = start;
    for (std::size_t k = 1; k < n; ++k) {
      const std::size_t i = (start + k) % n;
      // The strict comparison keeps the earliest candidate on a tie. With totals {10, 0, 0} and
      // start 0, shard 1 replaces 0, and shard 2, being equal, does not replace 1.
      if (given_[i] < given_[best]) best = i;
    }
    it->second = best;
  }
  const std::size_t shard = shard_for_region(it->second, offset, region_bytes, n);
  // The shard that takes this region is charged, not the file's own, so later files see where the
  // bytes really went. Totals are never lowered when a parcel is written: they measure work given,
  // not work waiting.
  given_[shard] += bytes;
  return shard;
}

ShardManager::ShardManager(const Config& config, std::unique_ptr<traits::ParcelWriterProgressReporter> reporter,
                           ShardManagerReceiver receiver, ShardManagerSender self,
                           const absolute_path::AbsolutePath& downloading_directory,
                           std::shared_ptr<tessaron_journal::FileJournal> journal,
                           const tessaron_fs::FileSystem& file_system)
    : reporter_(std::move(reporter)),
      receiver_(std::move(receiver)),
      tracker_(config.enqueued_write_bytes_low_watermark, config.enqueued_write_bytes_high_watermark),
      region_bytes_(config.shard_region_bytes),
      router_(get_num_shards_to_spawn(config.min_shards, config.max_shards)) {
  // The count comes from the router, so every index it returns has an entry in `shards_`, where a
  // shard's id is also its position.
  const std::size_t n = router_.num_shards();
  TLOG_DEBUG("Spawning {} parcel-writer shards.", n);
  shards_.reserve(n);
  // Each shard gets a copy of these pointers, so all of them work on one file table and one file
  // system sync.
  const shard::Shared shared{
      std::make_shared<file_cache::OpenFileTable>(file_system, downloading_directory, config.follow_links),
      std::make_shared<file_system_sync::FileSystemSync>(open_file_system(file_system, downloading_directory)),
      flush_helper::pending_retire_bound(n, static_cast<std::size_t>(config.shard_file_cache_size))};
  for (std::size_t id = 0; id < n; ++id) {
    // A shard that cannot start fails the construction; the shards started
    // before it see their queues close as `shards_` goes, and are joined.
    shard::SpawnedShard spawned = shard::spawn(config, self, journal, downloading_directory, id, file_system, shared);
    shards_.push_back(ShardHandle{id, std::move(spawned.thread), std::move(spawned.sender)});
  }
}

// Covers a manager destroyed without `run`; after `run` the flag in `shutdown` makes this do
// nothing.
ShardManager::~ShardManager() { shutdown(); }

void ShardManager::run() {
  // A failure is held here rather than thrown at once, so that the shards are stopped and joined
  // before it leaves `run`.
  std::optional<Error> outcome;
  try {
    bool running = true;
    while (running) {
      auto message = receiver_.recv();
      if (!message.has_value()) break;
      std::visit(Overloaded{
                     [&](Stop&) { running = false; },
                     [&](WriteParcel& m) { write_parcel(std::move(m.parcel)); },
                     [&](ParcelWritten& m) { parcel_written(std::move(m.summary)); },
                     [&](FatalError& m) {
                       TLOG_ERROR("Shard crashed with error: {}", m.error.debug());
                       outcome = std::move(m.error);
                       running = false;
                     },
                 },
                 *message);
    }
  } catch (const Error& e) {
    outcome = e;
  } catch (...) {
    // Exceptions of other types are passed on unchanged, but the shards are still joined first.
    shutdown();
    throw;
  }

  shutdown();
  // A fatal error or a failed report that ended the loop is kept as it is. A failed send only says
  // that a shard is gone, so the shard's own failure replaces it if one is queued; otherwise the
  // send failure stands.
  if (!outcome || send_to_shard_failed_) {
    if (auto late = take_late_fatal_error()) {
      TLOG_ERROR("Shard crashed with error: {}", late->debug());
      outcome = std::move(late);
    }
  }
  if (outcome) throw *outcome;
}

void ShardManager::write_parcel(types::DownloadedParcel parcel) {
  // The size is read before the send moves the parcel away.
  if (tracker_.increment_enqueued_write_bytes(parcel.data.size())) {
    TLOG_DEBUG("[backpressure] high watermark hit, pausing downloader.");
    reporter_->handle_parcel_writer_buffer_high_watermark_hit();
  }
  ShardHandle& shard = shards_[router_.route(*parcel.relative_path, parcel.offset, parcel.data.size(), region_bytes_)];
  if (!shard.sender.send(std::move(parcel))) {
    // Tells `run` to look for the reason why the shard's queue was closed.
    send_to_shard_failed_ = true;
    throw closed_channel_error();
  }
}

void ShardManager::parcel_written(types::ParcelWriteSummary summary) {
  // This amount has to equal the buffer size added in `write_parcel`, or the backlog count drifts
  // and the watermarks fire at the wrong time.
  if (tracker_.decrement_enqueued_write_bytes(summary.uncompressed_size)) {
    TLOG_DEBUG("[backpressure] low watermark hit, resuming downloader.");
    reporter_->handle_parcel_writer_buffer_low_watermark_hit();
  }
  reporter_->handle_parcel_written_to_disk(std::move(summary));
}

void ShardManager::shutdown() noexcept {
  if (shut_down_) return;
  shut_down_ = true;
  TLOG_DEBUG("[parcel-writer] shard manager is stopping {} shards.", shards_.size());
  // Every stop item is sent before the first join, so the shards finish their queues side by side
  // instead of one after another.
  for (ShardHandle& shard : shards_) {
    TLOG_DEBUG("[parcel-writer] stopping shard {}", shard.id);
    // A shard that has already ended cannot take the item; this is logged only, and its thread is
    // still joined below.
    if (!shard.sender.send(std::nullopt)) {
      TLOG_ERROR("Failed to stop shard (id={}), error: {}", shard.id, closed_channel_error().debug());
    }
  }
  for (ShardHandle& shard : shards_) {
    TLOG_DEBUG("[parcel-writer] waiting for shard {} to stop", shard.id);
    if (!shard.thread.joinable()) continue;
    if (const std::exception_ptr crash = shard.thread.join()) {
      TLOG_ERROR("Failed to join on stopped shard (id={}), error: {}", shard.id,
                 tessaron_error::describe_crash(crash).description());
    }
  }
  TLOG_DEBUG("[parcel-writer] has stopped.");
}

std::optional<Error> ShardManager::take_late_fatal_error() {
  // Messages ahead of the failure are dropped, and nothing here waits. With ParcelWritten,
  // FatalError A and FatalError B queued, A is returned and B stays unread.
  while (auto message = receiver_.try_recv()) {
    if (auto* fatal = std::get_if<FatalError>(&*message)) return std::move(fatal->error);
  }
  return std::nullopt;
}

}  // namespace tessaron_parcel::writer::shard_manager
