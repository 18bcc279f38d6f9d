// The download worker: the loop that runs every download of a client on one
// transfer engine, and the thread it runs on.
//
// Loop, repeated until it ends:
//   1. Messages. Idle (no transfer active, nothing pending): block for the
//      next message; a closed queue or Stop ends the loop at once. Otherwise
//      take every message already queued; Stop, or the queue found closed,
//      ends the active transfers (6). Enqueued requests join the back of
//      `pending`.
//   2. Start: while fewer transfers are active than the throttler's current
//      per-host limit (at most `max_active_requests`; the transfers of a
//      worker go to one content server) and requests are pending, take the
//      front one; a response the request
//      cache holds is delivered at once (cache_hit true, no metrics, no slot,
//      not counted, not offered to the cache); a request whose answer the
//      cache would keep (`keeps_answer_for`) while such a transfer of the
//      same object (the same URL up to its query) runs waits, beside
//      `pending`, for that transfer to end, and takes no slot; any other
//      request starts a network transfer, continuing the body a cut transfer
//      of the same object left in the partial body store, if any (taken out
//      of it).
//   3. Process active transfers: run them; for each finished one, in
//      libcurl's order: keep what it leaves for the next request of its
//      object in the store (the body so far of a cut transfer, a prefix an
//      answer did not continue), form its result, offer it to the cache,
//      count it in the throttler (a transfer error is a failure, any response
//      a success), deliver it; the requests that waited for it go back to the
//      front of `pending`, in their order, where the cache answers them or,
//      when it kept nothing (a failure, an answer that did not fit), they
//      start on their own; then, unless one finished while requests are
//      pending, wait at most 50 ms for activity. A transfer whose answer
//      refused the range it asked for is no result: its request goes back to
//      the front of `pending`, to be asked whole.
//   4. Apply a pending change of the throttler to the per-host limit.
//   6. Stop: every active transfer ends at once (its connection closed, its
//      body so far kept in the store) and is delivered as a transfer error
//      ("the download client stopped"); requests still pending or waiting
//      get no result. The loop then ends, and the engine with its connections goes
//      with the worker.
//
// Every request taken from `pending` gets exactly one result through the
// completion callback, unless the worker fails.
//
// Ownership: the worker owns everything it uses (engine, cache, callbacks,
// buffer pool, clock), and shares the partial body store and the body
// activity with its client, so that it may outlive the client.
//
// Thread rule: one worker thread per client; everything here runs on it.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tessaron_curl_client/clock.hpp"
#include "tessaron_curl_client/downloader/body_activity.hpp"
#include "tessaron_curl_client/downloader/cache.hpp"
#include "tessaron_curl_client/downloader/concurrency_throttler.hpp"
#include "tessaron_curl_client/downloader/config.hpp"
#include "tessaron_curl_client/downloader/downloading_chunk.hpp"
#include "tessaron_curl_client/downloader/partial_body_store.hpp"
#include "tessaron_curl_client/downloader/types.hpp"
#include "tessaron_curl_client/multi_handler.hpp"
#include "tessaron_error/failure.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron_curl_client::downloader::worker {

inline constexpr std::chrono::milliseconds kWaitForActivity{50};

// The items of the worker's queue.
template <class Payload>
struct EnqueueBatch {
  std::vector<DownloadRequest<Payload>> requests;
};
template <class Payload>
struct EnqueueOne {
  DownloadRequest<Payload> request;
};
struct Stop {};
template <class Payload>
using WorkerMessage = std::variant<EnqueueBatch<Payload>, EnqueueOne<Payload>, Stop>;

// Non-template pieces, defined in worker.cpp.
namespace detail {
// Logs "[update_concurrency] updating concurrency from OLD to NEW" at info level.
void log_concurrency_change(std::int64_t from, std::int64_t to) noexcept;
// Starts `body` on a new detached thread. Throws: Error when it cannot start.
void start_detached(std::function<void()> body);
// The error that reports a crash of the worker loop (after the crash hook
// has heard of it).
tessaron_error::Error crash_error(const std::exception_ptr& crash);
}  // namespace detail

// Everything a worker is made of, besides its queue.
template <class Payload>
struct WorkerParts {
  std::function<void(DownloadResult<Payload>)> on_result;
  config::ClientConfig config;
  std::unique_ptr<cache::RequestCache<Payload>> cache;  // may be null: no cache
  std::unique_ptr<multi_handler::TransferEngine> engine;
  std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool;
  clock::Clock clock;
  // Not null.
  std::shared_ptr<partial_body_store::PartialBodyStore> partial_bodies;
  std::shared_ptr<body_activity::BodyActivity> activity;
};

template <class Payload>
class Worker {
 public:
  Worker(thread_utils::Receiver<WorkerMessage<Payload>> queue, WorkerParts<Payload> parts)
      : queue_(std::move(queue)),
        on_result_(std::move(parts.on_result)),
        config_(std::move(parts.config)),
        max_active_requests_(config_.max_active_requests()),
        cache_(std::move(parts.cache)),
        throttler_(concurrency_throttler::ConcurrencyThrottler::new_with_config(config_, parts.clock)),
        engine_(std::move(parts.engine)),
        pool_(std::move(parts.pool)),
        clock_(std::move(parts.clock)),
        partial_bodies_(std::move(parts.partial_bodies)),
        activity_(std::move(parts.activity)) {}

  // Runs the loop until it ends. Throws: Error when the engine fails, and
  // whatever the cache or the callback throw.
  void run() {
    while (true) {
      if (engine_->active_count() == 0 && pending_.empty()) {
        auto message = queue_.recv();
        if (!message || std::holds_alternative<Stop>(*message)) return;
        accept(std::move(*message));
      } else if (take_queued_messages()) {
        stop_active_transfers();
        return;
      }
      start_pending();
      if (engine_->active_count() != 0) process_active_requests();
      if (const auto change = throttler_.consume_pending()) {
        detail::log_concurrency_change(change->first, change->second);
        engine_->set_max_host_connections(static_cast<std::size_t>(change->second));
      }
    }
  }

  const concurrency_throttler::ConcurrencyThrottler& throttler() const noexcept { return throttler_; }

 private:
  // A request waiting for a slot; `whole`: asked again without a range.
  struct Pending {
    DownloadRequest<Payload> request;
    bool whole = false;
  };

  void accept(WorkerMessage<Payload> message) {
    if (auto* batch = std::get_if<EnqueueBatch<Payload>>(&message)) {
      for (auto& request : batch->requests) pending_.push_back({std::move(request)});
    } else if (auto* one = std::get_if<EnqueueOne<Payload>>(&message)) {
      pending_.push_back({std::move(one->request)});
    }
  }

  // Takes every queued message; true when Stop came or the queue is closed.
  bool take_queued_messages() {
    while (true) {
      auto message = queue_.try_recv();
      if (!message) return message.error() == thread_utils::RecvError::Disconnected;
      if (std::holds_alternative<Stop>(*message)) return true;
      accept(std::move(*message));
    }
  }

  void start_pending() {
    // libcurl runs as many transfers as the host limit allows and keeps the
    // others in a queue of its own, where a transfer that loses the race for
    // a freed connection goes to the back: one chunk waited 600 ms there
    // while thousands behind it finished, and every parcel after it waited
    // too, as parcels are delivered in order. Handing it no more than it can
    // run keeps the order of `pending_`.
    const std::size_t limit =
        std::min(max_active_requests_, static_cast<std::size_t>(std::max<std::int64_t>(throttler_.get_concurrency(), 1)));
    while (engine_->active_count() < limit && !pending_.empty()) {
      Pending next = std::move(pending_.front());
      pending_.pop_front();
      bool kept = false;
      if (cache_) {
        if (std::optional<DownloadResponse> stored = cache_->check_cache(next.request)) {
          stored->cache_hit = true;
          on_result_(DownloadResult<Payload>{std::move(next.request), std::move(*stored), std::nullopt});
          continue;
        }
        kept = cache_->keeps_answer_for(next.request);
        if (kept) {
          // The object is on its way already: its answer will serve this
          // request too.
          const auto waiting = waiting_.find(std::string(partial_body_store::key_of(next.request.url)));
          if (waiting != waiting_.end()) {
            waiting->second.waiting.push_back(std::move(next));
            continue;
          }
        }
      }
      start_transfer(std::move(next), kept);
    }
  }

  // `kept`: the cache would keep the answer for other requests of the object.
  void start_transfer(Pending next, bool kept) {
    std::optional<partial_body_store::PartialBody> resume;
    if (!next.whole) resume = partial_bodies_->take(next.request.url);
    std::unique_ptr<downloading_chunk::DownloadingChunkBase> chunk =
        std::make_unique<downloading_chunk::DownloadingChunk<Payload>>(
            std::move(next.request), pool_, config_.read_timeout, clock_, std::move(resume), activity_.get());
    const std::string& url = static_cast<downloading_chunk::DownloadingChunk<Payload>&>(*chunk).request().url;
    if (kept) waiting_.emplace(std::string(partial_body_store::key_of(url)), Waiting{chunk.get(), {}});
    if (std::optional<TransferError> refused = engine_->start(chunk, url)) {
      // A request libcurl would not take fails alone, like a transfer that
      // failed on the network.
      deliver({std::move(chunk), 0, std::move(refused), std::nullopt});
    }
  }

  void process_active_requests() {
    finished_.clear();
    engine_->process_active_requests(finished_);
    const bool freed = !finished_.empty();
    for (multi_handler::FinishedTransfer& done : finished_) deliver(std::move(done));
    finished_.clear();
    // A finished transfer left a connection idle: start the next request on
    // it before waiting.
    if (freed && !pending_.empty()) return;
    engine_->wait(kWaitForActivity);
  }

  void deliver(multi_handler::FinishedTransfer done) {
    auto& chunk = static_cast<downloading_chunk::DownloadingChunk<Payload>&>(*done.chunk);
    release_waiting(*done.chunk, chunk.request().url);
    if (chunk.range_refused()) {
      // The server would not continue the body: the request is no worse off
      // than before its first try, and is asked again whole, first.
      pending_.push_front({chunk.take_download_request(), true});
      return;
    }
    std::variant<DownloadResponse, TransferError> outcome = TransferError{};
    const bool failed = done.error.has_value();
    const std::uint64_t kept = chunk.keep_leftover(*partial_bodies_, chunk.request().url, failed);
    if (failed) {
      done.error->resumed_from = chunk.resumed_from();
      done.error->kept_body_bytes = kept;
      outcome = std::move(*done.error);
    } else {
      outcome = DownloadResponse{done.response_code, chunk.take_data(), chunk.take_cf_ray(), false};
    }
    DownloadResult<Payload> result{chunk.take_download_request(), std::move(outcome), std::move(done.metrics)};
    done.chunk.reset();
    if (cache_) cache_->cache_result(result);
    if (failed) throttler_.mark_request_failed();
    else throttler_.mark_request_succeeded();
    on_result_(std::move(result));
  }

  // The transfer `chunk` of `url` has ended: the requests that waited for it
  // go back to the front of `pending`, in their order (they are due before
  // anything queued after them).
  void release_waiting(const downloading_chunk::DownloadingChunkBase& chunk, const std::string& url) {
    if (waiting_.empty()) return;
    const auto found = waiting_.find(std::string(partial_body_store::key_of(url)));
    if (found == waiting_.end() || found->second.transfer != &chunk) return;
    std::vector<Pending> released = std::move(found->second.waiting);
    waiting_.erase(found);
    for (auto it = released.rbegin(); it != released.rend(); ++it) pending_.push_front(std::move(*it));
  }

  void stop_active_transfers() {
    finished_.clear();
    engine_->abort_all(finished_);
    for (multi_handler::FinishedTransfer& done : finished_) deliver(std::move(done));
    finished_.clear();
  }

  thread_utils::Receiver<WorkerMessage<Payload>> queue_;
  std::function<void(DownloadResult<Payload>)> on_result_;
  const config::ClientConfig config_;
  const std::size_t max_active_requests_;
  std::unique_ptr<cache::RequestCache<Payload>> cache_;
  concurrency_throttler::ConcurrencyThrottler throttler_;
  std::unique_ptr<multi_handler::TransferEngine> engine_;
  std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool_;
  clock::Clock clock_;
  const std::shared_ptr<partial_body_store::PartialBodyStore> partial_bodies_;
  const std::shared_ptr<body_activity::BodyActivity> activity_;
  std::deque<Pending> pending_;
  // A running transfer whose answer the cache would keep, and the requests
  // for the same object that wait for it; by object key.
  struct Waiting {
    const downloading_chunk::DownloadingChunkBase* transfer;
    std::vector<Pending> waiting;
  };
  std::unordered_map<std::string, Waiting> waiting_;
  std::vector<multi_handler::FinishedTransfer> finished_;  // reused between passes
};

}  // namespace tessaron_curl_client::downloader::worker
