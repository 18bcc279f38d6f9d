/*
 * Records what the reader asks of its collaborators and throws test_failure when a flag says so.
 * The signer, reporter and collector keep their data in a State shared with the test and guarded
 * by its mutex, with a condition variable for tests that wait; the network and disk fakes use
 * plain members without a lock.
 */
#include "reader/support/reader_fakes.hpp"

#include "tessaron_hash/hash_text.hpp"

namespace tessaron_parcel::reader::testing {

tessaron_error::Error test_failure(std::string text) {
  return tessaron_error::Error(tessaron_error::ForeignFailure("TestFailure", text, text));
}

void FakeNetwork::enqueue_batch(std::vector<DownloadRequest> batch) {
  // Throws before anything is recorded, so a refused batch changes neither batches nor requests.
  if (fail) throw test_failure("network gone");
  ++batches;
  for (DownloadRequest& request : batch) requests.push_back(std::move(request));
}

void FakeNetwork::enqueue_one(DownloadRequest request) {
  if (fail) throw test_failure("network gone");
  requests.push_back(std::move(request));
}

// Splits the batch by hash: known chunks are recorded in asked, the others go back to the caller
// in their original order.
disk_client::Chunks FakeDisk::enqueue_batch(disk_client::Chunks chunks) {
  disk_client::Chunks unknown;
  for (Payload& chunk : chunks) {
    if (known.contains(chunk.get_chunk_hash())) asked.push_back(chunk);
    else unknown.push_back(chunk);
  }
  return unknown;
}

void FakeDisk::stop() {
  // Counted before the throw, so stops includes the calls that failed.
  ++stops;
  if (fail_stop) throw test_failure("disk worker gone");
}

std::string FakeSigner::sign(const Payload& chunk) const {
  std::lock_guard lock(state_->mu);
  ++state_->signs;
  if (state_->fail_sign) throw test_failure("cannot sign");
  return state_->base + "/" + tessaron_hash::hash_text(chunk.get_chunk_hash()) +
         "?generation=" + std::to_string(state_->generation);
}

bool FakeSigner::refresh_signatures() {
  std::unique_lock lock(state_->mu);
  ++state_->refreshes;
  state_->refreshing = true;
  state_->refresh_thread = std::this_thread::get_id();
  state_->changed.notify_all();
  // The wait gives up the mutex, so sign can still run with the old generation and the test can
  // call release_refresh. After 30 s the refresh goes on even if it is still held.
  state_->changed.wait_for(lock, std::chrono::seconds(30), [&] { return !state_->hold_refresh; });
  state_->refreshing = false;
  // Checked first, so a rate limit wins over fail_refresh. Both leave generation as it was, though
  // refreshes has already counted the call.
  if (state_->rate_limited) return false;
  if (state_->fail_refresh) throw test_failure("store unavailable");
  ++state_->generation;
  return true;
}

void FakeSigner::State::release_refresh() {
  {
    // Changing the flag under the mutex keeps the waiter from testing it and then missing the
    // notification.
    std::lock_guard lock(mu);
    hold_refresh = false;
  }
  changed.notify_all();
}

bool FakeSigner::State::wait_until_refreshing() {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, std::chrono::seconds(10), [&] { return refreshing; });
}

// The predicate runs with mu held, so it must read the vectors directly; calling reports() from it
// would lock the same mutex twice.
bool RecordingReporter::State::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu);
  return changed.wait_for(lock, limit, done);
}

// Needs mu held by the caller and runs after the report is stored: with fail_after at 2, the third
// report is recorded and then throws.
void RecordingReporter::count() {
  if (state_->fail_after && state_->network.size() + state_->disk.size() > *state_->fail_after) {
    throw test_failure("sending on a closed channel");
  }
}

void RecordingReporter::handle_chunk_read_from_network(bool cache_hit, types::ChunkReadSummary summary) {
  {
    std::lock_guard lock(state_->mu);
    state_->network.emplace_back(cache_hit, summary);
    count();
  }
  state_->changed.notify_all();
}

void RecordingReporter::handle_chunk_read_from_disk(types::ChunkReadSummary summary) {
  {
    std::lock_guard lock(state_->mu);
    state_->disk.push_back(summary);
    count();
  }
  state_->changed.notify_all();
}

std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> RecordingReporter::get_failure_reporter() {
  struct Fatal final : tessaron_error::SpawnMonitorErrorReporter {
    explicit Fatal(std::shared_ptr<State> s) : state(std::move(s)) {}
    void report_fatal_error(tessaron_error::Error error) override {
      {
        std::lock_guard lock(state->mu);
        state->fatal.push_back(std::move(error));
      }
      state->changed.notify_all();
    }
    // Its own share of the state, so a fatal error can still be recorded after the reporter is
    // gone.
    std::shared_ptr<State> state;
  };
  return std::make_unique<Fatal>(state_);
}

void ParcelCollector::write_parcel(types::DownloadedParcel parcel) const {
  {
    std::lock_guard lock(state->mu);
    // Unlike the reporter, a refused parcel is not kept.
    if (state->fail) throw test_failure("sending on a closed channel");
    state->parcels.push_back(std::move(parcel));
  }
  state->changed.notify_all();
}

}  // namespace tessaron_parcel::reader::testing
