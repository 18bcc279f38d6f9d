// Decoding and verifying downloaded chunks on a few threads of their own, so
// that the reader thread only routes results: one core decodes and hashes
// less than a fast link (or loopback) delivers.
//
// Each job decodes one body into its chunk's place in a parcel buffer
// (chunk_decoder.hpp) and posts a `Decoded` message into the reader's
// channel, in completion order. The reader keeps every observable rule: it
// reports each chunk once, when its `Decoded` says it is intact, and a
// parcel completes (and is delivered in id order) only once every chunk of it
// has come back.
//
// Buffers: a job writes into a parcel buffer that the reader owns. The
// reader submits at most one job per chunk at a time, keeps the parcel in
// flight until every chunk is back, and calls `shutdown` before it drops its
// parcels, so no job ever writes into a released buffer.
//
// Threads: "parcel-decode-0" ... under the thread monitor; a crash reaches the
// reader as FatalError (ThreadPanic naming the thread).
//
// Thread rule: `submit` and `shutdown` are called by the reader thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_parcel/reader/reader_message.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron_parcel::reader::decode_pool {

struct Job {
  reader_message::Payload chunk;
  bool cache_hit = false;
  types::ByteBuffer body;
  std::span<std::uint8_t> target;  // the chunk's place in its parcel buffer
};

class DecodePool {
 public:
  // Starts `threads` decode threads (requires: at least one) posting to
  // `results`.
  // Throws: Error holding the OS's failure when a thread cannot start (the
  // threads already started are stopped and joined).
  DecodePool(std::size_t threads, reader_message::ReaderSender results);
  ~DecodePool() { shutdown(); }
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // Queues a job; never blocks.
  void submit(Job job);

  // Drops the jobs not yet started, waits for the running ones and joins
  // every thread. Idempotent.
  void shutdown() noexcept;

 private:
  struct Shared {
    std::atomic<bool> stopping{false};
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::unique_ptr<thread_utils::Sender<Job>> jobs_;
  std::vector<tessaron_error::JoinHandle> threads_;
};

}  // namespace tessaron_parcel::reader::decode_pool
