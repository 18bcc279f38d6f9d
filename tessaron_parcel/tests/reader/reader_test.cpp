// The parcel reader's loop, driven message by message with fake clients and
// a fake clock, once decoding on the reader thread and once on decode
// threads: both must behave the same.
#include "tessaron_parcel/reader/reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "reader/support/reader_fakes.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron_hash/hash_text.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_parcel/reader/fetched_chunk_store.hpp"
#include "tessaron_parcel/reader/utils.hpp"
#include "tessaron_parcel/utils.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron_parcel::reader::reader {
namespace {

using namespace std::chrono_literals;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using testing::FakeDisk;
using testing::FakeNetwork;
using testing::FakeSigner;
using testing::ParcelCollector;
using testing::RecordingReporter;
using ::testing::HasSubstr;

constexpr std::string_view kTarget = "tessaron_parcel::reader::reader";

std::string zstd_frame(std::string_view bytes) {
  return tessaron_testing::output_of({"zstd", "-q", "-c", "-1", "--no-check"}, bytes);
}

// Bytes that differ from chunk to chunk and compress a little.
std::string chunk_bytes(std::size_t seed, std::size_t size) {
  std::string bytes(size, '\0');
  std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : bytes) {
    state ^= state >> 12, state ^= state << 25, state ^= state >> 27;
    c = static_cast<char>("abcdefgh"[(state * 0x2545F4914F6CDD1Dull) >> 61]);
  }
  return bytes;
}

std::span<const std::uint8_t> as_span(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text_of(const types::ByteBuffer& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct TestChunk {
  std::string bytes;
  std::string frame;
  types::ChunkInfo info;
};

// The fixture's members are public: the tables of cases below act on it.
class ReaderTest : public ::testing::TestWithParam<std::size_t> {
 public:
  void SetUp() override { LogCapture::instance().clear(); }
  void TearDown() override {
    if (reader_) reader_->finish();
  }

  // Chunks of one file, back to back from offset 0; seeds keep contents apart.
  std::vector<TestChunk> make_file(std::size_t seed, const std::vector<std::size_t>& sizes) {
    std::vector<TestChunk> chunks;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      TestChunk chunk{chunk_bytes(seed * 100 + i, sizes[i]), "", {}};
      chunk.frame = zstd_frame(chunk.bytes);
      chunk.info = {tessaron_hash::blake2b_128(chunk.bytes), offset, sizes[i], chunk.frame.size(), 0};
      offset += sizes[i];
      frames_[chunk.info.hash] = chunk.frame;
      chunks.push_back(std::move(chunk));
    }
    return chunks;
  }

  std::vector<types::ChunkParcel> parcels_of(const std::string& path, const std::vector<TestChunk>& chunks,
                                             std::uint64_t max_parcel_bytes) {
    std::vector<types::ChunkInfo> infos;
    for (const TestChunk& chunk : chunks) infos.push_back(chunk.info);
    return ::tessaron_parcel::utils::compute_inner_parcels(relative_path::make_shared_path(path), infos, max_parcel_bytes);
  }

  static config::Config test_config() {
    config::Config config;
    config.retry_backoff = {100ms, 10s};
    return config;
  }

  void start(std::vector<types::ChunkParcel> parcels, config::Config config = test_config()) {
    ReaderParts parts;
    auto network = std::make_unique<FakeNetwork>();
    auto disk = std::make_unique<FakeDisk>();
    disk->known = disk_known_;
    network_ = network.get();
    disk_ = disk.get();
    parts.network = std::move(network);
    parts.disk = std::move(disk);
    parts.signer = std::make_unique<FakeSigner>(signer_);
    parts.reporter = std::make_unique<RecordingReporter>(reports_);
    parts.sink = [collector = collector_](types::DownloadedParcel parcel) { collector.write_parcel(std::move(parcel)); };
    parts.evictions = evictions_;
    parts.cache_leftovers = cache_leftovers_;
    if (GetParam() != 0) parts.decoders = std::make_unique<decode_pool::DecodePool>(GetParam(), decoded_.first);
    parts.inbox = decoded_.first;
    parts.clock = [this] { return now_; };
    parts.random = [] { return 1.0; };
    reader_ = std::make_unique<Reader>(config, std::move(parcels), std::move(parts));
    reader_->fill();
  }

  // Answers `request` as the download worker would, then hands the reader
  // the outcome of the decode thread when the body went to one.
  void answer(const DownloadRequest& request, std::uint32_t status, std::string_view body, bool cache_hit = false) {
    reader_message::NetworkResult result{
        request,
        tessaron_curl_client::downloader::DownloadResponse{status, types::ByteBuffer::copy_of(as_span(body)),
                                                           std::nullopt, cache_hit},
        std::nullopt};
    ASSERT_TRUE(reader_->handle(std::move(result)));
    if (GetParam() != 0 && status == 200) {
      auto decoded = decoded_.second.recv_timeout(10s);
      ASSERT_TRUE(decoded.has_value()) << "no decode outcome";
      ASSERT_TRUE(reader_->handle(std::move(*decoded)));
    }
  }
  void answer_intact(const DownloadRequest& request) { answer(request, 200, frames_.at(request.payload.get_chunk_hash())); }
  void fail_transfer(const DownloadRequest& request) {
    ASSERT_TRUE(reader_->handle(reader_message::NetworkResult{
        request, tessaron_curl_client::downloader::TransferError{28, "Timeout was reached", std::nullopt},
        std::nullopt}));
  }
  // Hands the reader the end of its signature refresh, as the refresh
  // thread posts it.
  void refresh_ends() {
    auto message = decoded_.second.recv_timeout(10s);
    ASSERT_TRUE(message.has_value()) << "the refresh did not end";
    ASSERT_TRUE(std::holds_alternative<reader_message::SignaturesRefreshed>(*message));
    ASSERT_TRUE(reader_->handle(std::move(*message)));
  }
  void advance(std::chrono::nanoseconds by) {
    now_ += by;
    reader_->send_due_retries();
  }

  std::vector<types::DownloadedParcel>& delivered() { return collector_.state->parcels; }
  std::vector<std::string> debug_lines() const { return LogCapture::instance().messages(Level::Debug, kTarget); }

  std::map<types::ChunkHash, std::string> frames_;
  std::set<types::ChunkHash> disk_known_;
  std::shared_ptr<FakeSigner::State> signer_ = std::make_shared<FakeSigner::State>();
  std::shared_ptr<RecordingReporter::State> reports_ = std::make_shared<RecordingReporter::State>();
  ParcelCollector collector_;
  std::shared_ptr<chunk_request_cache::CacheEvictions> evictions_ =
      std::make_shared<chunk_request_cache::CacheEvictions>();
  std::shared_ptr<chunk_request_cache::CacheEvictions> cache_leftovers_ =
      std::make_shared<chunk_request_cache::CacheEvictions>();
  std::pair<reader_message::ReaderSender, reader_message::ReaderReceiver> decoded_ =
      thread_utils::channel<ReaderMessage>();
  retry_queue::Instant now_{};
  FakeNetwork* network_ = nullptr;
  FakeDisk* disk_ = nullptr;
  std::unique_ptr<Reader> reader_;
};

INSTANTIATE_TEST_SUITE_P(DecodeThreads, ReaderTest, ::testing::Values(0, 2),
                         [](const auto& info) { return info.param == 0 ? "OnReaderThread" : "OnDecodeThreads"; });

TEST_P(ReaderTest, AnEmptyPlanTakesNothingIntoFlightAndWaitsForStop) {
  start({});
  EXPECT_EQ(reader_->in_flight_parcels(), 0u);
  EXPECT_TRUE(network_->requests.empty());
  EXPECT_FALSE(reader_->handle(reader_message::Stop{}));
}

TEST_P(ReaderTest, ParcelsReachTheWriterInIdOrderWhenALaterOneCompletesFirst) {
  const auto a = make_file(1, {1000, 1500});
  const auto b = make_file(2, {700});
  auto parcels = parcels_of("a", a, 1000);  // two parcels of one chunk each
  for (auto& p : parcels_of("b", b, 1000)) parcels.push_back(std::move(p));
  start(std::move(parcels));
  ASSERT_EQ(network_->requests.size(), 3u);
  EXPECT_EQ(network_->batches, 3u);  // one batch per parcel
  EXPECT_EQ(reader_->inflight_bytes(), 3200u);

  answer_intact(network_->requests[2]);  // parcel 3
  answer_intact(network_->requests[1]);  // parcel 2
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(reader_->parked_parcels(), 2u);
  EXPECT_EQ(reader_->inflight_bytes(), 3200u);  // parked parcels still count

  answer_intact(network_->requests[0]);  // parcel 1: all three go, in order
  ASSERT_EQ(delivered().size(), 3u);
  EXPECT_EQ(delivered()[0].offset, 0u);
  EXPECT_EQ(delivered()[1].offset, 1000u);
  EXPECT_EQ(*delivered()[2].relative_path, "b");
  EXPECT_EQ(text_of(delivered()[0].data), a[0].bytes);
  EXPECT_EQ(reader_->last_delivered_id(), 3u);
  EXPECT_EQ(reader_->inflight_bytes(), 0u);
  EXPECT_EQ(reader_->parked_parcels(), 0u);
  EXPECT_EQ(reports_->network.size(), 3u);
}

TEST_P(ReaderTest, PauseStopsTheIntakeAndResumeRestartsIt) {
  const auto a = make_file(1, {1000, 1000, 1000});
  config::Config config = test_config();
  config.max_inflight_request_bytes = 1000;  // one parcel at a time
  start(parcels_of("a", a, 1000), config);
  ASSERT_EQ(reader_->in_flight_parcels(), 1u);

  ASSERT_TRUE(reader_->handle(reader_message::Pause{}));
  answer_intact(network_->requests[0]);  // in-flight work goes on while paused
  EXPECT_EQ(delivered().size(), 1u);
  reader_->fill();
  EXPECT_EQ(reader_->in_flight_parcels(), 0u);  // the budget allows, the pause does not
  EXPECT_EQ(network_->requests.size(), 1u);

  ASSERT_TRUE(reader_->handle(reader_message::Resume{}));
  reader_->fill();
  EXPECT_EQ(reader_->in_flight_parcels(), 1u);
  ASSERT_EQ(network_->requests.size(), 2u);
  EXPECT_EQ(network_->requests[1].payload.id, 2u);  // the next queued parcel
}

TEST_P(ReaderTest, TheBudgetIsTestedBeforeEachParcelSoTheLastOneMayPassIt) {
  // 4 MiB parcels against 196 MiB: the 49th starts at 192 MiB, below the
  // budget, and the 50th would start at 196 MiB.
  std::vector<types::ChunkParcel> parcels;
  const auto path = relative_path::make_shared_path("big");
  for (std::uint64_t i = 0; i < 60; ++i) parcels.emplace_back(path, types::ChunkInfo{i + 1, i << 22, 1 << 22, 100, 0});
  start(std::move(parcels), config::Config{});
  EXPECT_EQ(reader_->in_flight_parcels(), 49u);
  EXPECT_EQ(reader_->queued_parcels(), 11u);
  EXPECT_EQ(reader_->inflight_bytes(), 49ull << 22);
}

TEST_P(ReaderTest, FullSizeParcelsReuseTheBuffersOfWrittenOnesAndSmallerOnesDoNot) {
  const auto a = make_file(1, {1000, 1000});
  const auto b = make_file(2, {300});
  const auto c = make_file(3, {1000, 1000});
  std::vector<types::ChunkParcel> parcels;
  for (auto* file : {&a, &b, &c}) {
    for (auto& p : parcels_of(file == &a ? "a" : file == &b ? "b" : "c", *file, 2000)) parcels.push_back(std::move(p));
  }
  config::Config config = test_config();
  config.max_parcel_bytes = 2000;
  config.max_inflight_request_bytes = 1;  // one parcel at a time
  start(std::move(parcels), config);
  answer_intact(network_->requests[0]);
  answer_intact(network_->requests[1]);
  ASSERT_EQ(delivered().size(), 1u);
  const std::uint8_t* first = delivered()[0].data.data();
  delivered().clear();  // written: the buffer goes back

  reader_->fill();
  ASSERT_EQ(network_->requests.size(), 3u);
  answer_intact(network_->requests[2]);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(delivered()[0].data.capacity(), 300u);  // a tail is allocated to its size

  reader_->fill();
  ASSERT_EQ(network_->requests.size(), 5u);
  answer_intact(network_->requests[3]);
  answer_intact(network_->requests[4]);
  ASSERT_EQ(delivered().size(), 2u);
  EXPECT_EQ(delivered()[1].data.data(), first);  // the written parcel's buffer, again
  EXPECT_EQ(text_of(delivered()[1].data), c[0].bytes + c[1].bytes);
}

TEST_P(ReaderTest, AChunkAnswered404IsRetriedAfterItsBackoffAndReportedOnce) {
  const auto a = make_file(1, {1200});
  start(parcels_of("a", a, 1 << 20));
  answer(network_->requests[0], 404, "not here");
  EXPECT_THAT(debug_lines(), ::testing::Contains("[handle_network_result] chunk " + tessaron_hash::hash_text(a[0].info.hash) +
                                                 " got non-200 status code: 404 - will retry"));
  advance(99ms);
  EXPECT_EQ(network_->requests.size(), 1u);  // still waiting
  advance(1ms);
  ASSERT_EQ(network_->requests.size(), 2u);
  EXPECT_EQ(signer_->signs, 2u);  // signed again for the retry
  EXPECT_EQ(network_->requests[1].payload, network_->requests[0].payload);

  answer_intact(network_->requests[1]);
  EXPECT_EQ(reports_->network.size(), 1u);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(text_of(delivered()[0].data), a[0].bytes);
}

TEST_P(ReaderTest, BackoffDoublesPerChunkUpToItsCapWithoutHoldingOtherChunks) {
  const auto a = make_file(1, {800});
  const auto b = make_file(2, {900});
  auto parcels = parcels_of("a", a, 1 << 20);
  for (auto& p : parcels_of("b", b, 1 << 20)) parcels.push_back(std::move(p));
  start(std::move(parcels));
  const DownloadRequest first_a = network_->requests[0];
  const DownloadRequest first_b = network_->requests[1];

  std::vector<std::chrono::milliseconds> waits;
  DownloadRequest pending = first_a;
  for (int failure = 0; failure < 9; ++failure) {
    answer(pending, 500, "busy");
    const auto due = reader_->next_retry_due();
    ASSERT_TRUE(due.has_value());
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(*due - now_));
    if (failure == 0) {
      answer_intact(first_b);  // another parcel completes meanwhile
      EXPECT_EQ(reports_->network.size(), 1u);
      EXPECT_EQ(reader_->parked_parcels(), 1u);
    }
    advance(*due - now_);
    pending = network_->requests.back();
  }
  using std::chrono::milliseconds;
  EXPECT_EQ(waits, (std::vector<milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 6400ms, 10s, 10s}));
  answer_intact(pending);
  ASSERT_EQ(delivered().size(), 2u);
  EXPECT_EQ(reports_->network.size(), 2u);
}

TEST_P(ReaderTest, RefusedBodiesAreRetriedEvictedAndNeverDelivered) {
  const auto a = make_file(1, {1000});
  const auto other = make_file(7, {1000, 1400, 600});
  const std::string hash = tessaron_hash::hash_text(a[0].info.hash);
  struct Case {
    std::string name;
    std::string body;
    std::string line;  // what the log line says after the hash
  };
  const std::vector<Case> cases = {
      {"corrupt", std::string(a[0].frame.size(), 'x'), " failed to decompress with error: ZstdError { code: 10, message: \"Unknown frame descriptor\" } - will retry"},
      {"too long", other[1].frame, " failed to decompress with error: ZstdError { code: 70, message: \"Destination buffer is too small\" } - will retry"},
      {"too short", other[2].frame, " failed to decompress correctly, expected length 1000, got length 600 - will retry."},
      {"other bytes", other[0].frame,
       " failed integrity check, got hash: " + tessaron_hash::hash_text(other[0].info.hash) + " - will retry"},
  };
  config::Config config = test_config();
  config.give_up_after = std::chrono::hours(1);  // five refusals, 10 s apart, and then the chunk arrives
  start(parcels_of("a", a, 1 << 20), config);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().clear();
    answer(network_->requests.back(), 200, c.body, /*cache_hit=*/true);
    EXPECT_THAT(debug_lines(), ::testing::Contains("[handle_network_result] chunk " + hash + c.line));
    const auto evicted = evictions_->take();
    ASSERT_EQ(evicted.size(), 1u);
    EXPECT_EQ(evicted[0].first, a[0].info.hash);
    EXPECT_EQ(text_of(evicted[0].second), c.body);
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(reports_->reports(), 0u);
    advance(10s);
  }
  LogCapture::instance().clear();
  fail_transfer(network_->requests.back());
  EXPECT_THAT(debug_lines(), ::testing::Contains("[handle_network_result] chunk " + hash +
                                                 " failed to download with error: Error { description: \"Timeout was "
                                                 "reached\", code: 28, extra: None } - will retry"));
  EXPECT_TRUE(evictions_->take().empty());  // nothing to evict for a failed transfer
  advance(10s);
  answer_intact(network_->requests.back());
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(text_of(delivered()[0].data), a[0].bytes);
  EXPECT_EQ(reports_->network.size(), 1u);
}

TEST_P(ReaderTest, ChunksOnDiskAreCopiedAndMissesGoToTheNetworkAtOnce) {
  const auto a = make_file(1, {500, 600, 700});
  disk_known_ = {a[0].info.hash, a[1].info.hash};
  start(parcels_of("a", a, 1 << 20));
  ASSERT_EQ(disk_->asked.size(), 2u);
  ASSERT_EQ(network_->requests.size(), 1u);  // only the unknown chunk

  ASSERT_TRUE(reader_->handle(reader_message::DiskResult{disk_->asked[0], types::ByteBuffer::copy_of(as_span(a[0].bytes))}));
  ASSERT_TRUE(reader_->handle(reader_message::DiskResult{disk_->asked[1], std::nullopt}));
  EXPECT_THAT(debug_lines(), ::testing::Contains("[handle_disk_result] could not read chunk " +
                                                 tessaron_hash::hash_text(a[1].info.hash) +
                                                 " from disk, retrying on network."));
  ASSERT_EQ(network_->requests.size(), 2u);  // no backoff for a disk miss
  EXPECT_EQ(network_->requests[1].payload, disk_->asked[1]);

  answer_intact(network_->requests[0]);
  answer_intact(network_->requests[1]);
  ASSERT_EQ(delivered().size(), 1u);
  EXPECT_EQ(text_of(delivered()[0].data), a[0].bytes + a[1].bytes + a[2].bytes);
  EXPECT_EQ(reports_->disk.size(), 1u);
  EXPECT_EQ(reports_->network.size(), 2u);
}

// Parcels reach the writer in id order, so a stopped reader holds finished
// chunks in parcels that wait for an earlier one: the next reader takes them
// from the store instead of fetching them again, and keeps them again if it
// is stopped too. Chunks from disk and bodies that failed are not kept.
TEST_P(ReaderTest, ChunksFetchedBeforeAStopAreTakenByTheNextReaderInsteadOfTheNetwork) {
  const auto a = make_file(1, {1000, 1000, 1000, 1000});
  disk_known_ = {a[3].info.hash};
  auto store = std::make_shared<fetched_chunk_store::FetchedChunkStore>();
  config::Config config = test_config();
  config.fetched_chunks = store;
  const auto requested = [&] {
    std::vector<types::ChunkHash> hashes;
    for (const DownloadRequest& request : network_->requests) hashes.push_back(request.payload.get_chunk_hash());
    return hashes;
  };

  // Parcel 1 holds chunks 0 and 1, parcel 2 chunks 2 and 3 (3 from disk).
  start(parcels_of("a", a, 2000), config);
  ASSERT_EQ(requested(), (std::vector{a[0].info.hash, a[1].info.hash, a[2].info.hash}));
  answer_intact(network_->requests[2]);
  ASSERT_TRUE(reader_->handle(reader_message::DiskResult{disk_->asked[0], types::ByteBuffer::copy_of(as_span(a[3].bytes))}));
  answer(network_->requests[1], 200, "not a frame of chunk 1");
  ASSERT_EQ(reader_->parked_parcels(), 1u);
  reader_->finish();
  EXPECT_EQ(store->entries(), 1u);
  EXPECT_EQ(store->bytes(), 1000u);

  // The second reader asks the network for chunks 0 and 1 only, and is
  // stopped once chunk 1 has come: chunks 1 and 2 are kept.
  start(parcels_of("a", a, 2000), config);
  EXPECT_EQ(requested(), (std::vector{a[0].info.hash, a[1].info.hash}));
  EXPECT_EQ(disk_->asked.size(), 1u);
  ASSERT_EQ(reports_->network.size(), 2u);
  EXPECT_TRUE(reports_->network[1].first);  // no network byte of this run
  EXPECT_EQ(reports_->network[1].second.uncompressed_size, 1000u);
  answer_intact(network_->requests[1]);
  reader_->finish();
  EXPECT_EQ(store->entries(), 2u);

  start(parcels_of("a", a, 2000), config);
  EXPECT_EQ(requested(), (std::vector{a[0].info.hash}));
  answer_intact(network_->requests[0]);
  ASSERT_TRUE(reader_->handle(reader_message::DiskResult{disk_->asked[0], types::ByteBuffer::copy_of(as_span(a[3].bytes))}));
  ASSERT_EQ(delivered().size(), 2u);
  EXPECT_EQ(text_of(delivered()[0].data), a[0].bytes + a[1].bytes);
  EXPECT_EQ(text_of(delivered()[1].data), a[2].bytes + a[3].bytes);
  EXPECT_EQ(store->entries(), 0u);
}

// A chunk the plan holds twice was stored by the request cache for its
// second place; a stop between the two would drop it with the cache. The
// stopped reader keeps such bodies for the places still to come, decoded and
// verified: a corrupt one, or one no place wants any more, is not kept.
TEST_P(ReaderTest, BodiesTheRequestCacheStillHeldAreKeptForThePlacesStillToCome) {
  const auto a = make_file(1, {1000, 1000, 1000, 1000});
  const auto other = make_file(2, {1000});
  auto store = std::make_shared<fetched_chunk_store::FetchedChunkStore>();
  config::Config config = test_config();
  config.fetched_chunks = store;
  config.max_inflight_request_bytes = 1000;  // one parcel at a time
  start(parcels_of("a", a, 1000), config);
  const auto post = [&](const TestChunk& chunk, std::string body) {
    cache_leftovers_->post(chunk.info.hash, types::ByteBuffer::copy_of(as_span(body)));
  };
  post(a[0], a[0].frame);       // its place is in flight
  post(a[2], a[2].frame);       // its place is still to come
  post(a[3], "not a frame");    // wanted, but corrupt
  post(other[0], other[0].frame);  // no place wants it
  reader_->finish();
  EXPECT_EQ(store->entries(), 2u);
  for (const std::size_t i : {0, 2}) {
    const std::optional<types::ByteBuffer> kept = store->take(a[i].info.hash, 1000);
    ASSERT_TRUE(kept.has_value()) << i;
    EXPECT_EQ(text_of(*kept), a[i].bytes);
  }
}

// A kept chunk that the plan wants at two places serves both: taken at the
// first, the second would miss the store and, with no download for the
// request cache to keep, cross the line again.
TEST_P(ReaderTest, AKeptChunkThePlanWantsAtTwoPlacesServesBoth) {
  const auto a = make_file(1, {1000, 1000});
  auto parcels = parcels_of("a", a, 1000);
  for (auto& p : parcels_of("b", a, 1000)) parcels.push_back(std::move(p));  // the same chunks again
  auto store = std::make_shared<fetched_chunk_store::FetchedChunkStore>();
  store->put(a[0].info.hash, as_span(a[0].bytes));
  config::Config config = test_config();
  config.fetched_chunks = store;
  start(std::move(parcels), config);
  ASSERT_EQ(network_->requests.size(), 2u);  // chunk 1, at each of its places
  for (const DownloadRequest& request : network_->requests) EXPECT_EQ(request.payload.get_chunk_hash(), a[1].info.hash);
  EXPECT_EQ(store->entries(), 0u);  // the last place took it
  answer_intact(network_->requests[0]);
  answer_intact(network_->requests[1]);
  ASSERT_EQ(delivered().size(), 4u);
  EXPECT_EQ(text_of(delivered()[0].data), a[0].bytes);
  EXPECT_EQ(text_of(delivered()[2].data), a[0].bytes);
}

TEST_P(ReaderTest, ARefusedSignatureRefreshesTheSignerBeforeTheRetryIsSigned) {
  const auto a = make_file(1, {1000});
  start(parcels_of("a", a, 1 << 20));
  answer(network_->requests[0], 403, "expired");
  EXPECT_TRUE(reader_->refreshing_signatures());
  // The backoff is over, the refresh's end not yet heard: no retry.
  advance(100ms);
  EXPECT_EQ(network_->requests.size(), 1u);
  refresh_ends();
  EXPECT_EQ(signer_->refreshes, 1u);
  EXPECT_FALSE(reader_->refreshing_signatures());
  advance(0ms);
  ASSERT_EQ(network_->requests.size(), 2u);
  EXPECT_THAT(network_->requests[1].url, HasSubstr("generation=1"));

  // A refresh that fails keeps the reader going: the old signatures stay.
  signer_->fail_refresh = true;
  answer(network_->requests[1], 401, "expired");
  refresh_ends();
  EXPECT_EQ(signer_->refreshes, 2u);
  EXPECT_THAT(LogCapture::instance().messages(Level::Warn, kTarget),
              ::testing::Contains(HasSubstr("Failed to refresh signatures. error=store unavailable")));
  advance(200ms);
  ASSERT_EQ(network_->requests.size(), 3u);
  EXPECT_THAT(network_->requests[2].url, HasSubstr("generation=1"));
  answer_intact(network_->requests[2]);
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_P(ReaderTest, ARefreshStuckInTheStoreNeitherHoldsTheReaderNorItsStop) {
  const auto a = make_file(1, {1000, 1000, 1000});
  start(parcels_of("a", a, 1000));
  ASSERT_EQ(network_->requests.size(), 3u);
  signer_->hold_refresh = true;
  answer(network_->requests[0], 403, "expired");
  ASSERT_TRUE(signer_->wait_until_refreshing()) << "no refresh is running";
  {
    std::lock_guard lock(signer_->mu);
    EXPECT_NE(signer_->refresh_thread, std::this_thread::get_id()) << "the refresh ran on the reader's thread";
  }

  // Meanwhile the reader handles its messages. A second refused chunk waits
  // for the same refresh; no refused chunk goes out before it ends.
  answer(network_->requests[1], 401, "expired");
  answer_intact(network_->requests[2]);
  EXPECT_TRUE(reader_->handle(reader_message::Pause{}));
  EXPECT_TRUE(reader_->paused());
  EXPECT_EQ(reports_->network.size(), 1u);
  EXPECT_EQ(reader_->chunks_awaiting_refresh(), 2u);
  advance(10s);
  EXPECT_EQ(network_->requests.size(), 3u);

  // Stop ends the reader at once; the refresh is still asking the store.
  EXPECT_FALSE(reader_->handle(reader_message::Stop{}));
  reader_->finish();
  {
    std::lock_guard lock(signer_->mu);
    EXPECT_EQ(signer_->refreshes, 1u);
    EXPECT_TRUE(signer_->refreshing) << "the reader waited for the refresh";
  }
  // Let go, the refresh ends by itself and posts its end to a reader that
  // no longer listens.
  signer_->release_refresh();
  auto ended = decoded_.second.recv_timeout(10s);
  ASSERT_TRUE(ended.has_value()) << "the refresh did not end";
  EXPECT_TRUE(std::holds_alternative<reader_message::SignaturesRefreshed>(*ended));
  EXPECT_EQ(network_->requests.size(), 3u);
}

TEST_P(ReaderTest, AResultForNoParcelInFlightEndsTheReaderWithUnknownParcelId) {
  const auto a = make_file(1, {1000, 1000});
  start(parcels_of("a", a, 1000));
  Payload stray = network_->requests[0].payload;
  stray.id = 99;
  Payload wrong_index = network_->requests[0].payload;
  wrong_index.chunk_info.index = 5;
  const std::vector<std::function<ReaderMessage()>> messages = {
      [&] { return reader_message::DiskResult{stray, std::nullopt}; },
      [&] {
        return reader_message::NetworkResult{DownloadRequest{"u", stray},
                                             tessaron_curl_client::downloader::TransferError{}, std::nullopt};
      },
      [&] { return reader_message::Decoded{stray, false, std::nullopt, {}}; },
      [&] { return reader_message::DiskResult{wrong_index, std::nullopt}; },
  };
  const std::vector<std::string> displays = {"Unknown parcel id (99).", "Unknown parcel id (99).",
                                             "Unknown parcel id (99).", "Unknown parcel id (1)."};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const tessaron_error::Error e = failure_of([&] { reader_->handle(messages[i]()); });
    EXPECT_EQ(tessaron_error::code(e), 2067);
    EXPECT_EQ(e.display(), displays[i]);
  }
  EXPECT_TRUE(delivered().empty());
}

// The download client refuses a chunk URL whose scheme is neither http nor
// https (a store that names a gopher or file endpoint): retrying cannot help,
// so the reader ends with an error that names the URL (its signature left
// out) instead of retrying for ever.
TEST_P(ReaderTest, AChunkUrlOfARefusedSchemeEndsTheReaderWithInvalidUrl) {
  const auto a = make_file(1, {1000});
  const struct {
    std::string url;
    std::string scheme;
  } cases[] = {
      {"gopher://127.0.0.1:70/_GET%20x?signature=s3cr3t&generation=1", "gopher"},
      {"file:///etc/hostname#part", "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    start(parcels_of("a", a, 1 << 20));
    DownloadRequest request = network_->requests[0];
    request.url = c.url;
    tessaron_curl_client::downloader::TransferError refused{1, "Unsupported protocol", "not allowed"};
    refused.refused_scheme = c.scheme;
    const tessaron_error::Error e = failure_of(
        [&] { reader_->handle(reader_message::NetworkResult{request, std::move(refused), std::nullopt}); });
    EXPECT_EQ(tessaron_error::code(e), 2043);
    EXPECT_EQ(e.display(), "Invalid url. url=" + c.url.substr(0, c.url.find_first_of("?#")));
    EXPECT_EQ(reader_->waiting_retries(), 0u);
    EXPECT_EQ(network_->requests.size(), 1u);
    reader_->finish();
  }
}

// Every request, the first and the retries, bounds the body by its chunk, so
// that an endless body is cut as soon as it passes what the chunk can be.
TEST_P(ReaderTest, EveryRequestBoundsItsBodyByItsChunk) {
  auto a = make_file(1, {1000, 3000});
  a[1].info.compressed_size = a[1].info.size;  // the manifest gave none
  start(parcels_of("a", a, 1 << 20));
  ASSERT_EQ(network_->requests.size(), 2u);
  EXPECT_EQ(network_->requests[0].max_body_bytes, utils::chunk_body_bound(a[0].info));
  EXPECT_GE(network_->requests[0].max_body_bytes, a[0].frame.size());
  EXPECT_EQ(network_->requests[1].max_body_bytes, utils::chunk_body_bound(a[1].info));
  EXPECT_GE(network_->requests[1].max_body_bytes, a[1].info.size);
  fail_transfer(network_->requests[0]);
  advance(100ms);
  ASSERT_EQ(network_->requests.size(), 3u);
  EXPECT_EQ(network_->requests[2].max_body_bytes, utils::chunk_body_bound(a[0].info));
}

// The bound is the larger of the manifest's compressed size and the longest
// zstd frame of the plain size, never past 64 MiB. The compressed size is
// never checked against a body: one that is 0, or a byte short of the frame
// the server sends, must not make the chunk unfetchable. Expected values are
// zstd's documented bound, size + size/256 + (128 KiB - size)/2048 below
// 128 KiB, worked out by hand.
TEST(ChunkBodyBoundTest, TheLargerOfTheCompressedSizeAndTheFrameBoundOfThePlainSize) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const std::uint64_t max64 = ~std::uint64_t{0};
  struct Case {
    const char* name;
    std::uint64_t size;
    std::uint64_t compressed;
    std::uint64_t bound;
  };
  const Case cases[] = {
      {"compressed size 0", 1000, 0, 1066},
      {"compressed size 0, empty chunk", 0, 0, 64},
      {"a 27-byte readme, compressed size one byte short", 27, 35, 27 + 63},
      {"compressed size equal to the plain size", 1000, 1000, 1066},
      {"compressed far below the plain size", kMiB, 300'000, kMiB + kMiB / 256},
      {"incompressible 1 MiB, compressed size one byte short", kMiB, kMiB + 30 - 1, kMiB + kMiB / 256},
      {"compressed size larger than the frame bound", 1000, 5000, 5000},
      {"compressed size larger than the frame bound, 1 MiB", kMiB, 2 * kMiB, 2 * kMiB},
      {"compressed size at the cap", kMiB, 64 * kMiB, 64 * kMiB},
      {"compressed size past the cap", kMiB, 200 * kMiB, 64 * kMiB},
      {"plain size whose frame bound passes the cap", 64 * kMiB - 1, 0, 64 * kMiB},
      {"plain size at the cap", 64 * kMiB, 64 * kMiB, 64 * kMiB},
      {"plain size past the cap", 512 * kMiB, 512 * kMiB, 64 * kMiB},
      {"plain size near 2^64", max64, max64, 64 * kMiB},
      {"plain size near 2^64, compressed size 0", max64, 0, 64 * kMiB},
  };
  for (const Case& c : cases) {
    const types::ChunkInfo chunk{1, 0, c.size, c.compressed, 0};
    EXPECT_EQ(utils::chunk_body_bound(chunk), c.bound) << c.name;
  }
  // The bound holds real frames: an incompressible chunk's frame is longer
  // than the chunk, and a compressed size one byte short of it still lets it
  // through.
  std::string random(kMiB, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (char& c : random) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  const std::size_t frame = zstd_frame(random).size();
  ASSERT_GT(frame, kMiB);
  EXPECT_GE(utils::chunk_body_bound({1, 0, kMiB, frame - 1, 0}), frame);
}

// A successful answer whose body passes the chunk's bound every time is not
// asked for again for ever: the fourth such answer ends the reader with an
// error that names the URL (its signature left out) and what was wrong.
// Other failures in between do not count, and other chunks go on meanwhile.
TEST_P(ReaderTest, AChunkWhoseBodyKeepsPassingItsBoundEndsTheReader) {
  const auto a = make_file(1, {1000, 1000});
  config::Config config = test_config();
  config.give_up_after = std::chrono::hours(1);  // the count of bodies past the bound ends it, not the time
  start(parcels_of("a", a, 1 << 20), config);
  ASSERT_EQ(network_->requests.size(), 2u);
  const auto past_bound = [&](const DownloadRequest& request) {
    tessaron_curl_client::downloader::TransferError error{23, "Failure writing output to destination",
                                                          "the body passed the 1066 bytes its request allows"};
    error.body_past_bound = tessaron_curl_client::downloader::TransferError::BodyPastBound{200, 1066};
    return reader_message::NetworkResult{request, std::move(error), std::nullopt};
  };
  answer_intact(network_->requests[1]);
  ASSERT_TRUE(reader_->handle(past_bound(network_->requests[0])));
  for (int i = 0; i < 2; ++i) {
    advance(10s);
    fail_transfer(network_->requests.back());
    advance(10s);
    ASSERT_TRUE(reader_->handle(past_bound(network_->requests.back())));
  }
  advance(10s);
  ASSERT_EQ(network_->requests.size(), 7u);  // two, then five retries of the first chunk
  DownloadRequest last = network_->requests.back();
  last.url = "http://127.0.0.1:9/apps/1/blocks/" + tessaron_hash::hash_text(a[0].info.hash) + "?signature=s3cr3t";
  const tessaron_error::Error e = failure_of([&] { reader_->handle(past_bound(last)); });
  EXPECT_EQ(tessaron_error::code(e), 2058);
  EXPECT_EQ(e.display(),
            "Max request retries exceeded. last_error=Some(BadResponse { status_code: 200, text: \"the body passed "
            "the 1066 bytes its request allows\", url: \"http://127.0.0.1:9/apps/1/blocks/" +
                tessaron_hash::hash_text(a[0].info.hash) + "\" })");
  EXPECT_EQ(network_->requests.size(), 7u);
  EXPECT_TRUE(delivered().empty());
}

// A content server that keeps refusing a chunk, or cannot be reached, must
// not hold the transfer for ever with no report: once chunks have kept
// failing for the bound (30 s by default) while none arrived, the next
// failure ends the reader with 2058, naming that failure's status and the
// chunk's URL without its signature. A chunk that arrives meanwhile starts
// the count anew.
TEST_P(ReaderTest, ChunksThatKeepFailingWhileNoneArrivesEndTheReaderAfterTheBound) {
  using tessaron_curl_client::downloader::TransferError;
  const auto a = make_file(1, {1000});
  const auto b = make_file(2, {1000});
  const std::string url = "http://content.invalid/blocks/" + tessaron_hash::hash_text(a[0].info.hash);
  const auto transfer_error = [](TransferError error) {
    return [error](ReaderTest& t, const DownloadRequest& request) {
      ASSERT_TRUE(t.reader_->handle(reader_message::NetworkResult{request, error, std::nullopt}));
    };
  };
  TransferError refused_connection{7, "Couldn't connect to server",
                                   "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"};
  TransferError too_many_redirects{47, "Number of redirects hit maximum amount", "Maximum (10) redirects followed"};
  too_many_redirects.response_code = 302;
  TransferError past_bound{23, "Failure writing output to destination",
                           "the body passed the 1066 bytes its request allows"};
  past_bound.body_past_bound = TransferError::BodyPastBound{200, 1066};
  struct Case {
    std::string name;
    std::function<void(ReaderTest&, const DownloadRequest&)> fail;
    std::uint16_t status;
    std::string text;  // after "no chunk arrived for 30 s while chunks kept failing"
  };
  const std::vector<Case> cases = {
      {"404", [](ReaderTest& t, const DownloadRequest& r) { t.answer(r, 404, "no such block"); }, 404, ""},
      {"500", [](ReaderTest& t, const DownloadRequest& r) { t.answer(r, 500, "busy"); }, 500, ""},
      {"nothing listening", transfer_error(refused_connection), 0,
       ": Couldn't connect to server: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"},
      {"redirected round in circles", transfer_error(too_many_redirects), 302,
       ": Number of redirects hit maximum amount: Maximum (10) redirects followed"},
      {"a body past the chunk's bound", transfer_error(past_bound), 200,
       ": the body passed the 1066 bytes its request allows"},
      {"a body that does not decode",
       [](ReaderTest& t, const DownloadRequest& r) { t.answer(r, 200, std::string(40, 'x')); }, 200,
       ": failed to decompress with error: ZstdError { code: 10, message: \"Unknown frame descriptor\" }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = {};
    collector_ = ParcelCollector{};
    auto parcels = parcels_of("a", a, 1 << 20);
    for (auto& p : parcels_of("b", b, 1 << 20)) parcels.push_back(std::move(p));
    config::Config config = test_config();
    config.max_bodies_past_bound = 100;  // the time ends it here, not the count
    start(std::move(parcels), config);
    ASSERT_EQ(network_->requests.size(), 2u);
    const DownloadRequest first_b = network_->requests[1];

    c.fail(*this, network_->requests[0]);  // 0 s: the count starts
    advance(20s);
    c.fail(*this, network_->requests.back());
    answer_intact(first_b);  // 20 s: a chunk arrived, the count starts anew
    for (int i = 0; i < 3; ++i) {
      advance(i == 0 ? 25s : 10s);
      c.fail(*this, network_->requests.back());  // 45, 55, 65 s: not yet
    }
    advance(10s);  // 75 s: 30 s without a chunk since the failure at 45 s
    const tessaron_error::Error e = failure_of([&] { c.fail(*this, network_->requests.back()); });
    EXPECT_EQ(tessaron_error::code(e), 2058);
    EXPECT_EQ(e.display(), "Max request retries exceeded. last_error=Some(BadResponse { status_code: " +
                               std::to_string(c.status) + ", text: " +
                               tessaron_error::debug_text::quote("no chunk arrived for 30 s while chunks kept failing" +
                                                                 c.text) +
                               ", url: \"" + url + "\" })");
    EXPECT_EQ(reports_->network.size(), 1u);
    reader_->finish();
    reports_ = std::make_shared<RecordingReporter::State>();
  }
}

// Body bytes arriving are progress: four chunks that need half a minute on a
// slow line arrive long after every other chunk has begun to fail, and the
// reader must not give up on them while their bytes flow. Bytes of a body
// that then fails its hash were no progress: from that failure on, only a
// chunk that arrives makes bytes count again.
TEST_P(ReaderTest, BodyBytesCountAsProgressForTheGiveUpBoundUnlessTheirChunkFailsItsHash) {
  const auto a = make_file(1, {1000});
  const auto b = make_file(2, {1000});
  struct Case {
    std::string name;
    bool corrupt;                       // `a` fails its hash (else: 500)
    int bytes_until;                    // seconds: body bytes flow until then
    std::optional<int> b_arrives_at;    // seconds
    std::optional<int> gives_up_at;     // seconds; none: not within 120 s
  };
  const std::vector<Case> cases = {
      {"500s while bytes flow, then stop", false, 40, std::nullopt, 70},
      {"500s while bytes flow all along", false, 1000, std::nullopt, std::nullopt},
      {"bodies that fail their hash while bytes flow", true, 1000, std::nullopt, 30},
      {"a hash failure, then an arrival, then 500s while bytes flow", true, 1000, 5, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    now_ = {};
    collector_ = ParcelCollector{};
    reports_ = std::make_shared<RecordingReporter::State>();
    auto parcels = parcels_of("a", a, 1 << 20);
    for (auto& p : parcels_of("b", b, 1 << 20)) parcels.push_back(std::move(p));
    start(std::move(parcels));
    const DownloadRequest first_b = network_->requests[1];
    std::optional<int> gave_up;
    for (int t = 0; t <= 120 && !gave_up; t += 5) {
      if (t > 0) advance(5s);
      if (t <= c.bytes_until) network_->newest = now_;
      if (c.b_arrives_at == t) answer_intact(first_b);
      const DownloadRequest& retry = network_->requests.back();
      const bool corrupt = c.corrupt && !(c.b_arrives_at && t > *c.b_arrives_at);
      const tessaron_error::Error e = failure_of([&] {
        if (corrupt) {
          answer(retry, 200, std::string(40, 'x'));
        } else {
          answer(retry, 500, "busy");
        }
        throw testing::test_failure("went on");
      });
      if (tessaron_error::code(e) == 2058) gave_up = t;
    }
    EXPECT_EQ(gave_up, c.gives_up_at);
    reader_->finish();
  }
}

// A transfer cut after it brought part of the chunk (the client keeps that
// part and asks for the rest) is no failure: the chunk is asked for again at
// once, its backoff does not grow, and it never counts towards giving up.
TEST_P(ReaderTest, AChunkCutAfterBringingPartOfItsBodyIsAskedAgainAtOnceWithoutCountingAFailure) {
  using tessaron_curl_client::downloader::TransferError;
  const auto a = make_file(1, {1000});
  start(parcels_of("a", a, 1 << 20));
  std::uint64_t kept = 0;
  for (int i = 0; i < 12; ++i) {
    advance(10s);
    TransferError cut{28, "Timeout was reached", "Operation too slow."};
    cut.resumed_from = kept;
    cut.kept_body_bytes = kept += 50;
    const std::size_t asked = network_->requests.size();
    ASSERT_TRUE(reader_->handle(reader_message::NetworkResult{network_->requests.back(), cut, std::nullopt}));
    ASSERT_EQ(network_->requests.size(), asked + 1) << "cut " << i << " was not asked again at once";
  }
  EXPECT_EQ(reader_->waiting_retries(), 0u);
  // A cut that brought nothing is a failure, whose backoff is the first one.
  fail_transfer(network_->requests.back());
  const std::size_t asked = network_->requests.size();
  advance(100ms);
  EXPECT_EQ(network_->requests.size(), asked + 1);
  answer_intact(network_->requests.back());
  EXPECT_EQ(reports_->network.size(), 1u);
  ASSERT_EQ(delivered().size(), 1u);
}

// A refused signature (401, 403) ends the reader only once the signatures
// were refreshed first: while the signer's rate rule holds the refresh back,
// refusals go on past the bound; after a refresh that asked the store, a
// refusal of the fresh signatures ends it.
TEST_P(ReaderTest, RefusedSignaturesGiveUpOnlyAfterARefreshThatAskedTheStore) {
  const auto a = make_file(1, {1000});
  start(parcels_of("a", a, 1 << 20));
  const std::string url = "http://content.invalid/blocks/" + tessaron_hash::hash_text(a[0].info.hash);
  const auto refuse = [&] {
    answer(network_->requests.back(), 403, "expired");
    refresh_ends();
  };
  signer_->rate_limited = true;
  refuse();  // 0 s
  for (int i = 0; i < 5; ++i) {
    advance(10s);
    refuse();  // 10 ... 50 s: past the bound, but nothing was refreshed
  }
  EXPECT_EQ(signer_->refreshes, 6u);
  signer_->rate_limited = false;
  advance(10s);
  refuse();  // 60 s: refused with the old signatures, then refreshed
  advance(10s);
  ASSERT_THAT(network_->requests.back().url, HasSubstr("generation=1"));
  const tessaron_error::Error e = failure_of([&] { answer(network_->requests.back(), 403, "expired"); });
  EXPECT_EQ(e.display(), "Max request retries exceeded. last_error=Some(BadResponse { status_code: 403, text: \"no "
                         "chunk arrived for 30 s while chunks kept failing\", url: \"" + url + "\" })");
}

// A refusal of signatures made before a refresh that asked the store says
// nothing of the fresh ones: past the bound, the chunk is signed afresh and
// asked for again, and only a refusal of the fresh signatures ends the
// reader. Requests sent before a refresh are still answered after it when
// many are in flight and the signatures expire under them.
TEST_P(ReaderTest, ARefusalOfSignaturesOlderThanTheRefreshTriesTheFreshOnesBeforeItCounts) {
  const auto a = make_file(1, {1000, 1000});
  start(parcels_of("a", a, 1 << 20));
  ASSERT_EQ(network_->requests.size(), 2u);
  const DownloadRequest stale = network_->requests[1];  // generation 0, answered late
  answer(network_->requests[0], 403, "expired");      // 0 s: the clock starts
  refresh_ends();                                      // asked the store: generation 1
  advance(100ms);
  ASSERT_EQ(network_->requests.size(), 3u);            // the first chunk, signed afresh, in flight
  ASSERT_THAT(network_->requests[2].url, HasSubstr("generation=1"));

  advance(31s);
  try {
    answer(stale, 403, "expired");  // past the bound, but of signatures older than the refresh
  } catch (const tessaron_error::Error& e) {
    FAIL() << "a refusal of old signatures ended the reader: " << e.display();
  }
  refresh_ends();
  advance(100ms);
  ASSERT_EQ(network_->requests.size(), 4u);
  EXPECT_EQ(network_->requests[3].payload, stale.payload);
  EXPECT_THAT(network_->requests[3].url, HasSubstr("generation=2"));

  // The fresh signatures refused too: now the reader gives up.
  const tessaron_error::Error e = failure_of([&] { answer(network_->requests[3], 403, "expired"); });
  EXPECT_EQ(tessaron_error::code(e), 2058);
  EXPECT_EQ(e.display(), "Max request retries exceeded. last_error=Some(BadResponse { status_code: 403, text: \"no "
                         "chunk arrived for 30 s while chunks kept failing\", url: \"http://content.invalid/blocks/" +
                             tessaron_hash::hash_text(a[1].info.hash) + "\" })");
}

// A resume reads most chunks from the disk: each one that arrives from there
// is an arrival as much as one from the network, so a content server that
// fails on and off meanwhile does not end the transfer while the disk keeps
// delivering.
TEST_P(ReaderTest, ChunksReadFromDiskCountAsArrivalsWhileTheNetworkKeepsFailing) {
  const auto a = make_file(1, {500, 600, 700, 800, 900, 1000, 1100, 1200});
  for (std::size_t i = 0; i + 1 < a.size(); ++i) disk_known_.insert(a[i].info.hash);
  start(parcels_of("a", a, 1 << 20));
  ASSERT_EQ(disk_->asked.size(), 7u);
  ASSERT_EQ(network_->requests.size(), 1u);  // the last chunk only
  answer(network_->requests[0], 500, "busy");  // 0 s: the clock starts
  std::size_t read = 0;
  // Every 4 s: a chunk from the disk every other step, and the network chunk
  // refused whenever its backoff has sent it again; over 60 s in all.
  for (int step = 1; step <= 15; ++step) {
    const std::size_t sent = network_->requests.size();
    advance(4s);
    try {
      if (step % 2 == 0 && read < disk_->asked.size()) {
        ASSERT_TRUE(reader_->handle(reader_message::DiskResult{
            disk_->asked[read], types::ByteBuffer::copy_of(as_span(a[read].bytes))}));
        ++read;
      }
      if (network_->requests.size() > sent) answer(network_->requests.back(), 500, "busy");
    } catch (const tessaron_error::Error& e) {
      FAIL() << "at " << step * 4 << " s, after " << read << " chunks from the disk: " << e.display();
    }
  }
  ASSERT_EQ(read, 7u);
  advance(10s);  // the last refusal's backoff is over: the chunk is in flight again
  ASSERT_EQ(reader_->waiting_retries(), 0u);
  answer_intact(network_->requests.back());
  ASSERT_EQ(delivered().size(), 1u);
  std::string whole;
  for (const TestChunk& chunk : a) whole += chunk.bytes;
  EXPECT_EQ(text_of(delivered()[0].data), whole);
  EXPECT_EQ(reports_->disk.size(), 7u);
  EXPECT_EQ(reports_->network.size(), 1u);
}

TEST_P(ReaderTest, FailuresOfWhatTheReaderReliesOnEndIt) {
  const auto a = make_file(1, {1000, 1000});
  struct Case {
    std::string name;
    std::function<void(ReaderTest&)> arrange;
    std::function<void(ReaderTest&)> act;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signing", [](ReaderTest& t) { t.signer_->fail_sign = true; }, [](ReaderTest& t) { t.reader_->fill(); },
       "cannot sign"},
      {"enqueueing", [](ReaderTest& t) { t.network_->fail = true; }, [](ReaderTest& t) { t.reader_->fill(); },
       "network gone"},
      {"reporting", [](ReaderTest& t) { t.reports_->fail_after = 0; },
       [](ReaderTest& t) { t.answer_intact(t.network_->requests[0]); }, "sending on a closed channel"},
      {"writing", [](ReaderTest& t) { t.collector_.state->fail = true; },
       [](ReaderTest& t) { t.answer_intact(t.network_->requests[0]); }, "sending on a closed channel"},
      {"a helper thread", [](ReaderTest&) {},
       [](ReaderTest& t) { t.reader_->handle(reader_message::FatalError{testing::test_failure("disk worker crashed")}); },
       "disk worker crashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signer_ = std::make_shared<FakeSigner::State>();
    reports_ = std::make_shared<RecordingReporter::State>();
    collector_ = ParcelCollector{};
    config::Config config = test_config();
    config.max_inflight_request_bytes = 1;  // one parcel, so that `fill` has more to do
    start(parcels_of("a", a, 1000), config);
    c.arrange(*this);
    if (c.name == "signing" || c.name == "enqueueing") answer_intact(network_->requests[0]);
    EXPECT_EQ(failure_of([&] { c.act(*this); }).display(), c.message);
    reader_->finish();
  }
}

TEST_P(ReaderTest, StopEndsAtOnceAndDropsThePartsInFlight) {
  const auto a = make_file(1, {1000, 1000});
  start(parcels_of("a", a, 1000));
  answer_intact(network_->requests[1]);  // parked
  disk_->fail_stop = true;
  EXPECT_FALSE(reader_->handle(reader_message::Stop{}));
  reader_->finish();
  reader_->finish();  // once only
  EXPECT_EQ(network_->stops, 1u);
  EXPECT_EQ(disk_->stops, 1u);
  EXPECT_EQ(reader_->in_flight_parcels() + reader_->parked_parcels() + reader_->queued_parcels(), 0u);
  EXPECT_TRUE(delivered().empty());
  EXPECT_THAT(debug_lines(),
              ::testing::Contains("[parcel-reader] is stopping. Sending stop message to network & disk clients"));
  EXPECT_THAT(LogCapture::instance().messages(Level::Error, kTarget),
              ::testing::ElementsAre("Failed to stop disk client, error=disk worker gone"));
}

}  // namespace
}  // namespace tessaron_parcel::reader::reader
