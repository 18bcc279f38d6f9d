// The parcel reader's settings. The transfer loop passes the defaults
// unchanged; tests and benchmarks change them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "tessaron_curl_client/downloader/config.hpp"

namespace tessaron_parcel::reader::fetched_chunk_store {
class FetchedChunkStore;
}  // namespace tessaron_parcel::reader::fetched_chunk_store

namespace tessaron_parcel::reader::config {

// The disk chunk source's settings.
struct DiskClientConfig {
  // The most installed files the disk worker keeps open at once.
  std::uint64_t max_open_files = 16;
};

// The wait before a failed chunk is fetched again. A chunk that keeps
// failing (a 404, refused signatures, a corrupt body) is retried until the
// reader gives up (`Config::give_up_after`), but never at full speed: the
// n-th consecutive failure of one chunk waits a time drawn uniformly from
// [d/2, d], where d = `initial` x 2^(n-1), at most `max`. The spread keeps
// chunks that failed together from coming back together. Other chunks go on
// meanwhile.
struct RetryBackoff {
  std::chrono::nanoseconds initial = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max = std::chrono::seconds(10);
};

struct Config {
  // Parcel size at which the planner closes a parcel.
  std::uint64_t max_parcel_bytes = 4'194'304;
  // Budget of parcel bytes in flight or parked (196 MiB, not 200 MiB); the
  // intake may pass it by up to one parcel.
  std::uint64_t max_inflight_request_bytes = 205'520'896;
  // Byte limit of the request cache's stored bodies.
  std::uint64_t max_chunk_cache_size = 268'435'456;
  tessaron_curl_client::downloader::config::ClientConfig network_client_config = default_network_client_config();
  DiskClientConfig disk_client_config;
  RetryBackoff retry_backoff;
  // How many answers one chunk may get whose body passed the chunk's bound
  // (utils::chunk_body_bound; the download client cuts such a body). Such a
  // body is longer than any frame of the chunk: the server sends something
  // else, and asking again gets the same, as a rule. The last one ends the
  // reader with a clear error instead of a transfer that never ends. Four,
  // as many attempts as the store API's retry loop makes.
  std::uint32_t max_bodies_past_bound = 4;
  // How long chunks may keep failing while none arrives. The first failure
  // after the last chunk that arrived (from the network or the disk) starts
  // the clock; a failure once it has run this long ends the reader with
  // MaxRequestRetriesExceeded (2058) naming that failure (reader.hpp). 30 s:
  // three times the longest single wait of a chunk (the 10 s read timeout,
  // the 10 s cap of the backoff), so a chunk refused at once is asked for ten
  // times or more, the last ones at the cap, one whose transfers time out
  // four times, and a content server that is gone for a few seconds (a
  // restart, a network that comes back) costs nothing; yet the host hears
  // within a minute of a server that refuses a chunk or cannot be reached,
  // and "Resume" tries again.
  std::chrono::nanoseconds give_up_after = std::chrono::seconds(30);
  // Threads that decompress and verify downloaded chunks. 0 does that work on
  // the reader thread itself; one core decodes and hashes about 600 MiB/s,
  // less than loopback or a fast link delivers, so the default spreads it.
  std::size_t decode_threads = default_decode_threads();
  // Where the reader leaves, when it ends, the chunks it had fetched and
  // verified but not handed on, and takes chunks from before it asks for
  // them (fetched_chunk_store.hpp). The engine shares one across the readers
  // of its operations, as it does the download client's partial body store,
  // so that a resume fetches nothing a pause had; none keeps nothing.
  std::shared_ptr<fetched_chunk_store::FetchedChunkStore> fetched_chunks;

  // The download client's settings under the reader: 25 connections at
  // start, between 2 and 40, pipeline length 5, 5 s to connect, 120 s per
  // transfer, 10 s without progress, an abort below 30,720 bytes per second
  // over 5 s, and up to 10 redirects followed (the client's own default).
  // The time and low-speed limits are judged against the line the transfers
  // share (tessaron_curl_client's slow_transfer_judge.hpp): on a line too
  // slow to give each of them 30,720 bytes per second, a transfer that gets
  // its share is neither cut for speed nor charged time.
  static tessaron_curl_client::downloader::config::ClientConfig default_network_client_config();
  // Half the processors this process may run on, between 1 and 8.
  static std::size_t default_decode_threads() noexcept;
};

}  // namespace tessaron_parcel::reader::config

namespace tessaron_parcel::reader {
using config::Config;
}
