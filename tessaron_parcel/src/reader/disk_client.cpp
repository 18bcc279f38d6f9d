/*
 * Looks up chunks in files on disk from a worker thread of its own. `enqueue_batch` queues the
 * chunks the index knows and returns the others to the caller; the worker tries each chunk's
 * locations, checks the hash and sends a `DiskResult`, whose bytes are nullopt when no location
 * held the right data. Batches and `Stop` share one queue, so batches sent before a `Stop` are
 * read first.
 */
#include "tessaron_parcel/reader/disk_client.hpp"

#include <algorithm>
#include <utility>

#include "tessaron_hash/hash_text.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::reader::disk_client");

namespace tessaron_parcel::reader::disk_client {

namespace {

// Lower ranks are tried first: 0 continues the file's last read, 1 is an
// open file elsewhere, 2 a file not open (or at an unknown position).
int rank_of(const file_cache::FileCache& cache, const chunk_index::AbsoluteChunkLocation& location) {
  const std::optional<std::uint64_t> position = cache.get_current_position(location.absolute_path);
  if (!position) return 2;
  // With the file's position at 4096, a location at 4096 ranks 0 and one at 8192 ranks 1.
  return *position == location.offset ? 0 : 1;
}

}  // namespace

DiskClientWorker::DiskClientWorker(DiskClientConfig config, std::optional<ChunkIndex> index,
                                   thread_utils::Receiver<DiskClientMessage> queue,
                                   reader_message::ReaderSender results, std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool)
    : file_cache_(file_cache::FileCache::with_size(config.max_open_files, std::move(pool))),
      index_(std::move(index)),
      queue_(std::move(queue)),
      results_(std::move(results)) {}

// Ends at a `Stop` or when the queue closes; batches queued behind a `Stop` are not read.
void DiskClientWorker::run() {
  while (auto message = queue_.recv()) {
    auto* batch = std::get_if<Batch>(&*message);
    if (batch == nullptr) break;
    for (types::ChunkInfoWithParcelIdentifier& chunk : batch->chunks) {
      std::optional<types::ByteBuffer> bytes = read_chunk(chunk.chunk_info);
      // A chunk that could not be read is reported too, so the reader can tell it needs another
      // source. A failed send is only logged and the batch goes on.
      if (!results_.send(reader_message::DiskResult{std::move(chunk), std::move(bytes)})) {
        TLOG_TRACE("Failed to send to worker, err: sending on a closed channel.");
      }
    }
  }
  TLOG_DEBUG("[parcel-disk-client] has stopped.");
}

std::optional<types::ByteBuffer> DiskClientWorker::read_chunk(const types::ChunkInfo& chunk) {
  if (!index_) return std::nullopt;
  std::optional<std::vector<chunk_index::AbsoluteChunkLocation>> locations =
      index_->get_absoute_chunk_locations(chunk.hash);
  if (!locations) return std::nullopt;
  std::vector<std::pair<int, chunk_index::AbsoluteChunkLocation*>> ranked;
  ranked.reserve(locations->size());
  for (auto& location : *locations) ranked.emplace_back(rank_of(file_cache_, location), &location);
  // Stable, so equal ranks keep the order the index gave: ranks 2, 0, 2 try the second location,
  // then the first, then the third.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  for (const auto& [rank, location] : ranked) {
    types::ByteBuffer bytes;
    try {
      bytes = file_cache_.read_at_offset(location->absolute_path, location->offset, chunk.size);
    } catch (const tessaron_error::Error& e) {
      TLOG_DEBUG("[parcel-disk-client] Failed to read chunk {} from location {} - error={}",
                 tessaron_hash::hash_text(chunk.hash), location->absolute_path.debug(), e.debug());
      continue;
    }
    // The file may have changed since it was indexed, so the hash decides; on a mismatch the next
    // location is tried.
    const tessaron_hash::Digest digest = tessaron_hash::blake2b_128_digest(bytes.span());
    if (tessaron_hash::to_u128(digest) == chunk.hash) return bytes;
    TLOG_DEBUG("[parcel-disk-client] Failed to read chunk {} from location {} - error=chunk hash mismatch, got {}",
               tessaron_hash::hash_text(chunk.hash), location->absolute_path.debug(),
               tessaron_hash::hash_text(digest));
  }
  return std::nullopt;
}

// Makes the channel and passes both ends on, so the other constructor can keep the sender and give
// the receiver to the worker.
DiskClient::DiskClient(DiskClientConfig config, std::optional<ChunkIndex> index,
                       std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> reporter,
                       reader_message::ReaderSender results, std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool)
    : DiskClient(thread_utils::channel<DiskClientMessage>(), config, std::move(index), std::move(reporter),
                 std::move(results), std::move(pool)) {}

DiskClient::DiskClient(std::pair<thread_utils::Sender<DiskClientMessage>, thread_utils::Receiver<DiskClientMessage>> queue,
                       DiskClientConfig config, std::optional<ChunkIndex> index,
                       std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> reporter,
                       reader_message::ReaderSender results, std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool)
    : index_(index), queue_(std::move(queue.first)) {
  auto worker = std::make_shared<DiskClientWorker>(config, std::move(index), std::move(queue.second),
                                                   std::move(results), std::move(pool));
  thread_ = tessaron_error::spawn_monitor("parcel-disk-reader", std::move(reporter),
                                          [worker = std::move(worker)] { worker->run(); });
}

DiskClient::~DiskClient() {
  // The worker ends once its queue closes, after the batches queued before.
  { auto release = std::move(queue_); }
  if (thread_.joinable()) (void)thread_.join();
}

// Of 5 chunks with 2 known, a batch of 2 is queued and 3 are returned. Without an index all come
// back; with none known nothing is queued.
Chunks DiskClient::enqueue_batch(Chunks chunks) {
  if (!index_) return chunks;
  auto [known, unknown] = index_->filter_chunks(std::move(chunks));
  if (!known.empty()) reader_message::send_or_throw(queue_, Batch{std::move(known)});
  return std::move(unknown);
}

// Only queues the request; waiting for the thread is left to the destructor.
void DiskClient::stop() {
  TLOG_DEBUG("[parcel-disk-client] sending stop request to worker thread");
  reader_message::send_or_throw(queue_, Stop{});
}

}  // namespace tessaron_parcel::reader::disk_client
