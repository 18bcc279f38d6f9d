// The disk chunk source: takes chunks of the new build from the installed
// files when the chunk index says they are there, so that they need not be
// downloaded.
//
//   DiskClient disk(config, index, reporter, results);  // starts "parcel-disk-reader"
//   auto for_network = disk.enqueue_batch(chunks);      // the chunks the index does not know
//   ...one DiskResult per known chunk arrives on `results`, in order...
//   disk.stop();
//
// For each chunk of a batch the worker tries the chunk's places, best first:
// a file that is open with its last read ending exactly at the chunk (no
// seek), then other open files, then files not open. Each read is checked
// against the chunk hash (16-byte BLAKE2b of the bytes, big-endian); a read
// that fails or does not match is logged at debug level and the next place is
// tried. When no place works the chunk is posted without bytes and the reader
// downloads it: a missing, short or changed installed file costs a download,
// never an error, and a corrupted installed chunk is never used.
//
// Ownership: the worker thread is owned by the client: destroying the client
// closes the worker's queue and waits for the thread, which first finishes
// the batches queued before (their results are dropped once the reader's
// channel is closed), as after `stop`. The worker holds a copy of the index
// handle.
//
// Thread rule: the client's operations run on the reader thread; the worker
// owns its file cache alone.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_parcel/reader/chunk_index.hpp"
#include "tessaron_parcel/reader/config.hpp"
#include "tessaron_parcel/reader/file_cache.hpp"
#include "tessaron_parcel/reader/reader_message.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron_parcel::reader::disk_client {

using chunk_index::ChunkIndex;
using config::DiskClientConfig;
using Chunks = std::vector<types::ChunkInfoWithParcelIdentifier>;

// The reader's view of a disk chunk source (the fake in tests).
class DiskSource {
 public:
  virtual ~DiskSource() = default;
  // Hands the chunks the source can look for to its worker and gives back
  // the others, in order, for the network.
  // Throws: Error when the worker has ended.
  virtual Chunks enqueue_batch(Chunks chunks) = 0;
  // Asks the worker to end after the batches queued before. Does not wait.
  // Throws: Error when the worker has already ended.
  virtual void stop() = 0;
};

struct Batch {
  Chunks chunks;
};
struct Stop {};
using DiskClientMessage = std::variant<Batch, Stop>;

// The worker thread's state.
class DiskClientWorker {
 public:
  DiskClientWorker(DiskClientConfig config, std::optional<ChunkIndex> index,
                   thread_utils::Receiver<DiskClientMessage> queue, reader_message::ReaderSender results,
                   std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool);

  // Handles the queue until Stop or until it closes, then logs
  // "[parcel-disk-client] has stopped.".
  void run();

  // The chunk's verified bytes from the best place that has them, or none.
  std::optional<types::ByteBuffer> read_chunk(const types::ChunkInfo& chunk);

 private:
  file_cache::FileCache file_cache_;
  std::optional<ChunkIndex> index_;
  thread_utils::Receiver<DiskClientMessage> queue_;
  reader_message::ReaderSender results_;
};

class DiskClient final : public DiskSource {
 public:
  // Starts the worker thread "parcel-disk-reader" under the thread monitor
  // with `reporter` (a failure or crash of the worker reaches the reader as
  // FatalError). Results go to `results`.
  // Throws: Error holding the OS's failure when the thread cannot start.
  DiskClient(DiskClientConfig config, std::optional<ChunkIndex> index,
             std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> reporter, reader_message::ReaderSender results,
             std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool = tessaron_base::byte_buffer::BufferPool::create());
  ~DiskClient() override;
  DiskClient(const DiskClient&) = delete;
  DiskClient& operator=(const DiskClient&) = delete;

  Chunks enqueue_batch(Chunks chunks) override;
  // Logs "[parcel-disk-client] sending stop request to worker thread" at
  // debug level and sends Stop.
  void stop() override;

 private:
  DiskClient(std::pair<thread_utils::Sender<DiskClientMessage>, thread_utils::Receiver<DiskClientMessage>> queue,
             DiskClientConfig config, std::optional<ChunkIndex> index,
             std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> reporter, reader_message::ReaderSender results,
             std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool);

  std::optional<ChunkIndex> index_;
  thread_utils::Sender<DiskClientMessage> queue_;
  tessaron_error::JoinHandle thread_;
};

}  // namespace tessaron_parcel::reader::disk_client
