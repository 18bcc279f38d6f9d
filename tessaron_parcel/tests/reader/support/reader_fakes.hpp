// Stateful fakes of everything the parcel reader talks to: the download
// client, the disk source, the signer, the progress reporter and the writer.
// Each records what it was asked and can be told to fail.
//
// Thread rule: the recorders that the reader thread calls while a test reads
// them (signer, reporter, sink, failure reporter) lock; the others belong to
// the thread that drives the reader.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessaron_error/error.hpp"
#include "tessaron_parcel/reader/disk_client.hpp"
#include "tessaron_parcel/reader/reader.hpp"
#include "tessaron_parcel/traits.hpp"

namespace tessaron_parcel::reader::testing {

using reader::DownloadRequest;
using reader_message::Payload;

// An error of the kind a failed channel send gives.
tessaron_error::Error test_failure(std::string text);

class FakeNetwork final : public reader::NetworkSource {
 public:
  void enqueue_batch(std::vector<DownloadRequest> requests) override;
  void enqueue_one(DownloadRequest request) override;
  void stop() override { ++stops; }
  bool wait_stopped(std::chrono::milliseconds /*timeout*/) override {
    ++waits;
    return true;
  }
  std::optional<retry_queue::Instant> newest_body_byte() const override { return newest; }

  std::vector<DownloadRequest> requests;  // every request, in order
  std::size_t batches = 0;
  std::size_t stops = 0;
  std::size_t waits = 0;  // waits for the stopped client
  // What `newest_body_byte` answers.
  std::optional<retry_queue::Instant> newest;
  bool fail = false;
};

class FakeDisk final : public disk_client::DiskSource {
 public:
  disk_client::Chunks enqueue_batch(disk_client::Chunks chunks) override;
  void stop() override;

  std::set<types::ChunkHash> known;  // the hashes "on disk"
  std::vector<Payload> asked;        // every chunk handed to the worker
  std::size_t stops = 0;
  bool fail_stop = false;
};

// Signs "BASE/HASH?generation=N": N counts the successful refreshes, so a
// test sees which signatures a URL was made with. A refresh can be held, as
// one stuck in a store call, until the test lets it go (or 30 s pass), and
// held back by a rate rule (it then asks no store and changes nothing).
class FakeSigner final : public traits::ChunkRequestSigner {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::string base = "http://content.invalid/blocks";
    std::uint64_t generation = 0;
    std::size_t signs = 0;
    std::size_t refreshes = 0;
    bool fail_sign = false;
    bool fail_refresh = false;
    bool hold_refresh = false;
    bool rate_limited = false;
    // A refresh is inside `refresh_signatures`; the thread of the last one.
    bool refreshing = false;
    std::thread::id refresh_thread;

    // Lets a held refresh go on.
    void release_refresh();
    // Waits until a refresh is inside `refresh_signatures`, at most 10 s.
    bool wait_until_refreshing();
  };
  explicit FakeSigner(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::string sign(const Payload& chunk) const override;
  bool refresh_signatures() override;

 private:
  std::shared_ptr<State> state_;
};

// Records every report; `fail_after` reports it throws.
class RecordingReporter final : public traits::ParcelReaderProgressReporter {
 public:
  struct State {
    mutable std::mutex mu;
    std::condition_variable changed;
    std::vector<std::pair<bool, types::ChunkReadSummary>> network;  // (cache_hit, summary)
    std::vector<types::ChunkReadSummary> disk;
    std::vector<tessaron_error::Error> fatal;
    std::optional<std::size_t> fail_after;

    std::size_t reports() const {
      std::lock_guard lock(mu);
      return network.size() + disk.size();
    }
    // Waits until `done` holds (under the lock), at most `limit`.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit);
  };
  explicit RecordingReporter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  void handle_chunk_read_from_network(bool cache_hit, types::ChunkReadSummary summary) override;
  void handle_chunk_read_from_disk(types::ChunkReadSummary summary) override;
  std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> get_failure_reporter() override;

 private:
  void count();
  std::shared_ptr<State> state_;
};

// The writer's stand-in: keeps every parcel it is given.
struct ParcelCollector {
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::vector<types::DownloadedParcel> parcels;
    bool fail = false;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  void write_parcel(types::DownloadedParcel parcel) const;
};

}  // namespace tessaron_parcel::reader::testing
