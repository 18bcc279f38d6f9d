// The parcel reader's state and loop: the fetching half of a transfer.
//
// The reader keeps a bounded amount of parcel data in flight. For each new
// parcel it hands the chunks the chunk index knows to the disk source and
// sends the others, each with a signed URL, to the download client in one
// batch. It decodes and verifies every downloaded chunk straight into its
// place in the parcel buffer (on the decode threads when there are some),
// reports each chunk once when it is intact, fetches every failed chunk
// again over the network, and hands completed parcels to the sink strictly
// in parcel id order, parking those that complete early.
//
// Kept chunks: with a fetched chunk store (config.hpp), a parcel taken into
// flight first takes from it the chunks an earlier reader had fetched and
// verified (fetched_chunk_store.hpp); they are written into place and
// reported as read from the network, answered from memory (cache_hit), since
// no byte of them crosses the line in this run. A kept chunk that places
// further on want too stays in the store for them, until the last takes it. The rest go to the disk
// source and the network as below. When the reader ends, the chunks of its
// parcels in flight or parked that came from the network (or the store) go
// into the store, and so do the bodies the request cache still held
// (`cache_leftovers`) for places of their chunk that had not been fetched,
// each decoded and verified first (a body that fails is dropped).
//
// Requests: each chunk's request bounds the body of a successful answer
// (utils::chunk_body_bound); a longer one is aborted by the download client
// and fails like any transfer, until the chunk has had
// `max_bodies_past_bound` of them (config.hpp): the last ends the reader.
// Any other answer reaches the reader with its status, whatever the bound.
//
// Retries: a chunk the disk source could not serve goes to the network at
// once, and so does a chunk whose transfer was cut after it brought part of
// the body (the download client keeps that part and the next request goes
// on from it): such a cut is no failure, and neither grows the chunk's
// backoff nor counts towards giving up. A chunk that failed on the network (transfer error, status other
// than 200, a body that does not decode or verify) waits out a backoff that
// grows with its failures in a row (config.hpp, RetryBackoff) and is then
// signed again and requested again, until the reader gives up (below; and
// bodies past their bound, above), while every other chunk goes on. A body
// that failed to decode or verify is posted to the request cache's
// evictions before the retry is sent, so the cache never serves it again.
//
// Giving up: chunks that keep failing while none arrives end the reader. The
// first failure after the last chunk that arrived (from the network or the
// disk; or after the start) starts a clock on the injected `clock`; body
// bytes arriving count as progress too (the network's `newest_body_byte`:
// a chunk that needs minutes on a slow line makes progress all along), so
// the stretch without progress starts at the later of the two. A failure
// once `give_up_after` (config.hpp, 30 s) has run without progress ends the
// reader with MaxRequestRetriesExceeded (2058), whose last error is a
// BadResponse made of that failure: its status (0 when no answer arrived);
// "no chunk arrived for N s while chunks kept failing", followed by ": " and
// what failed unless it was an answer's status (libcurl's text, the decode
// failure, the body bound); and the chunk's URL up to its query, as the
// reader asked for it (before any redirect). Bytes of a body that then
// fails to decode or verify were no progress: after such a failure, body
// bytes count again only once a chunk has arrived. A refusal (401, 403)
// gives up only once the signatures were refreshed first: a refresh that
// asked the store has ended since the clock started, and the refused URL is
// the one the signer gives now (or no refresh could start). The test is made
// when a chunk fails, so the end comes at the first failure past the bound:
// up to // one backoff (10 s) and one transfer later.
//
// Signature refresh: a 401 or 403 asks the signer to refresh its signatures,
// on a thread of its own ("parcel-refresh"), since the signer may spend
// minutes asking the store; the reader goes on handling its messages
// meanwhile. At most one refresh runs at a time: the chunks refused while it
// runs (the first included) wait for its end, posted into the reader's
// channel (SignaturesRefreshed), as well as for their own backoff, and are
// then signed again. The reader never waits for a refresh: when it ends
// first, a refresh still inside a store call lets go of its thread and its
// end is dropped (the signer's client watches the operation's interrupt, so
// a paused or cancelled operation's refresh ends within about a second).
//
// Budget: `inflight_bytes` counts the parcels taken into flight and not yet
// handed to the sink (in flight or parked); a new parcel is taken only while
// it is below `max_inflight_request_bytes` and the reader is not paused, so
// the budget is passed by one parcel at most.
//
// Errors that end the reader (thrown by `handle`, `fill` and
// `send_due_retries`): the disk source's or the download client's enqueue
// failing, a signing failure, a chunk URL whose scheme the download client
// refuses (InvalidUrl, 2043, with the URL up to its query: retrying cannot
// help), a chunk whose successful answers kept passing its body bound
// (MaxRequestRetriesExceeded, 2058, its last error a BadResponse with the
// status, "the body passed the N bytes its request allows" and the URL up to
// its query), chunks that kept failing for `give_up_after` while none
// arrived (2058, above), a failed progress report or sink call, a
// FatalError message, and `UnknownParcelId` (2067) for a result that names no
// parcel (or chunk) in flight. Chunk-level failures are logged at debug level
// and retried until the reader gives up.
//
// Thread rule: every member function runs on the reader thread (tests call
// them on theirs). The decode threads only write chunk places and post
// messages; the refresh thread only calls the signer's `refresh_signatures`
// and posts its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessaron_curl_client/downloader/types.hpp"
#include "tessaron_parcel/reader/chunk_decoder.hpp"
#include "tessaron_parcel/reader/chunk_request_cache.hpp"
#include "tessaron_parcel/reader/config.hpp"
#include "tessaron_parcel/reader/decode_pool.hpp"
#include "tessaron_parcel/reader/disk_client.hpp"
#include "tessaron_parcel/reader/parcel_download_state.hpp"
#include "tessaron_parcel/reader/reader_message.hpp"
#include "tessaron_parcel/reader/retry_queue.hpp"
#include "tessaron_parcel/reader/utils.hpp"
#include "tessaron_parcel/traits.hpp"
#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::reader::reader {

using reader_message::Payload;
using DownloadRequest = tessaron_curl_client::downloader::DownloadRequest<Payload>;

// Where completed parcels go, in id order: the parcel writer's handle in the
// engine. Throws: Error when the writer has ended; it ends the reader.
using ParcelSink = std::function<void(types::DownloadedParcel)>;

// The reader's view of the download client (a fake in tests).
class NetworkSource {
 public:
  virtual ~NetworkSource() = default;
  // Throws: Error when the client can take no more requests.
  virtual void enqueue_batch(std::vector<DownloadRequest> requests) = 0;
  virtual void enqueue_one(DownloadRequest request) = 0;
  // Asks the client to end. Does not wait. Throws: Error.
  virtual void stop() = 0;
  // After `stop`: waits until the client has ended its transfers and let go
  // of their connections, at most `timeout`; false when it had not by then.
  virtual bool wait_stopped(std::chrono::milliseconds /*timeout*/) { return true; }
  // When body bytes of a successful answer last arrived (transfers still
  // running included); none before the first.
  virtual std::optional<retry_queue::Instant> newest_body_byte() const { return std::nullopt; }
};

// Everything the reader works with besides its settings and parcels.
struct ReaderParts {
  std::unique_ptr<NetworkSource> network;
  std::unique_ptr<disk_client::DiskSource> disk;
  std::unique_ptr<traits::ChunkRequestSigner> signer;
  std::unique_ptr<traits::ParcelReaderProgressReporter> reporter;
  ParcelSink sink;
  // The request cache's eviction inbox; none when there is no cache.
  std::shared_ptr<chunk_request_cache::CacheEvictions> evictions;
  // Where the request cache leaves the bodies it still holds when the
  // download worker ends; none keeps none of them.
  std::shared_ptr<chunk_request_cache::CacheEvictions> cache_leftovers;
  // The decode threads; none decodes on the reader thread.
  std::unique_ptr<decode_pool::DecodePool> decoders;
  // A sender on the reader's own channel, where a signature refresh posts
  // its end.
  std::optional<reader_message::ReaderSender> inbox;
  // The monotonic clock the backoff is measured on.
  std::function<retry_queue::Instant()> clock = [] { return std::chrono::steady_clock::now(); };
  // Uniform numbers in [0, 1) that spread the backoff.
  std::function<double()> random;
};

class Reader {
 public:
  // Takes the planned parcels, ids 1, 2, 3, ... in order. Requires: every
  // part but `evictions` and `decoders` is set (a missing `random` spreads
  // nothing).
  Reader(const config::Config& config, std::vector<types::ChunkParcel> parcels, ReaderParts parts);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Runs the loop on `inbox` until Stop, or until every sender is gone:
  // fill, send the retries that are due, wait for the next message (no longer
  // than until the next retry is due), handle it.
  void run(reader_message::ReaderReceiver& inbox);

  // Takes parcels into flight while the budget allows and not paused.
  void fill();
  // Handles one message; false for Stop.
  bool handle(ReaderMessage message);
  // Signs and sends every chunk whose backoff is over.
  void send_due_retries();
  // When the next backoff ends; none when no chunk waits.
  std::optional<retry_queue::Instant> next_retry_due() const { return retries_.next_due(); }

  // The end, whatever the reason: logs "[parcel-reader] is stopping. Sending
  // stop message to network & disk clients", stops both clients (failures
  // logged), waits up to `kNetworkStopWait` for the download client to have
  // ended its transfers (so that no byte flows once the reader is joined;
  // logged at warn level when it had not), stops the decode threads, keeps
  // the fetched chunks of the parcels not handed on (see "Kept chunks"),
  // drops every parcel, and logs how long the writer kept it paused.
  // Idempotent.
  void finish() noexcept;
  static constexpr std::chrono::milliseconds kNetworkStopWait{5000};

  // Observers (tests, log lines).
  std::uint64_t inflight_bytes() const noexcept { return inflight_bytes_; }
  std::uint64_t last_delivered_id() const noexcept { return last_delivered_id_; }
  bool paused() const noexcept { return paused_; }
  std::size_t queued_parcels() const noexcept { return parcels_.size(); }
  std::size_t in_flight_parcels() const noexcept { return in_flight_.size(); }
  std::size_t parked_parcels() const noexcept { return parked_.size(); }
  std::size_t waiting_retries() const noexcept { return retries_.size(); }
  bool refreshing_signatures() const noexcept { return refresh_ != nullptr; }
  std::size_t chunks_awaiting_refresh() const noexcept { return awaiting_refresh_.size(); }

 private:
  using State = parcel_download_state::ChunkParcelDownloadState;

  // The parcel in flight that `chunk` belongs to. Throws: UnknownParcelId.
  State& state_of(const Payload& chunk);
  void handle_network_result(reader_message::NetworkResult result);
  void handle_disk_result(reader_message::DiskResult result);
  void handle_decoded(reader_message::Decoded decoded);
  // Ends the reader for a chunk whose bodies kept passing their bound.
  // Throws: MaxRequestRetriesExceeded, always.
  [[noreturn]] void give_up_on_body_past_bound(const reader_message::NetworkResult& result);
  // What one failure of a chunk was, for the error that ends the reader.
  struct ChunkFailure {
    std::uint32_t status = 0;  // 0: no answer arrived
    std::string what;          // empty for an answer's status alone
    std::string url;           // the URL asked for (the error leaves out its query)
  };
  // Starts or checks the clock of failures without an arrival (see "Giving
  // up"); `describe` is called only to give up. `refused_url`: the URL of a
  // refused answer (401, 403), which gives up only after a refresh.
  // Throws: MaxRequestRetriesExceeded when the reader gives up; the signer's
  // failure when a refused chunk cannot be signed.
  void count_failure(const Payload& chunk, const std::function<ChunkFailure()>& describe,
                     const std::string* refused_url = nullptr);
  // A chunk arrived: no failing stretch runs, and body bytes are progress.
  void count_arrival() noexcept {
    failing_since_.reset();
    bytes_are_progress_ = true;
  }
  // A decoded chunk's outcome, wherever it was decoded.
  void finish_decode(const Payload& chunk, bool cache_hit, std::optional<std::string> failure, types::ByteBuffer body);
  // Records a failure of `chunk` and gives the end of its backoff.
  retry_queue::Instant record_failure(const Payload& chunk);
  void chunk_failed(const Payload& chunk);
  // A 401 or 403: the chunk waits for a signature refresh (started when none
  // runs) and its backoff.
  void chunk_refused(const Payload& chunk);
  void send_to_network(const Payload& chunk);
  // Writes a chunk taken from the fetched chunk store into its place and
  // counts it like a chunk the request cache answered.
  void take_kept_chunk(const Payload& chunk, const types::ByteBuffer& bytes);
  // Puts the fetched chunks of every parcel in flight or parked into the
  // fetched chunk store, if there is one.
  void keep_fetched_chunks() noexcept;
  // Puts the request cache's leftover bodies that places still to come want,
  // decoded and verified, into the fetched chunk store, if there is one.
  // Requires: the download worker has ended.
  void keep_cached_bodies() noexcept;
  void handle_parcel_state_change(std::uint64_t id, parcel_download_state::ParcelStateChange change);
  void start_signature_refresh();
  void signatures_refreshed(bool asked_store);

  // The thread of a signature refresh, shared with it (reader.cpp).
  struct SignatureRefresh;

  // Constant after construction.
  const config::Config config_;
  ReaderParts parts_;
  // Taken from `parts_`: shared with the refresh thread.
  std::shared_ptr<traits::ChunkRequestSigner> signer_;
  // The reader thread's own decoder, when there are no decode threads.
  std::unique_ptr<chunk_decoder::ChunkDecoder> decoder_;
  // Buffers of full-size parcels, handed back by the writer once written.
  std::shared_ptr<tessaron_base::byte_buffer::BufferPool> parcel_buffers_;

  std::deque<types::ChunkParcelWithIdentifier> parcels_;  // not yet in flight, in id order
  // With chunks in the fetched chunk store when the reader starts: for each
  // hash the plan wants more than once, how many of its places are still to
  // be taken into flight after the next one. A kept chunk that later places
  // want is copied out of the store rather than taken, so that every place
  // finds it there (no download runs whose answer the request cache could
  // keep for them); the last place takes it.
  utils::CacheableHashes later_uses_;
  std::unordered_map<std::uint64_t, State> in_flight_;
  std::map<std::uint64_t, State> parked_;  // complete, waiting for an earlier id
  retry_queue::RetryQueue retries_;
  // The refresh in progress, and the refused chunks waiting for it with the
  // ends of their backoffs.
  std::shared_ptr<SignatureRefresh> refresh_;
  std::vector<std::pair<retry_queue::Instant, Payload>> awaiting_refresh_;
  // Since when chunks fail while none arrives, and whether a refresh that
  // asked the store has ended since then (see "Giving up").
  std::optional<retry_queue::Instant> failing_since_;
  bool refreshed_while_failing_ = false;
  // Whether body bytes count as progress (see "Giving up").
  bool bytes_are_progress_ = true;
  std::uint64_t inflight_bytes_ = 0;
  std::uint64_t last_delivered_id_ = 0;
  bool paused_ = false;
  bool finished_ = false;
  // Time spent paused by the writer, logged at the end (a benchmark reads it).
  retry_queue::Instant paused_at_{};
  std::chrono::steady_clock::duration paused_for_{};
  std::uint64_t pauses_ = 0;
};

}  // namespace tessaron_parcel::reader::reader
