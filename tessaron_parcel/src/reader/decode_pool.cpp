/*
 * Decodes chunks on several threads that take jobs from one channel and send their results to the
 * reader. `shutdown` sets a flag, closes the channel and joins the threads, so jobs still queued
 * are drained without being decoded and get no result.
 */
#include "tessaron_parcel/reader/decode_pool.hpp"

#include <string>
#include <utility>

#include "tessaron_parcel/reader/chunk_decoder.hpp"

namespace tessaron_parcel::reader::decode_pool {

DecodePool::DecodePool(std::size_t threads, reader_message::ReaderSender results) {
  auto [sender, receiver] = thread_utils::channel<Job>();
  jobs_ = std::make_unique<thread_utils::Sender<Job>>(std::move(sender));
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      auto reporter = std::make_unique<reader_message::ReaderMessageSender>(results);
      threads_.push_back(tessaron_error::spawn_monitor(
          "parcel-decode-" + std::to_string(i), std::move(reporter),
          [shared = shared_, jobs = receiver, results]() mutable {
            // One decoder for each thread, as a zstd context cannot serve two calls at once.
            chunk_decoder::ChunkDecoder decoder;
            while (auto job = jobs.recv()) {
              if (shared->stopping.load(std::memory_order_relaxed)) continue;
              reader_message::Decoded decoded{job->chunk, job->cache_hit, std::nullopt, {}};
              decoded.failure = decoder.decode_into(job->body.span(), job->target, job->chunk.get_chunk_hash());
              if (decoded.failure) decoded.body = std::move(job->body);
              (void)results.send(std::move(decoded));
            }
          }));
    }
  } catch (...) {
    // A constructor that throws gets no destructor call, so threads already started must be ended
    // here.
    shutdown();
    throw;
  }
}

void DecodePool::submit(Job job) {
  if (jobs_ == nullptr || !jobs_->send(std::move(job))) throw reader_message::closed_channel_error();
}

void DecodePool::shutdown() noexcept {
  shared_->stopping.store(true, std::memory_order_relaxed);
  // Must come before the joins: an idle thread leaves `recv` only once the channel closes.
  jobs_.reset();
  for (tessaron_error::JoinHandle& thread : threads_) {
    if (thread.joinable()) (void)thread.join();
  }
  threads_.clear();
}

}  // namespace tessaron_parcel::reader::decode_pool
