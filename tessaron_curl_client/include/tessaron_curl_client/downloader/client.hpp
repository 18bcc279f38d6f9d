// The chunk download client: the caller's handle on one download worker.
//
//   auto client = Client<P>::new_with_cache(on_result, config, std::move(cache), on_exit);
//   client.enqueue_batch({{url, payload}, ...});   // never blocks
//   ...results arrive through on_result, on the worker thread...
//   client.stop();                                 // active transfers end at once, pending ones are dropped
//   client.wait_for_exit(timeout);                 // the worker has let go of its connections
//
// `on_result` gets one `DownloadResult` per request the worker takes up
// (requests still pending at a stop get none); it runs inside the worker loop
// and must return quickly (the reader's only sends the result into its own
// channel). `on_exit` is called once, last, when the worker has ended: with no
// error after a stop or a closed queue, or with the error that ended it (a
// libcurl failure of the multi handle, an exception of the cache or the
// callback, or a crash, which arrives as ThreadPanic named "download-worker"
// after the crash hook has heard of it). Without `on_exit` a failed worker
// would leave its owner waiting for results that never come.
//
// Stopping: on `stop` (or when the client goes, which closes the queue) the
// worker ends its active transfers at once, keeping what each had received
// in the partial body store (their results, failed "the download client
// stopped", still reach `on_result`), and ends; no byte arrives for them
// after `wait_for_exit` returned true.
//
// Ownership: the worker thread is detached: it owns its engine, cache,
// callbacks and buffer pool, and may outlive the client while it stops. The
// partial body store (config.hpp; the client's own when the configuration
// has none) and the body activity are shared by both.
//
// Thread rule: the client's operations run on its owner's thread (one at a
// time); they touch only the queue and the stopped flag.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessaron_curl_client/downloader/worker.hpp"
#include "tessaron_curl_client/errors.hpp"
#include "thread_utils/mutex.hpp"

namespace tessaron_curl_client::downloader::client {

inline constexpr const char* kStoppedMessage = "The worker is already stopped and can no longer take requests.";

// Set once the worker thread has released everything it held.
class ExitLatch {
 public:
  void set() EXCLUDES(mu_) {
    {
      thread_utils::MutexLock lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  bool wait_for(std::chrono::milliseconds timeout) EXCLUDES(mu_) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    thread_utils::MutexLock lock(mu_);
    while (!done_) {
      if (!cv_.wait_until(lock, deadline)) return done_;
    }
    return true;
  }

 private:
  thread_utils::Mutex mu_;
  thread_utils::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

template <class Payload>
class Client {
 public:
  using ResultCallback = std::function<void(DownloadResult<Payload>)>;
  using ExitCallback = std::function<void(std::optional<tessaron_error::Error>)>;

  // Validates `config`, builds the libcurl engine with the configuration's
  // initial connection limit, and starts the worker thread.
  // Throws: Error for an invalid configuration (ClientConfig::validate), a
  // multi handle that cannot be made, or a thread that cannot start.
  static Client new_with_cache(ResultCallback on_result, config::ClientConfig config,
                               std::unique_ptr<cache::RequestCache<Payload>> cache, ExitCallback on_exit = {}) {
    config.validate();
    auto engine = multi_handler::create_multi_handler_with_config(config, config.initial_host_connections);
    return with_engine(std::move(on_result), std::move(config), std::move(cache), std::move(on_exit),
                       std::move(engine), clock::steady_clock(), tessaron_base::byte_buffer::BufferPool::create());
  }

  // The same with a given engine, clock and buffer pool (tests, benchmarks).
  static Client with_engine(ResultCallback on_result, config::ClientConfig config,
                            std::unique_ptr<cache::RequestCache<Payload>> cache, ExitCallback on_exit,
                            std::unique_ptr<multi_handler::TransferEngine> engine, clock::Clock clock,
                            std::shared_ptr<tessaron_base::byte_buffer::BufferPool> pool) {
    config.validate();
    auto [sender, receiver] = thread_utils::channel<worker::WorkerMessage<Payload>>();
    auto latch = std::make_shared<ExitLatch>();
    auto partial_bodies = config.partial_bodies ? config.partial_bodies
                                                : std::make_shared<partial_body_store::PartialBodyStore>();
    auto activity = std::make_shared<body_activity::BodyActivity>();
    auto the_worker = std::make_unique<worker::Worker<Payload>>(
        std::move(receiver),
        worker::WorkerParts<Payload>{std::move(on_result), std::move(config), std::move(cache), std::move(engine),
                                     std::move(pool), std::move(clock), std::move(partial_bodies), activity});
    // std::function needs a copyable body: the move-only worker travels in a
    // shared_ptr that only the thread uses.
    auto body = std::make_shared<Body>(Body{std::move(the_worker), std::move(on_exit), latch});
    worker::detail::start_detached([body] { body->run(); });
    return Client(std::move(sender), std::move(latch), std::move(activity));
  }

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Releases the queue; the worker stops as after `stop`.
  ~Client() = default;

  // Throws: Error kStoppedMessage after `stop` (the request is dropped), or
  // "sending on a closed channel" when the worker has ended.
  void enqueue_one(DownloadRequest<Payload> request) {
    send(worker::EnqueueOne<Payload>{std::move(request)});
  }
  // The same for a list, which keeps its order (an empty list is sent too).
  void enqueue_batch(std::vector<DownloadRequest<Payload>> requests) {
    send(worker::EnqueueBatch<Payload>{std::move(requests)});
  }

  // Sends Stop once; later calls do nothing. Never fails and never waits.
  void stop() noexcept {
    if (stopped_) return;
    (void)sender_.send(worker::Stop{});
    stopped_ = true;
  }

  bool is_stopped() const noexcept { return stopped_; }

  // Waits until the worker thread has ended and released everything; false
  // when `timeout` passed first.
  bool wait_for_exit(std::chrono::milliseconds timeout) const { return latch_->wait_for(timeout); }

  // When the worker last received body bytes of a successful answer (on the
  // clock it was given); none before the first. Any thread.
  std::optional<clock::Instant> newest_body_byte() const noexcept { return activity_->newest(); }

 private:
  struct Body {
    std::unique_ptr<worker::Worker<Payload>> worker;
    ExitCallback on_exit;
    std::shared_ptr<ExitLatch> latch;

    void run() noexcept {
      std::optional<tessaron_error::Error> failure;
      try {
        worker->run();
      } catch (const tessaron_error::Error& e) {
        failure = e;
      } catch (...) {
        failure = worker::detail::crash_error(std::current_exception());
      }
      // Everything the worker held (engine, cache, the result callback with
      // the owner's channel) goes before the owner hears of the end.
      try {
        worker.reset();
      } catch (...) {
        (void)worker::detail::crash_error(std::current_exception());
      }
      if (on_exit) {
        try {
          on_exit(std::move(failure));
        } catch (...) {
          (void)worker::detail::crash_error(std::current_exception());
        }
      }
      on_exit = nullptr;
      latch->set();
    }
  };

  Client(thread_utils::Sender<worker::WorkerMessage<Payload>> sender, std::shared_ptr<ExitLatch> latch,
         std::shared_ptr<body_activity::BodyActivity> activity)
      : sender_(std::move(sender)), latch_(std::move(latch)), activity_(std::move(activity)) {}

  void send(worker::WorkerMessage<Payload> message) {
    if (stopped_) throw errors::client_error(kStoppedMessage);
    if (!sender_.send(std::move(message))) throw errors::client_error("sending on a closed channel");
  }

  thread_utils::Sender<worker::WorkerMessage<Payload>> sender_;
  std::shared_ptr<ExitLatch> latch_;
  std::shared_ptr<body_activity::BodyActivity> activity_;
  bool stopped_ = false;
};

}  // namespace tessaron_curl_client::downloader::client
