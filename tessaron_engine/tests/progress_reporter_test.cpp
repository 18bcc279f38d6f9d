/*
 * Checks that what is reported through a ProgressReporter comes out of the patch event channel it
 * was built on. Each test opens a channel, hands the sender to a reporter and looks at the
 * receiving end. Reports made on the test's own thread are drained without waiting, while failures
 * of monitored threads are awaited with a timeout. One test destroys the receiver first, to tell
 * the reports that throw from the one that doesn't.
 */
#include "tessaron/progress_reporter.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/spawn_monitor.hpp"
#include "tessaron_error/testing/crash_recorder.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_parcel/relative_path.hpp"

namespace tessaron::progress_reporter {
namespace {

using patch::PatchEvent;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_parcel::types::ChunkReadSummary;
using tessaron_parcel::types::ParcelWriteSummary;

// Stops at the first empty poll instead of waiting, so the sends must already have happened; here
// they run on the same thread beforehand.
std::vector<std::string> drain(patch::PatchEventReceiver& rx) {
  std::vector<std::string> out;
  while (auto event = rx.try_recv()) out.push_back(patch::debug_string(*event));
  return out;
}

TEST(ProgressReporterTest, EveryReportBecomesOnePatchEventInOrder) {
  auto [tx, rx] = patch::patch_event_channel();
  ProgressReporter reporter(tx);
  ProgressReporter copy = reporter;  // the writer's copy shares the channel

  reporter.handle_chunk_read_from_network(true, ChunkReadSummary{100, 40});
  reporter.handle_chunk_read_from_network(false, ChunkReadSummary{5, 5});
  reporter.handle_chunk_read_from_disk(ChunkReadSummary{7, 3});
  copy.handle_parcel_written_to_disk(
      ParcelWriteSummary{tessaron_parcel::relative_path::make_shared_path("a/b.bin"), 300, 120, 3});
  copy.handle_parcel_writer_buffer_high_watermark_hit();
  copy.handle_parcel_writer_buffer_low_watermark_hit();
  reporter.get_failure_reporter()->report_fatal_error(Error(TessaronError::UnknownParcelId(9)));

  // Listed in call order across the reporter, its copy and the failure reporter, which holds only
  // if they feed one queue. The distinct sizes pin the field order: {100, 40} is uncompressed 100,
  // compressed 40.
  const std::vector<std::string> expected = {
      "ReaderEvent(ChunkReadFromNetwork { cache_hit: true, chunk_read_summary: ChunkReadSummary { "
      "uncompressed_size: 100, compressed_size: 40 } })",
      "ReaderEvent(ChunkReadFromNetwork { cache_hit: false, chunk_read_summary: ChunkReadSummary { "
      "uncompressed_size: 5, compressed_size: 5 } })",
      "ReaderEvent(ChunkReadFromDisk(ChunkReadSummary { uncompressed_size: 7, compressed_size: 3 }))",
      "WriterEvent(ParcelWrittenToDisk(ParcelWriteSummary { relative_path: \"a/b.bin\", uncompressed_size: 300, "
      "compressed_size: 120, num_chunks: 3 }))",
      "WriterEvent(HighWatermarkHit)",
      "WriterEvent(LowWatermarkHit)",
      "FatalError(" + Error(TessaronError::UnknownParcelId(9)).debug() + ")",
  };
  EXPECT_EQ(drain(rx), expected);
}

TEST(ProgressReporterTest, ReportsFailOnceTheLoopHasGoneButAFatalErrorIsDroppedQuietly) {
  auto [tx, rx] = patch::patch_event_channel();
  ProgressReporter reporter(tx);
  // Taken while the receiver still exists. The block after it moves rx into a local that dies at
  // the brace, which closes the channel while the reporter lives on.
  auto failure_reporter = reporter.get_failure_reporter();
  { auto gone = std::move(rx); }

  const Error e = failure_of([&] { reporter.handle_parcel_written_to_disk(ParcelWriteSummary{}); });
  EXPECT_EQ(e.display(), "sending on a closed channel");
  EXPECT_EQ(e.as<TessaronError>(), nullptr);  // code 9001 if it ever reached the host
  EXPECT_EQ(failure_of([&] { reporter.handle_chunk_read_from_disk({}); }).display(), "sending on a closed channel");
  EXPECT_NO_THROW(failure_reporter->report_fatal_error(Error(TessaronError::UnknownError())));
}

TEST(ProgressReporterTest, AMonitoredThreadsFailureOrCrashArrivesAsAFatalError) {
  tessaron_error::testing::CrashRecorder crashes;
  auto [tx, rx] = patch::patch_event_channel();
  ProgressReporter reporter(tx);
  // Joining before the next thread starts fixes the order of the two events, which the checks by
  // index rely on.
  tessaron_error::spawn_monitor("parcel-downloader", reporter.get_failure_reporter(), [] {
    throw Error(TessaronError::UnknownParcelId(4));
  }).join();
  tessaron_error::spawn_monitor("parcel-writer-shard-manager", reporter.get_failure_reporter(), [] {
    throw std::runtime_error("boom");
  }).join();

  std::vector<Error> errors;
  // The reporter keeps the sending side open, so the channel won't close by itself: without the
  // break at two errors, the loop would sit out another five seconds.
  while (auto event = rx.recv_timeout(std::chrono::seconds(5))) {
    errors.push_back(std::get<patch::FatalError>(*event).error);
    if (errors.size() == 2) break;
  }
  ASSERT_EQ(errors.size(), 2u);
  // A thrown Error keeps its own text, whereas another exception is wrapped with the thread's name
  // and its what() string.
  EXPECT_EQ(errors[0].display(), "Unknown parcel id (4).");
  EXPECT_EQ(errors[1].display(), "Thread panic. name=parcel-writer-shard-manager inner=boom");
}

}  // namespace
}  // namespace tessaron::progress_reporter
