/*
 * Runs the reader on a thread of its own and gives the owner a handle to steer and join it.
 * `spawn_planned` opens a channel and moves its inputs into the thread, where `run_reader_thread`
 * makes the plan, builds the disk, network and decode parts and runs the reader on the inbox.
 * Those parts hold copies of the sender, so their results arrive in the same channel as the
 * handle's Stop, Pause and Resume. `join` turns a crash of the thread into an error for its
 * caller, while the destructor stops and joins without reporting one.
 */
#include "tessaron_parcel/reader/parcel_reader.hpp"

#include <random>
#include <utility>

#include "tessaron_curl_client/downloader/client.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/log.hpp"
#include "tessaron_parcel/reader/chunk_request_cache.hpp"
#include "tessaron_parcel/reader/utils.hpp"

TESSARON_LOG_TARGET("tessaron_parcel::reader");

namespace tessaron_parcel::reader {

namespace {

using reader_message::Payload;
using Client = tessaron_curl_client::downloader::client::Client<Payload>;

// The download client as the reader sees it.
class ClientNetwork final : public reader::NetworkSource {
 public:
  explicit ClientNetwork(Client client) : client_(std::move(client)) {}
  void enqueue_batch(std::vector<reader::DownloadRequest> requests) override {
    client_.enqueue_batch(std::move(requests));
  }
  void enqueue_one(reader::DownloadRequest request) override { client_.enqueue_one(std::move(request)); }
  void stop() override { client_.stop(); }
  bool wait_stopped(std::chrono::milliseconds timeout) override { return client_.wait_for_exit(timeout); }
  std::optional<retry_queue::Instant> newest_body_byte() const override { return client_.newest_body_byte(); }

 private:
  Client client_;
};

// Engine and distribution live inside the closure, which is mutable because each draw advances
// them. The reader passes the numbers, from 0 up to but not including 1, to its retry delay.
std::function<double()> seeded_random() {
  return [engine = std::minstd_rand(std::random_device{}()), spread = std::uniform_real_distribution<double>(0, 1)]()
             mutable { return spread(engine); };
}

// The body of "parcel-downloader": everything the reader works with is made
// here, on its own thread, so that a failure to make any of it ends the
// thread through the failure reporter.
void run_reader_thread(const config::Config& config, const PlanParcels& plan,
                       std::optional<chunk_index::ChunkIndex> index, std::unique_ptr<traits::ChunkRequestSigner> signer,
                       std::unique_ptr<traits::ParcelReaderProgressReporter> reporter, ParcelSink sink,
                       reader_message::ReaderReceiver& inbox, const reader_message::ReaderSender& self) {
  auto [parcels, request_count] = plan();
  TLOG_DEBUG("[parcel_reader] computed {} parcels from {} chunks.", parcels.size(), request_count);
  // Has to come before `parcels` is moved into the reader below.
  utils::CacheableHashes cacheable = utils::compute_cacheable_hashes(parcels);
  TLOG_DEBUG("[parcel_reader] computed {} cacheable hashes.", cacheable.size());

  reader::ReaderParts parts;
  parts.disk = std::make_unique<disk_client::DiskClient>(
      config.disk_client_config, std::move(index), std::make_unique<reader_message::ReaderMessageSender>(self), self);
  // Shared by the reader and the request cache: the reader posts a body that failed to decode
  // here, so that the retry is not answered with the same body.
  parts.evictions = std::make_shared<chunk_request_cache::CacheEvictions>();
  // Without a store to keep them in, leftovers have no use: the reader's `keep_cached_bodies`
  // returns at once when this is null.
  if (config.fetched_chunks) parts.cache_leftovers = std::make_shared<chunk_request_cache::CacheEvictions>();
  auto cache = std::make_unique<chunk_request_cache::ChunkRequestCache>(
      chunk_request_cache::ChunkRequestCache::new_with_size_limit(std::move(cacheable), config.max_chunk_cache_size,
                                                                  parts.evictions, parts.cache_leftovers));
  auto on_result = [self](reader_message::NetworkResult result) {
    if (!self.send(std::move(result))) TLOG_TRACE("Failed to send to worker, err: sending on a closed channel.");
  };
  // A failed download worker would leave the reader waiting for results
  // that never come: its failure ends the reader.
  auto on_exit = [self](std::optional<tessaron_error::Error> failure) {
    if (failure) (void)self.send(reader_message::FatalError{std::move(*failure)});
  };
  parts.network = std::make_unique<ClientNetwork>(
      Client::new_with_cache(std::move(on_result), config.network_client_config, std::move(cache), std::move(on_exit)));
  // With zero threads `decoders` stays null, and the reader makes a decoder of its own and decodes
  // on this thread between messages.
  if (config.decode_threads != 0) {
    parts.decoders = std::make_unique<decode_pool::DecodePool>(config.decode_threads, self);
  }
  parts.signer = std::move(signer);
  // A signature refresh runs on another thread and posts its end through this sender.
  parts.inbox = self;
  parts.reporter = std::move(reporter);
  parts.sink = std::move(sink);
  parts.random = seeded_random();

  reader::Reader reader(config, std::move(parcels), std::move(parts));
  // Does not return by itself after the last parcel: a Stop message ends it, and a FatalError
  // makes it throw. This thread holds senders too, so the channel does not close when the handle's
  // sender goes.
  reader.run(inbox);
  // If `run` throws, this line is skipped and the reader's destructor calls `finish` instead.
  reader.finish();
}

}  // namespace

ParcelReader ParcelReader::spawn_planned(config::Config config, PlanParcels plan,
                                         std::optional<chunk_index::ChunkIndex> index,
                                         std::unique_ptr<traits::ChunkRequestSigner> signer,
                                         std::unique_ptr<traits::ParcelReaderProgressReporter> reporter,
                                         ParcelSink sink) {
  auto [sender, receiver] = thread_utils::channel<ReaderMessage>();
  // Fetched now because `reporter` is moved into the thread's closure below.
  std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> failure_reporter = reporter->get_failure_reporter();
  tessaron_error::JoinHandle thread = tessaron_error::spawn_monitor(
      kReaderThreadName, std::move(failure_reporter),
      [config = std::move(config), plan = std::move(plan), index = std::move(index), signer = std::move(signer),
       reporter = std::move(reporter), sink = std::move(sink), inbox = std::move(receiver), self = sender]() mutable {
        // `config`, `plan` and `inbox` are lent by reference and stay in the closure, which
        // outlives the reader. The others are moved out, which is why the lambda is mutable.
        run_reader_thread(config, plan, std::move(index), std::move(signer), std::move(reporter), std::move(sink),
                          inbox, self);
      });
  return ParcelReader(std::move(sender), std::move(thread));
}

// Blocks until the thread has ended. A crash that `join` returns is dropped here, since a
// destructor must not throw; call `join()` first to learn of it.
ParcelReader::~ParcelReader() {
  if (!thread_.joinable()) return;
  (void)sender_.send(reader_message::Stop{});
  (void)thread_.join();
}

// Only posts the request and does not wait for the thread, which still has to stop its clients and
// store fetched chunks; `join` waits for that.
void ParcelReader::stop() {
  TLOG_DEBUG("[parcel-reader] sending stop request to reader thread.");
  reader_message::send_or_throw(sender_, reader_message::Stop{});
}

// Holds back new parcels only: those in flight go on downloading, retrying and reaching the sink.
void ParcelReader::pause_enqueueing_parcels() { reader_message::send_or_throw(sender_, reader_message::Pause{}); }

void ParcelReader::resume_enqueueing_parcels() { reader_message::send_or_throw(sender_, reader_message::Resume{}); }

// Sends no Stop itself, so without an earlier `stop()` it waits for as long as the reader runs.
void ParcelReader::join() {
  if (!thread_.joinable()) return;
  TLOG_DEBUG("[parcel-reader] waiting for reader thread to stop.");
  if (const std::exception_ptr crash = thread_.join()) {
    throw tessaron_error::Error(
        tessaron_error::TessaronError::ThreadPanic(tessaron_error::panic_err_to_string(crash), kReaderThreadName));
  }
  TLOG_DEBUG("[parcel-reader] worker thread has stopped successfully.");
}

}  // namespace tessaron_parcel::reader
