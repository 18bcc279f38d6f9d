// The transfer engine of the download worker: the transfers in flight and
// the libcurl multi handle that drives them.
//
// `TransferEngine` is the seam between the worker loop and libcurl: the real
// one (`create_multi_handler_with_config`) keeps one easy handle per
// transfer on one multi handle; tests drive the worker loop with a fake, or
// wrap the real one to inject failures.
//
// Ownership: the engine owns every transfer it has started until it hands
// it back finished; destroying the engine aborts and frees the rest.
//
// Failures: a libcurl failure of the multi handle, of a query or of a
// transfer's setup throws Error (errors::curl_error); the worker ends on it.
// Failures of one transfer (connect, time limits, low speed, read timeout,
// reset, short body, the body of a successful answer past its request's
// bound, malformed URL, a scheme other than http and https, ...) are not
// engine failures: they come back as that transfer's TransferError. The
// body of an answer that is not a success is cut at its own bound and the
// answer comes back finished, with its status (downloading_chunk.hpp).
//
// Thread rule: the worker thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessaron_curl_client/clock.hpp"
#include "tessaron_curl_client/downloader/config.hpp"
#include "tessaron_curl_client/downloader/downloading_chunk.hpp"
#include "tessaron_curl_client/metrics.hpp"

namespace tessaron_curl_client::multi_handler {

using downloader::TransferError;
using downloader::downloading_chunk::DownloadingChunkBase;

// One transfer harvested from the engine.
struct FinishedTransfer {
  std::unique_ptr<DownloadingChunkBase> chunk;
  // The HTTP status libcurl reports, whatever it is (0 when none arrived).
  std::uint32_t response_code = 0;
  // Set when the transfer failed.
  std::optional<TransferError> error;
  // Set when the engine collects metrics.
  std::optional<metrics::RequestMetrics> metrics;
};

class TransferEngine {
 public:
  virtual ~TransferEngine() = default;

  // Starts a GET of `url` whose callbacks feed `chunk`. Answers none when the
  // transfer runs (the engine then owns `chunk`, which is left null), or the
  // TransferError of a request refused before it starts (a URL libcurl
  // cannot store; a scheme other than http and https, which sets
  // `refused_scheme` and opens no connection): that request alone fails,
  // and `chunk` stays with the caller.
  // `url` must stay valid during the call only.
  // Throws: Error for a failure of the engine itself.
  virtual std::optional<TransferError> start(std::unique_ptr<DownloadingChunkBase>& chunk,
                                             const std::string& url) = 0;
  // Runs the transfers and appends every finished one to `out`, in the
  // order libcurl reports them. Throws: Error.
  virtual void process_active_requests(std::vector<FinishedTransfer>& out) = 0;
  // Waits for activity on the transfers, at most `timeout`. Throws: Error.
  virtual void wait(std::chrono::milliseconds timeout) = 0;
  // Transfers started and not yet harvested.
  virtual std::size_t active_count() const noexcept = 0;
  // Sets libcurl's per-host connection limit. Throws: Error.
  virtual void set_max_host_connections(std::size_t n) = 0;
  // Ends every transfer at once, closing its connection, and appends each to
  // `out` failed with libcurl's code 42 ("Operation was aborted by an
  // application callback") and the text "the download client stopped".
  // Afterwards no byte arrives for any of them. Throws: Error.
  virtual void abort_all(std::vector<FinishedTransfer>& out) = 0;

  // What the slow-transfer rule holds (tests): the transfers it watches, and
  // the body bytes it has counted for the line.
  struct RuleState {
    std::size_t watched = 0;
    std::uint64_t line_bytes = 0;
  };
  virtual RuleState rule_state() const noexcept { return {}; }
};

// The libcurl engine: a multi handle whose per-host connection limit is
// `initial_host_connections`, with HTTP/1.1 pipelining set as `config` asks
// (no effect in libcurl 7.62 and later). The multi handle and every easy
// handle come from the engine's shared libcurl setup (curl_setup.hpp:
// close-on-exec sockets, http and https only, redirects included, signals
// off). Each transfer is a plain GET with libcurl's error buffer, the
// progress callback, redirects followed up to `config.max_redirects`, the
// connect time limit of `config` and a 100 KiB receive buffer; nothing else
// is set. A redirect to another scheme fails the transfer (libcurl's
// "unsupported protocol"), without a connection.
//
// The time and low-speed limits of `config` are judged by the engine across
// all its transfers (slow_transfer_judge.hpp says how and why), once a
// second on `clock`, during `process_active_requests`, from each transfer's
// first body byte on (before it, the connect and read limits alone apply: a
// server may answer late, then at full speed): a transfer found too slow, or
// past its time limit, is taken off the multi handle and comes back finished
// with a TransferError of libcurl's code for its own limits (28, "Timeout was
// reached") and the judge's reason as its extra text. Both hold for a whole
// redirect chain. Every transfer that ends, whether watched yet or not, is
// reported to the judge, so that its bytes count for the line.
//
// Initialises libcurl once per process.
// Throws: Error when the multi handle cannot be created or configured.
std::unique_ptr<TransferEngine> create_multi_handler_with_config(const downloader::config::ClientConfig& config,
                                                                 std::size_t initial_host_connections,
                                                                 clock::Clock clock = clock::steady_clock());

}  // namespace tessaron_curl_client::multi_handler
