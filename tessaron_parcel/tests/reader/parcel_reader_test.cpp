// The parcel reader on its own thread, end to end: a generated build served
// by the scripted content server, rebuilt into files through a stand-in for
// the writer, with the real download client, disk source and decode threads.
#include "tessaron_parcel/reader/parcel_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "reader/support/reader_fakes.hpp"
#include "reader/support/transfer_fixture.hpp"
#include "tessaron_hash/hash_text.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_parcel/reader/utils.hpp"
#include "tessaron_curl_client/downloader/partial_body_store.hpp"
#include "tessaron_testing/descriptors.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_content.hpp"
#include "tessaron_testing/test_build_layout.hpp"

namespace tessaron_parcel::reader {
namespace {

using namespace std::chrono_literals;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using testing::BlockServer;
using testing::BuildChunks;
using testing::ChunkRequest;
using testing::LayoutSigner;
using testing::RecordingReporter;
using testing::StandInWriter;

constexpr std::uint64_t kChunkSize = 64 * 1024;

std::vector<std::string> paths_of(const BuildChunks& chunks) {
  std::vector<std::string> paths;
  for (const auto& [path, size] : chunks.file_sizes) paths.push_back(path);
  return paths;
}

std::string read_range(const std::filesystem::path& file, std::uint64_t offset, std::uint64_t size) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  return in ? bytes : "<unreadable>";
}

class ParcelReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }

  // Writes `plan` as the tree `name` and publishes it as release `n`.
  tessaron_testing::PublishedBuild publish(const tessaron_testing::TreePlan& plan, const std::string& name,
                                           unsigned n) {
    tessaron_testing::write_tree(plan, dir_ / name, 2);
    tessaron_testing::PublishOptions options = tessaron_testing::release_options(n);
    options.chunk_size = kChunkSize;
    options.threads = 2;
    signer_->build = options;
    return tessaron_testing::publish_build(dir_ / name, dir_ / "out", options);
  }

  static config::Config test_config() {
    config::Config config;
    config.max_parcel_bytes = 256 * 1024;
    config.network_client_config.read_timeout = 1s;  // a stalled answer is given up quickly
    config.retry_backoff = {20ms, 200ms};
    config.decode_threads = 2;
    return config;
  }

  // Writes the files (path -> bytes) as the tree `name` and publishes it as
  // release `n`.
  tessaron_testing::PublishedBuild publish_files(const std::map<std::string, std::string>& files,
                                                 const std::string& name, unsigned n) {
    for (const auto& [path, bytes] : files) {
      std::filesystem::create_directories((dir_ / name / path).parent_path());
      std::ofstream(dir_ / name / path, std::ios::binary) << bytes;
    }
    tessaron_testing::PublishOptions options = tessaron_testing::release_options(n);
    options.chunk_size = kChunkSize;
    options.threads = 2;
    signer_->build = options;
    return tessaron_testing::publish_build(dir_ / name, dir_ / "out", options);
  }

  // Starts the reader on every chunk of `chunks`, written under "target".
  ParcelReader start(const BuildChunks& chunks, std::optional<chunk_index::ChunkIndex> index,
                     const BlockServer& server, config::Config config = test_config()) {
    signer_->endpoint = server.endpoint();
    writer_ = std::make_unique<StandInWriter>(dir_ / "target", chunks.file_sizes);
    return ParcelReader::spawn(config, chunks.requests, std::move(index), std::make_unique<LayoutSigner>(signer_),
                               std::make_unique<RecordingReporter>(reports_), *writer_);
  }

  // Waits until `count` chunks have been written, or `limit` has passed.
  bool wait_for_written(std::uint64_t count, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(writer_->state->mu);
        if (writer_->state->chunks >= count) return true;
      }
      {
        std::lock_guard lock(reports_->mu);
        if (!reports_->fatal.empty()) return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void stop_and_join(ParcelReader& reader) {
    reader.stop();
    reader.join();
    std::lock_guard lock(reports_->mu);
    for (const auto& e : reports_->fatal) ADD_FAILURE() << "the reader failed: " << e.debug();
  }

  tessaron_testing::TempDir dir_;
  std::shared_ptr<LayoutSigner::State> signer_ = std::make_shared<LayoutSigner::State>();
  std::shared_ptr<RecordingReporter::State> reports_ = std::make_shared<RecordingReporter::State>();
  std::unique_ptr<StandInWriter> writer_;
};

TEST_F(ParcelReaderTest, RebuildsABuildFromInstalledAndDownloadedChunks) {
  const tessaron_testing::TreePlan v1 = tessaron_testing::plan_tree(11, 3 << 20);
  const tessaron_testing::TreePlan v2 = tessaron_testing::plan_second_version(v1);
  const auto installed = publish(v1, "installed", 1);
  const auto target = publish(v2, "v2", 2);
  const BuildChunks chunks = testing::chunks_of(target);
  const BuildChunks installed_chunks = testing::chunks_of(installed);

  // Corrupt an installed chunk that the new build needs and that lies in
  // one place only: it must come from the network instead.
  std::map<types::ChunkHash, int> places;
  for (const ChunkRequest& r : installed_chunks.requests) ++places[r.info.hash];
  const auto reused = std::find_if(installed_chunks.requests.begin(), installed_chunks.requests.end(), [&](const ChunkRequest& r) {
    return places[r.info.hash] == 1 && r.info.size == kChunkSize &&
           std::any_of(chunks.requests.begin(), chunks.requests.end(),
                       [&](const ChunkRequest& t) { return t.info.hash == r.info.hash; });
  });
  ASSERT_NE(reused, installed_chunks.requests.end());
  {
    std::fstream file(dir_ / "installed" / *reused->path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(reused->info.offset + 100));
    file.put('\x7F' ^ file.peek());
  }

  BlockServer server(dir_ / "out" / "content");
  ParcelReader reader = start(chunks, testing::index_of(installed, dir_ / "installed"), server);
  ASSERT_TRUE(wait_for_written(chunks.chunks()));
  stop_and_join(reader);

  EXPECT_EQ(testing::first_difference(dir_ / "target", dir_ / "v2", paths_of(chunks)), "");
  EXPECT_GT(reports_->disk.size(), 0u);
  EXPECT_GT(reports_->network.size(), 0u);
  EXPECT_EQ(reports_->reports(), chunks.chunks());
  const std::string hash = tessaron_hash::hash_text(reused->info.hash);
  EXPECT_THAT(LogCapture::instance().messages(Level::Debug, "tessaron_parcel::reader::disk_client"),
              ::testing::Contains(::testing::AllOf(::testing::HasSubstr("Failed to read chunk " + hash),
                                                   ::testing::HasSubstr("chunk hash mismatch"))));
  EXPECT_EQ(server.requests().count(hash), 1u);

  // Parcels came in id order: by path (component-wise), then by offset.
  const auto& order = writer_->state->parcels;
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), [](const auto& a, const auto& b) {
    const auto c = relative_path::compare(std::string_view(a.path), std::string_view(b.path));
    return c < 0 || (c == 0 && a.offset < b.offset);
  }));
}

TEST_F(ParcelReaderTest, EveryFailureOfTheServerEndsInACorrectFile) {
  const tessaron_testing::TreePlan plan = tessaron_testing::plan_tree(23, 2 << 20);
  const auto build = publish(plan, "build", 1);
  const BuildChunks chunks = testing::chunks_of(build);
  std::map<types::ChunkHash, int> occurrences;
  for (const ChunkRequest& r : chunks.requests) ++occurrences[r.info.hash];
  std::vector<std::string> full, small;
  for (const ChunkRequest& r : chunks.requests) {
    if (occurrences[r.info.hash] != 1) continue;
    (r.info.size == kChunkSize ? full : small).push_back(tessaron_hash::hash_text(r.info.hash));
  }
  ASSERT_GE(full.size(), 12u);
  ASSERT_GE(small.size(), 1u);
  struct Fault {
    std::string kind;
    int count;
    std::string arg;
  };
  const std::vector<Fault> faults = {
      {"404", 1, ""},      {"500", 2, ""},     {"403", 1, ""}, {"401", 1, ""},   {"truncated", 1, ""},
      {"corrupt", 1, ""},  {"serve", 1, small[0]},  // decodes to the wrong length
      {"serve", 1, full.back()},                    // decodes to the wrong hash
      {"stall", 1, ""},    {"reset", 1, ""},
  };
  BlockServer server(dir_ / "out" / "content");
  for (std::size_t i = 0; i < faults.size(); ++i) server.fault(full[i], faults[i].kind, faults[i].count, faults[i].arg);

  ParcelReader reader = start(chunks, std::nullopt, server);
  ASSERT_TRUE(wait_for_written(chunks.chunks()));
  stop_and_join(reader);

  tessaron_testing::write_tree(plan, dir_ / "expected", 2);
  EXPECT_EQ(testing::first_difference(dir_ / "target", dir_ / "expected", paths_of(chunks)), "");
  // Each chunk was reported once, when it arrived intact: every chunk needs
  // at least one report, and there are no more reports than chunks.
  EXPECT_EQ(reports_->reports(), chunks.chunks());
  const auto requests = server.requests();
  for (std::size_t i = 0; i < faults.size(); ++i) {
    EXPECT_EQ(requests.at(full[i]).size(), static_cast<std::size_t>(faults[i].count) + 1) << faults[i].kind;
  }
}

TEST_F(ParcelReaderTest, ACorruptBodyStoredForARepeatedChunkIsNeverServedAgain) {
  const tessaron_testing::TreePlan plan = tessaron_testing::plan_tree(23, 2 << 20);
  const auto build = publish(plan, "build", 1);
  const BuildChunks chunks = testing::chunks_of(build);
  // A full chunk that the build holds in several files, once in each: taking
  // one parcel at a time, its first download is stored for the later files.
  std::map<types::ChunkHash, std::vector<std::string>> files_of;
  for (const ChunkRequest& r : chunks.requests) {
    if (r.info.size == kChunkSize) files_of[r.info.hash].push_back(*r.path);
  }
  const auto repeated = std::find_if(files_of.begin(), files_of.end(), [](const auto& entry) {
    std::vector<std::string> files = entry.second;
    std::sort(files.begin(), files.end());
    return files.size() >= 2 && std::adjacent_find(files.begin(), files.end()) == files.end();
  });
  ASSERT_NE(repeated, files_of.end());
  const std::string hash = tessaron_hash::hash_text(repeated->first);
  BlockServer server(dir_ / "out" / "content");
  server.fault(hash, "corrupt", 1);

  config::Config config = test_config();
  config.max_inflight_request_bytes = 1;  // one parcel at a time
  ParcelReader reader = start(chunks, std::nullopt, server, config);
  ASSERT_TRUE(wait_for_written(chunks.chunks()));
  stop_and_join(reader);

  tessaron_testing::write_tree(plan, dir_ / "expected", 2);
  EXPECT_EQ(testing::first_difference(dir_ / "target", dir_ / "expected", paths_of(chunks)), "");
  EXPECT_EQ(reports_->reports(), chunks.chunks());
  // The stored corrupt body failed once and was dropped: the retry went to
  // the server, and its good body served every later file.
  EXPECT_EQ(server.requests().at(hash).size(), 2u);
  const auto lines = LogCapture::instance().messages(Level::Debug, "tessaron_parcel::reader::reader");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            return line.rfind("[handle_network_result] chunk " + hash, 0) == 0;
                          }),
            1);
}

TEST_F(ParcelReaderTest, AChunkAnswered404ForeverIsAskedForLessAndLessOftenUntilStopped) {
  const tessaron_testing::TreePlan plan = tessaron_testing::plan_tree(5, 1 << 20);
  const auto build = publish(plan, "build", 1);
  const BuildChunks chunks = testing::chunks_of(build);
  const std::string stuck = tessaron_hash::hash_text(chunks.requests.front().info.hash);
  BlockServer server(dir_ / "out" / "content");
  server.fault(stuck, "404", -1);

  config::Config config = test_config();
  config.retry_backoff = {50ms, 10s};
  ParcelReader reader = start(chunks, std::nullopt, server, config);
  // The other chunks arrive meanwhile (all but the stuck one's parcel wait
  // for it, parked).
  ASSERT_TRUE(reports_->wait_for([&] { return reports_->network.size() == chunks.chunks() - 1; }, 60s));
  std::this_thread::sleep_for(1600ms);
  const std::vector<double> times = server.requests().at(stuck);
  stop_and_join(reader);

  // The k-th wait is drawn from [25 ms, 50 ms] x 2^(k-1), and each request
  // adds its own round trip: a handful of requests in the time, where
  // retrying at once would make thousands.
  EXPECT_GE(times.size(), 4u);
  EXPECT_LE(times.size(), 10u);
  for (std::size_t k = 1; k < times.size(); ++k) {
    EXPECT_GE(times[k] - times[k - 1], 0.025 * (1 << (k - 1)) * 0.99) << "wait " << k;
  }
  EXPECT_EQ(reports_->network.size(), chunks.chunks() - 1);
}

TEST_F(ParcelReaderTest, SignaturesThatExpireDuringATransferAreRefreshed) {
  const tessaron_testing::TreePlan plan = tessaron_testing::plan_tree(9, 1 << 20);
  const auto build = publish(plan, "build", 1);
  const BuildChunks chunks = testing::chunks_of(build);
  BlockServer server(dir_ / "out" / "content", signer_->secret);
  signer_->lifetime = 1s;
  signer_->refresh_interval = 300ms;
  LayoutSigner(signer_).refresh_signatures();  // good for a second, as when the patch starts
  signer_->failing_refreshes = 1;  // the store fails the next refresh: the old signatures stay

  config::Config config = test_config();
  config.max_inflight_request_bytes = 1;  // one parcel at a time
  ParcelReader reader = start(chunks, std::nullopt, server, config);
  reader.pause_enqueueing_parcels();
  ASSERT_TRUE(reports_->wait_for([&] { return !reports_->network.empty(); }, 30s));
  std::this_thread::sleep_for(1100ms);  // every signature has expired now (whole seconds)
  reader.resume_enqueueing_parcels();
  ASSERT_TRUE(wait_for_written(chunks.chunks()));
  stop_and_join(reader);

  tessaron_testing::write_tree(plan, dir_ / "expected", 2);
  EXPECT_EQ(testing::first_difference(dir_ / "target", dir_ / "expected", paths_of(chunks)), "");
  EXPECT_EQ(reports_->reports(), chunks.chunks());
  std::lock_guard lock(signer_->mu);
  EXPECT_GE(signer_->refreshes, 2u);  // at the start, and after the failed one
  EXPECT_GE(signer_->refresh_attempts, 3u);
  EXPECT_LE(signer_->refresh_attempts, 12u);  // refused chunks do not flood the store
}

// Signatures that expired while only a small chunk was left (a readme of a
// few bytes): the content server's 403 page is longer than any frame of the
// chunk, and still its status must reach the reader, which refreshes the
// signatures and fetches the chunk with them.
TEST_F(ParcelReaderTest, AnExpiredSignatureOfASmallChunkIsRefreshedThoughTheRefusalIsLongerThanTheChunk) {
  const auto build = publish_files({{"readme.txt", "v1\n"}}, "build", 1);
  const BuildChunks chunks = testing::chunks_of(build);
  ASSERT_EQ(chunks.chunks(), 1u);
  const std::string hash = tessaron_hash::hash_text(chunks.requests[0].info.hash);
  // Shorter than the server's refusal page (block_server.py, REFUSAL).
  ASSERT_LT(utils::chunk_body_bound(chunks.requests[0].info), 151u);
  BlockServer server(dir_ / "out" / "content", signer_->secret);
  signer_->expires = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count() - 60;  // a minute ago

  ParcelReader reader = start(chunks, std::nullopt, server);
  ASSERT_TRUE(wait_for_written(1, 30s)) << "the chunk never came";
  stop_and_join(reader);

  EXPECT_EQ(testing::first_difference(dir_ / "target", dir_ / "build", paths_of(chunks)), "");
  EXPECT_EQ(reports_->reports(), 1u);
  std::lock_guard lock(signer_->mu);
  EXPECT_EQ(signer_->refreshes, 1u);
  EXPECT_EQ(server.requests().at(hash).size(), 2u);  // refused once, then served
}

// The manifest's compressed size is no check of the body: one a byte short
// of the frame the server sends (or far off) must not make the chunk
// unfetchable. The chunk's hash decides whether its bytes are right.
TEST_F(ParcelReaderTest, AChunkWhoseCompressedSizeIsAByteShortArrives) {
  const tessaron_testing::TreePlan plan = tessaron_testing::plan_tree(5, 1 << 20);
  const auto build = publish(plan, "build", 1);
  BuildChunks chunks = testing::chunks_of(build);
  std::vector<std::string> changed;
  for (ChunkRequest& r : chunks.requests) {
    // Every tenth chunk, so that compressible and incompressible ones come in.
    if (changed.size() * 10 <= static_cast<std::size_t>(&r - chunks.requests.data())) {
      ASSERT_GT(r.info.compressed_size, 0u);
      --r.info.compressed_size;
      changed.push_back(tessaron_hash::hash_text(r.info.hash));
    }
  }
  BlockServer server(dir_ / "out" / "content");
  ParcelReader reader = start(chunks, std::nullopt, server);
  ASSERT_TRUE(wait_for_written(chunks.chunks(), 60s));
  stop_and_join(reader);

  tessaron_testing::write_tree(plan, dir_ / "expected", 2);
  EXPECT_EQ(testing::first_difference(dir_ / "target", dir_ / "expected", paths_of(chunks)), "");
  const auto requests = server.requests();
  for (const std::string& hash : changed) EXPECT_EQ(requests.at(hash).size(), 1u) << hash;
}

// A server that answers a small chunk with a body longer than any frame of
// it, every time: after four such answers the reader ends with an error that
// names the chunk's URL (without its signature), instead of asking for ever.
TEST_F(ParcelReaderTest, AChunkAnsweredWithABodyPastItsBoundEveryTimeEndsTheReader) {
  std::string data(kChunkSize, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (char& c : data) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    c = static_cast<char>(state >> 56);
  }
  const auto build = publish_files({{"data.bin", data}, {"readme.txt", "v1\n"}}, "build", 1);
  const BuildChunks chunks = testing::chunks_of(build);
  ASSERT_EQ(chunks.chunks(), 2u);
  const ChunkRequest& readme = *std::find_if(chunks.requests.begin(), chunks.requests.end(),
                                             [](const ChunkRequest& r) { return *r.path == "readme.txt"; });
  const ChunkRequest& large = *std::find_if(chunks.requests.begin(), chunks.requests.end(),
                                            [](const ChunkRequest& r) { return *r.path == "data.bin"; });
  const std::string hash = tessaron_hash::hash_text(readme.info.hash);
  const std::size_t bound = utils::chunk_body_bound(readme.info);
  BlockServer server(dir_ / "out" / "content");
  server.fault(hash, "serve", -1, tessaron_hash::hash_text(large.info.hash));

  ParcelReader reader = start(chunks, std::nullopt, server);
  ASSERT_TRUE(reports_->wait_for([&] { return !reports_->fatal.empty(); }, 60s));
  reader.join();  // it has ended: nothing to stop

  std::lock_guard lock(reports_->mu);
  ASSERT_EQ(reports_->fatal.size(), 1u);
  const tessaron_error::Error& e = reports_->fatal[0];
  EXPECT_EQ(tessaron_error::code(e), 2058);
  EXPECT_EQ(e.display(), "Max request retries exceeded. last_error=Some(BadResponse { status_code: 200, text: "
                         "\"the body passed the " + std::to_string(bound) + " bytes its request allows\", url: \"" +
                             server.endpoint() + tessaron_testing::block_url_path(build.application_id, hash) +
                             "\" })");
  EXPECT_EQ(server.requests().at(hash).size(), 4u);
  EXPECT_EQ(reports_->network.size(), 1u);  // the large chunk arrived meanwhile
}

TEST_F(ParcelReaderTest, StoppingWithChunksInFlightDeliversOnlyWholeVerifiedParcels) {
  const tessaron_testing::TreePlan plan = tessaron_testing::plan_tree(3, 2 << 20);
  const auto build = publish(plan, "build", 1);
  const BuildChunks chunks = testing::chunks_of(build);
  BlockServer server(dir_ / "out" / "content");
  const ChunkRequest& stalled = chunks.requests[chunks.requests.size() / 2];
  server.fault(tessaron_hash::hash_text(stalled.info.hash), "stall", -1);

  config::Config config = test_config();
  config.network_client_config.read_timeout = 30s;
  ParcelReader reader = start(chunks, std::nullopt, server, config);
  ASSERT_TRUE(reports_->wait_for([&] { return reports_->network.size() >= chunks.chunks() / 3; }, 60s));
  const auto stop_started = std::chrono::steady_clock::now();
  stop_and_join(reader);
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, 5s);  // not held by the stalled transfer

  // Whatever was written is whole and right; the stalled parcel never came.
  tessaron_testing::write_tree(plan, dir_ / "expected", 2);
  std::lock_guard lock(writer_->state->mu);
  EXPECT_LT(writer_->state->chunks, chunks.chunks());
  EXPECT_FALSE(writer_->state->parcels.empty());
  for (const auto& parcel : writer_->state->parcels) {
    EXPECT_FALSE(parcel.path == *stalled.path && parcel.offset <= stalled.info.offset &&
                 stalled.info.offset < parcel.offset + parcel.size);
    EXPECT_EQ(read_range(dir_ / "target" / parcel.path, parcel.offset, parcel.size),
              read_range(dir_ / "expected" / parcel.path, parcel.offset, parcel.size))
        << parcel.path << " at " << parcel.offset;
  }
}

}  // namespace
}  // namespace tessaron_parcel::reader

namespace tessaron_parcel::reader {
namespace {

// A stop ends the transfers in flight before `join` returns: once a paused
// transfer reports itself stopped, none of its connections may still be
// receiving (they ran to the end of their answers on the download worker,
// which nobody waited for). What they had received stays in the engine's
// store, and the next reader asks only for the rest: no byte of a chunk
// crosses the line twice.
TEST_F(ParcelReaderTest, AStopLetsGoOfEveryConnectionBeforeJoinAndTheNextReaderFetchesOnlyTheRest) {
  const tessaron_testing::TreePlan plan = tessaron_testing::plan_tree(5, 1 << 20);
  const auto build = publish(plan, "build", 1);
  const BuildChunks chunks = testing::chunks_of(build);
  BlockServer server(dir_ / "out" / "content");
  std::map<std::string, std::uint64_t> frame_sizes;
  for (const ChunkRequest& chunk : chunks.requests) {
    frame_sizes[tessaron_hash::hash_text(chunk.info.hash)] = chunk.info.compressed_size;
    // The first answer of every chunk: half its body, then nothing.
    server.fault(tessaron_hash::hash_text(chunk.info.hash), "halfstall", 1);
  }
  config::Config config = test_config();
  config.network_client_config.read_timeout = 30s;
  config.network_client_config.initial_host_connections = 4;
  config.network_client_config.min_host_connections = 4;
  config.network_client_config.max_host_connections = 4;
  config.network_client_config.partial_bodies =
      std::make_shared<tessaron_curl_client::downloader::partial_body_store::PartialBodyStore>();

  const std::size_t sockets_before = tessaron_testing::socket_descriptors().all.size();
  {
    ParcelReader reader = start(chunks, std::nullopt, server, config);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (server.sent().held < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server.sent().held, 4);
    stop_and_join(reader);
    EXPECT_EQ(tessaron_testing::socket_descriptors().all.size(), sockets_before);
  }
  EXPECT_EQ(config.network_client_config.partial_bodies->entries(), 4u);

  server.clear_faults();
  ParcelReader resumed = start(chunks, std::nullopt, server, config);
  ASSERT_TRUE(wait_for_written(chunks.chunks()));
  stop_and_join(resumed);
  const auto sent = server.sent().bytes;
  EXPECT_EQ(sent.size(), frame_sizes.size());
  for (const auto& [hash, size] : frame_sizes) {
    const auto found = sent.find(hash);
    // A chunk at several places too: its later places wait for its first
    // download, and the request cache answers them.
    EXPECT_EQ(found != sent.end() ? found->second : 0, size) << hash;
  }
  tessaron_testing::write_tree(plan, dir_ / "expected", 2);
  for (const auto& [path, size] : chunks.file_sizes) {
    EXPECT_EQ(read_range(dir_ / "target" / path, 0, size), read_range(dir_ / "expected" / path, 0, size)) << path;
  }
}

}  // namespace
}  // namespace tessaron_parcel::reader
