// The disk chunk source against real installed files: ranking, verification
// and fallback, through the worker thread and its results channel.
#include "tessaron_parcel/reader/disk_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "reader/support/transfer_fixture.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron_hash/hash_text.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_parcel::reader::disk_client {
namespace {

using namespace std::chrono_literals;
using absolute_path::AbsolutePath;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr std::string_view kTarget = "tessaron_parcel::reader::disk_client";

using testing::MapIndex;

std::string text_of(const types::ByteBuffer& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Tests install files, list in `index_` where each chunk is said to lie, then start a client whose
// worker posts to `results_`. The index is built from `index_` when `index()` is called, so places
// must be added before that.
class DiskClientTest : public ::testing::Test {
 protected:
  // The log capture is one shared instance; lines left by an earlier test would break the exact
  // counts and lists below.
  void SetUp() override { LogCapture::instance().clear(); }

  void install(const std::string& name, const std::string& bytes) { tessaron_testing::write_file(dir_ / name, bytes); }
  void place(std::string_view chunk, const std::string& file, std::uint64_t offset) {
    // The hash is taken from the wanted text, not from the file, so a test can name a place that
    // is missing or holds other bytes. Places keep the order of these calls.
    index_.map[tessaron_hash::blake2b_128(chunk)].push_back({relative_path::make_shared_path(file), offset});
  }
  types::ChunkInfoWithParcelIdentifier chunk(std::string_view bytes, std::uint64_t id = 1) {
    return types::ChunkInfo{tessaron_hash::blake2b_128(bytes), 0, bytes.size(), bytes.size(), 0}.with_identifier(id);
  }
  std::optional<ChunkIndex> index() {
    return ChunkIndex::new_from_raw_chunk_index(AbsolutePath::with_path(dir_.path()), index_);
  }
  // The next result of the worker, within a bounded wait.
  reader_message::DiskResult next_result() {
    auto message = results_.second.recv_timeout(10s);
    EXPECT_TRUE(message.has_value()) << "no disk result";
    // A gtest ASSERT needs a void function, so a timeout is recorded as a failure and an empty
    // result is returned.
    if (!message) return {};
    return std::get<reader_message::DiskResult>(std::move(*message));
  }
  std::unique_ptr<DiskClient> start(std::optional<ChunkIndex> with_index) {
    return std::make_unique<DiskClient>(DiskClientConfig{}, std::move(with_index),
                                        std::make_unique<reader_message::ReaderMessageSender>(results_.first),
                                        results_.first);
  }
  std::vector<std::string> debug_lines() const { return LogCapture::instance().messages(Level::Debug, kTarget); }

  tessaron_testing::TempDir dir_;
  MapIndex index_;
  // The fixture keeps a sender of its own, so the channel stays connected after the worker has
  // ended and reads as Empty when nothing was posted.
  std::pair<reader_message::ReaderSender, reader_message::ReaderReceiver> results_ =
      thread_utils::channel<ReaderMessage>();
};

TEST_F(DiskClientTest, WithoutAnIndexEveryChunkGoesToTheNetwork) {
  auto disk = start(std::nullopt);
  const auto back = disk->enqueue_batch({chunk("abc"), chunk("def")});
  EXPECT_EQ(back.size(), 2u);
  disk->stop();
  disk.reset();  // waits for the worker
  EXPECT_EQ(results_.second.try_recv().error(), thread_utils::RecvError::Empty);
}

TEST_F(DiskClientTest, KnownChunksAreReadAndVerifiedAndUnknownOnesComeBack) {
  // HELLO fills bytes 2 to 6 and WORLD bytes 9 to 13; the filler around them makes a read at a
  // wrong offset fail the hash check.
  install("game", "xxHELLOyyWORLD");
  place("HELLO", "game", 2);
  place("WORLD", "game", 9);
  auto disk = start(index());
  // Chunks missing from the index come straight back from the call, while the known ones arrive
  // later through the channel in batch order.
  const auto back = disk->enqueue_batch({chunk("HELLO", 1), chunk("other", 1), chunk("WORLD", 2)});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].get_chunk_hash(), tessaron_hash::blake2b_128("other"));
  reader_message::DiskResult first = next_result();
  EXPECT_EQ(first.chunk, chunk("HELLO", 1));
  ASSERT_TRUE(first.bytes.has_value());
  EXPECT_EQ(text_of(*first.bytes), "HELLO");
  reader_message::DiskResult second = next_result();
  EXPECT_EQ(second.chunk.id, 2u);
  EXPECT_EQ(text_of(*second.bytes), "WORLD");
  // A batch of only unknown chunks reaches no worker.
  EXPECT_EQ(disk->enqueue_batch({chunk("nothing")}).size(), 1u);
  disk->stop();
  disk.reset();
  // The worker has been waited for, so an empty channel here is final: neither unknown chunk
  // produced a message.
  EXPECT_FALSE(results_.second.try_recv().has_value());
  EXPECT_THAT(debug_lines(), ::testing::Contains("[parcel-disk-client] has stopped."));
}

TEST_F(DiskClientTest, BadPlacesAreLoggedAndSkippedUntilOneVerifies) {
  const std::string wanted = "CHUNK";
  install("changed", "CHUNX");   // the installed file was changed since
  install("short", "CHU");       // too short for the chunk
  install("good", "..CHUNK");
  // No file is open yet, so the places are tried in the order listed. The good one stands last,
  // which makes each of the other three fail first.
  place(wanted, "missing", 0);
  place(wanted, "changed", 0);
  place(wanted, "short", 0);
  place(wanted, "good", 2);
  const std::string hash = tessaron_hash::hash_text(tessaron_hash::blake2b_128(wanted));
  const auto path_debug = [&](const std::string& name) { return AbsolutePath::with_path(dir_ / name).debug(); };

  auto disk = start(index());
  disk->enqueue_batch({chunk(wanted)});
  const reader_message::DiskResult result = next_result();
  ASSERT_TRUE(result.bytes.has_value());
  EXPECT_EQ(text_of(*result.bytes), wanted);
  // The failures come before the good read, so their lines are already captured once its result
  // has arrived.
  const std::vector<std::string> lines = debug_lines();
  // One line for each bad place and none for the good one; the client has not been stopped, so no
  // stop lines are mixed in.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], HasSubstr("[parcel-disk-client] Failed to read chunk " + hash + " from location " +
                                  path_debug("missing") + " - error="));
  EXPECT_THAT(lines[0], HasSubstr("[tessaron_parcel::reader::file_cache:108] " + (dir_ / "missing").string() +
                                  ": No such file or directory (os error 2)"));
  EXPECT_EQ(lines[1], "[parcel-disk-client] Failed to read chunk " + hash + " from location " +
                          path_debug("changed") + " - error=chunk hash mismatch, got " +
                          tessaron_hash::hash_text(tessaron_hash::blake2b_128("CHUNX")));
  // Five bytes are wanted and the file has three, so the read itself fails and no hash is
  // compared.
  EXPECT_THAT(lines[2], HasSubstr("from location " + path_debug("short") + " - error="));
  EXPECT_THAT(lines[2], HasSubstr("UnexpectedEof"));
}

TEST_F(DiskClientTest, AChunkNoPlaceCanServeIsReportedWithoutBytes) {
  install("changed", "CHUNX");
  place("CHUNK", "changed", 0);
  auto disk = start(index());
  disk->enqueue_batch({chunk("CHUNK")});
  // A result still arrives when every place has failed; its missing bytes are what tells the
  // receiver that the disk could not serve the chunk.
  EXPECT_FALSE(next_result().bytes.has_value());
}

TEST_F(DiskClientTest, AnOpenFileAtTheChunkIsReadBeforeOtherPlaces) {
  // "A" continues at offset 1 of "open", where the last read ended; the
  // place listed first, in "changed", would fail the check if it were tried.
  install("open", "XA");
  install("changed", "B");
  place("X", "open", 0);
  place("A", "changed", 0);
  place("A", "open", 1);
  auto disk = start(index());
  // X must come first in the batch: reading its single byte leaves "open" at position 1, exactly
  // where A is listed.
  disk->enqueue_batch({chunk("X"), chunk("A")});
  EXPECT_EQ(text_of(*next_result().bytes), "X");
  EXPECT_EQ(text_of(*next_result().bytes), "A");
  // Trying "changed" would have logged a hash mismatch, so an empty log shows that its place was
  // passed over.
  EXPECT_THAT(debug_lines(), ElementsAre());
}

TEST_F(DiskClientTest, BatchesQueuedBeforeStopAreReadFirst) {
  install("game", "ONETWO");
  place("ONE", "game", 0);
  place("TWO", "game", 3);
  auto disk = start(index());
  disk->enqueue_batch({chunk("ONE")});
  disk->enqueue_batch({chunk("TWO")});
  // Stop is asked for without waiting for either result, so batches may still be queued; the
  // worker has to finish them before it ends.
  disk->stop();
  disk.reset();
  // Results sent before the worker ended stay in the channel and can be read afterwards, in the
  // order of the batches.
  EXPECT_EQ(text_of(*next_result().bytes), "ONE");
  EXPECT_EQ(text_of(*next_result().bytes), "TWO");
  EXPECT_THAT(debug_lines(), ElementsAre("[parcel-disk-client] sending stop request to worker thread",
                                         "[parcel-disk-client] has stopped."));
}

}  // namespace
}  // namespace tessaron_parcel::reader::disk_client
