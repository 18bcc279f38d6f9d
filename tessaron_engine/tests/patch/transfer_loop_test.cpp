/*
 * Drives run_transfer with fake threads and a probe in place of the app's receiver, then compares
 * the calls made, the transitions sent, the log and the error returned. The fake reader plays a
 * scripted set of reports from inside start_reader, on the calling thread, so they are already
 * queued when the loop begins to wait and the tests need no real threads or sleeps. Tests cover
 * normal completion, throttling, pausing by watermark and by interrupt, and failures at start,
 * during the transfer and at shutdown.
 */
#include "tessaron/patch/transfer_loop.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"

namespace tessaron::patch::patcher {
namespace {

using progress_reporter::ProgressReporter;
using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_parcel::types::ChunkReadSummary;
using tessaron_parcel::types::ParcelWriteSummary;
using test_support::AppSenderProbe;
using Calls = std::vector<std::string>;

constexpr std::uint64_t KiB = 1024;

// An error that does not hold a TessaronError counts as UnknownError. The errors built by
// failure() below take that path, which is how the tests tell them from ThreadPanic or
// Interrupted.
Kind failure_kind(const Error& e) {
  const auto* kind = e.as<TessaronError>();
  return kind ? kind->kind() : Kind::UnknownError;
}

Error failure(std::string text) { return Error(tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::Other, text)); }

// A reader and writer that do nothing by themselves: `on_reader_start` plays
// the reports of a transfer through the two reporters, and every call is
// recorded. Any call can be made to fail.
class FakeThreads final : public TransferThreads {
 public:
  // Calls in the order made, including those that then throw.
  Calls calls;
  // Empty until the matching start call succeeds. Scripts may use both reporters because
  // run_transfer starts the writer before the reader.
  std::optional<ProgressReporter> writer;
  std::optional<ProgressReporter> reader;
  std::vector<plan::PatchChunk> requests;
  std::function<void(FakeThreads&)> on_reader_start;
  // Runs inside `join_writer`: what the writer reports while it stops.
  std::function<void(FakeThreads&)> on_join_writer;
  // Calls (by name) that throw.
  std::vector<std::string> failing;

  void start_writer(ProgressReporter reporter) override {
    // Recorded first, so a start made to fail throws before the reporter is stored.
    record("start_writer");
    writer.emplace(std::move(reporter));
  }
  void start_reader(std::vector<plan::PatchChunk> r, ProgressReporter reporter) override {
    record("start_reader");
    requests = std::move(r);
    reader.emplace(std::move(reporter));
    // Runs last, once the requests and the reader's reporter are in place, since the script may
    // use either.
    if (on_reader_start) on_reader_start(*this);
  }
  void pause_reader() override { record("pause_reader"); }
  void resume_reader() override { record("resume_reader"); }
  void stop_reader() override { record("stop_reader"); }
  void stop_writer() override { record("stop_writer"); }
  void join_writer() override {
    record("join_writer");
    if (on_join_writer) on_join_writer(*this);
  }
  void join_reader() override { record("join_reader"); }

  // Reports one parcel as written, with sizes in bytes. Call it only after start_writer has stored
  // the reporter. The chunk count matters as well as the sizes: a plan is complete once its
  // planned chunks have been reported.
  void written(std::uint64_t uncompressed, std::uint64_t compressed, std::uint64_t chunks) {
    writer->handle_parcel_written_to_disk(ParcelWriteSummary{nullptr, uncompressed, compressed, chunks});
  }

 private:
  // The call is logged before the failure check, so a failing call still shows up in `calls`. A
  // name in `failing` makes every call of that name throw, not just the first.
  void record(const std::string& call) {
    calls.push_back(call);
    for (const auto& f : failing) {
      if (f == call) throw failure(call + " failed");
    }
  }
};

// Both threads are told to stop before either is joined, and the writer is joined before the
// reader. Tests compare whole vectors, so an extra, missing or reordered call fails them.
const Calls kFullShutdown = {"stop_reader", "stop_writer", "join_writer", "join_reader"};

Calls started_then(const Calls& rest) {
  Calls calls = {"start_writer", "start_reader"};
  calls.insert(calls.end(), rest.begin(), rest.end());
  return calls;
}

// A plan of `chunks` planned chunks of `size` KiB each (compressed half).
plan::Plan plan_of(std::uint64_t chunks, std::uint64_t size = 4) {
  plan::Plan plan;
  for (std::uint64_t i = 0; i < chunks; ++i) {
    plan.stats.add_planned_chunk(size * KiB, size * KiB / 2);
    // Numbers start at 1 and the chunks lie back to back. With size 4 the second chunk is {2,
    // nullptr, 4096, 4096, 2048}. The same sizes go into the stats above, so the totals and the
    // requests agree.
    plan.read_requests.push_back(plan::PatchChunk{i + 1, nullptr, i * size * KiB, size * KiB, size * KiB / 2});
  }
  return plan;
}

// The part of a transition that the tests compare. Counters are in KiB, while the reports are in
// bytes: 28 * KiB written shows as 28. `progress` and `total` count compressed sizes.
struct Shown {
  Stage stage;
  bool paused;
  std::uint64_t disk, network, reader, progress, total;
  friend bool operator==(const Shown&, const Shown&) = default;
};

// Lets a failed comparison print readable values, with the counters in declaration order.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
  return os << debug_string(s.stage) << (s.paused ? " paused" : "") << " {" << s.disk << ", " << s.network << ", "
            << s.reader << ", " << s.progress << ", " << s.total << "}";
}

class TransferLoopTest : public ::testing::Test {
 protected:
  // The log capture is one shared instance, so messages from an earlier test would otherwise be
  // counted here.
  void SetUp() override { LogCapture::instance().clear(); }

  // Uses the fixture's threads and interrupt. Tests that loop over cases call run_transfer
  // directly with fresh fakes, so that recorded calls don't carry over.
  void run(plan::Plan plan, Stage stage = Stage::Patching) {
    run_transfer(threads_, probe_.sender, std::move(plan), std::nullopt, stage, interrupt_);
  }

  // Returns everything sent through the probe since the fixture was built, oldest first.
  std::vector<Shown> shown() {
    std::vector<Shown> out;
    for (const auto& t : probe_.transitions()) {
      out.push_back({t.stage, t.paused, t.disk_progress, t.network_progress, t.reader_progress, t.progress, t.total});
    }
    return out;
  }

  static std::vector<std::string> log(Level level) {
    return LogCapture::instance().messages(level, "tessaron::patch::patcher");
  }

  FakeThreads threads_;
  AppSenderProbe probe_;
  interrupt::Interrupt interrupt_;
};

TEST_F(TransferLoopTest, PlanWithoutChunksStartsStopsAndSucceeds) {
  run(plan::Plan{});

  EXPECT_EQ(threads_.calls, started_then(kFullShutdown));
  const Shown none{Stage::Patching, false, 0, 0, 0, 0, 0};
  // Even with nothing to transfer, one transition goes out at the start and one at the end. These
  // two are sent regardless of the throttle, and later tests count on them.
  EXPECT_EQ(shown(), (std::vector<Shown>{none, none}));
  EXPECT_EQ(log(Level::Debug), (std::vector<std::string>{"[download] starting. stage=Patching",
                                                         "[download] finished in 0 seconds."}));
  EXPECT_EQ(log(Level::Info), (std::vector<std::string>{"[patcher] shutting down threads."}));
}

TEST_F(TransferLoopTest, ResumedPlanWhoseChunksAreAllWrittenNeverWaits) {
  plan::Plan plan;
  // Skipped chunks count as done from the start: two of 4 KiB compressed give 8 for reader,
  // progress and total. Disk and network stay 0 because this run moved nothing.
  plan.stats.add_skipped_chunk(8 * KiB, 4 * KiB);
  plan.stats.add_skipped_chunk(8 * KiB, 4 * KiB);
  run(std::move(plan), Stage::Repairing);

  EXPECT_EQ(threads_.calls, started_then(kFullShutdown));
  EXPECT_TRUE(threads_.requests.empty());
  const Shown done{Stage::Repairing, false, 0, 0, 8, 8, 8};
  EXPECT_EQ(shown(), (std::vector<Shown>{done, done}));
}

TEST_F(TransferLoopTest, EveryReportCountsInItsCounters) {
  // Three chunks of 4, 8 and 16 KiB; the first from the request cache, the
  // third from an installed file; one parcel writes them all.
  plan::Plan plan;
  plan.stats.add_planned_chunk(4 * KiB, 2 * KiB);
  plan.stats.add_planned_chunk(8 * KiB, 4 * KiB);
  plan.stats.add_planned_chunk(16 * KiB, 8 * KiB);
  threads_.on_reader_start = [](FakeThreads& t) {
    // The flag marks a chunk served from the cache. Its 2 KiB is part of what the reader fetched
    // but is taken off the network counter.
    t.reader->handle_chunk_read_from_network(true, ChunkReadSummary{4 * KiB, 2 * KiB});
    t.reader->handle_chunk_read_from_network(false, ChunkReadSummary{8 * KiB, 4 * KiB});
    t.reader->handle_chunk_read_from_disk(ChunkReadSummary{16 * KiB, 8 * KiB});
    t.written(28 * KiB, 14 * KiB, 3);
  };
  run(std::move(plan));

  const auto transitions = shown();
  // Asserted because the next lines index both entries.
  ASSERT_EQ(transitions.size(), 2u);  // the clock stood still: no throttled one went out
  EXPECT_EQ(transitions[0], (Shown{Stage::Patching, false, 0, 0, 0, 0, 14}));
  // disk: written uncompressed; network: fetched less cached (compressed);
  // reader: disk uncompressed + network compressed; progress: written
  // compressed.
  EXPECT_EQ(transitions[1], (Shown{Stage::Patching, false, 28, 6 - 2, 16 + 6, 14, 14}));
  EXPECT_EQ(threads_.calls, started_then(kFullShutdown));
}

TEST_F(TransferLoopTest, WatermarksPauseAndResumeTheReaderWithoutForcingTransitions) {
  threads_.on_reader_start = [](FakeThreads& t) {
    t.writer->handle_parcel_writer_buffer_high_watermark_hit();
    t.writer->handle_parcel_writer_buffer_low_watermark_hit();
    t.written(4 * KiB, 2 * KiB, 1);
  };
  run(plan_of(1));

  EXPECT_EQ(threads_.calls, started_then({"pause_reader", "resume_reader", "stop_reader", "stop_writer",
                                          "join_writer", "join_reader"}));
  // Just the first and last transitions: pausing and resuming the reader sends none of its own.
  EXPECT_EQ(shown().size(), 2u);
}

TEST_F(TransferLoopTest, ThrottledTransitionsGoOutAtMostEvery250Milliseconds) {
  // Every reading of the sender's clock moves it 100 ms: a turn's throttled
  // transition goes out on every third turn.
  probe_.tick_on_every_reading(std::chrono::milliseconds(100));
  threads_.on_reader_start = [](FakeThreads& t) {
    for (int i = 0; i < 10; ++i) t.written(4 * KiB, 2 * KiB, 1);
  };
  run(plan_of(10));

  const auto transitions = shown();
  // Two unthrottled transitions, at start and end, plus throttled ones after turns 3, 6 and 9,
  // when 300 ms have passed and the 250 ms limit is exceeded.
  ASSERT_EQ(transitions.size(), 2u + 3u);
  std::vector<std::uint64_t> progress;
  for (const auto& t : transitions) progress.push_back(t.progress);
  // Each turn adds 2 KiB compressed, so three turns add 6. The closing 20 includes the tenth
  // parcel, which no throttled transition had shown.
  EXPECT_EQ(progress, (std::vector<std::uint64_t>{0, 6, 12, 18, 20}));
}

TEST_F(TransferLoopTest, FatalErrorOfAThreadStopsBothAndIsReturned) {
  threads_.on_reader_start = [](FakeThreads& t) {
    // Writes one of the two planned chunks, so the transfer is still incomplete when the fatal
    // error is taken from the queue.
    t.written(4 * KiB, 2 * KiB, 1);
    t.reader->get_failure_reporter()->report_fatal_error(
        Error(TessaronError::ThreadPanic("index out of range", "parcel-downloader")));
  };
  const Error e = failure_of([&] { run(plan_of(2)); });

  EXPECT_EQ(failure_kind(e), Kind::ThreadPanic);
  EXPECT_NE(e.display().find("parcel-downloader"), std::string::npos) << e.display();
  EXPECT_EQ(threads_.calls, started_then(kFullShutdown));
  const auto debug = log(Level::Debug);
  // The start message and the error. The "finished" message is absent because the transfer did not
  // complete.
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_EQ(debug[1].rfind("Fatal error. error=", 0), 0u) << debug[1];
}

TEST_F(TransferLoopTest, InterruptSendsPausingStopsTheThreadsThenPausedAndInterrupted) {
  threads_.on_reader_start = [&](FakeThreads& t) {
    t.written(8 * KiB, 4 * KiB, 2);
    // Raised from inside start_reader, so the interrupt is already set when the loop makes its
    // first check.
    interrupt_.interrupt();
  };
  const Error e = failure_of([&] { run(plan_of(3), Stage::Repairing); });

  EXPECT_EQ(failure_kind(e), Kind::Interrupted);
  EXPECT_EQ(threads_.calls, started_then(kFullShutdown));
  // The interrupt is seen before the first wait: the written parcel is still
  // queued, so no counter has moved.
  EXPECT_EQ(shown(), (std::vector<Shown>{{Stage::Repairing, false, 0, 0, 0, 0, 6},
                                         {Stage::Pausing, false, 0, 0, 0, 0, 6},
                                         {Stage::Repairing, true, 0, 0, 0, 0, 6}}));
}

TEST_F(TransferLoopTest, AFailureOfTheWriterWhileItStopsFailsACompletedTransferButNotAPause) {
  // Every parcel was reported written; the flush of the last files, as the
  // writer stops, fails.
  const Error flush_failed = failure("fdatasync failed: Input/output error");
  struct Case {
    const char* name;
    bool interrupted;
    Kind kind;
  };
  const Case cases[] = {
      {"completed", false, Kind::UnknownError},
      {"interrupted", true, Kind::Interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::instance().clear();
    FakeThreads threads;
    // A fresh interrupt for each case; one shared between them would carry a raised interrupt into
    // later rows.
    interrupt::Interrupt interrupt;
    threads.on_reader_start = [&](FakeThreads& t) {
      t.written(4 * KiB, 2 * KiB, 1);
      if (c.interrupted) interrupt.interrupt();
    };
    // Reported during join_writer, after the loop has ended, so it is only noticed if the queue is
    // looked at again once the threads are joined.
    threads.on_join_writer = [&](FakeThreads& t) { t.writer->get_failure_reporter()->report_fatal_error(flush_failed); };
    const Error e = failure_of(
        [&] { run_transfer(threads, probe_.sender, plan_of(1), std::nullopt, Stage::Repairing, interrupt); });
    // A completed transfer must return the late failure, since its data may not be on disk. An
    // interrupted one keeps Interrupted as its result.
    EXPECT_EQ(failure_kind(e), c.kind);
    if (!c.interrupted) {
      EXPECT_EQ(e.display(), flush_failed.display());
    }
    EXPECT_EQ(threads.calls, started_then(kFullShutdown));
    const auto warnings = log(Level::Warn);
    // When interrupted, the late failure is logged as a warning instead of returned. Otherwise it
    // reaches the caller and is not logged at this level.
    EXPECT_EQ(warnings.size(), c.interrupted ? 1u : 0u);
  }
}

TEST_F(TransferLoopTest, FailedStartsStopAndJoinWhatWasStarted) {
  struct Case {
    const char* failing;
    Calls calls;
  };
  // A thread whose start threw is neither stopped nor joined. The failed call itself is still
  // listed, because the fake records before it throws.
  const Case cases[] = {
      {"start_writer", {"start_writer"}},
      // The writer is stopped and joined: no thread outlives the transfer.
      {"start_reader", {"start_writer", "start_reader", "stop_writer", "join_writer"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    FakeThreads threads;
    threads.failing = {c.failing};
    const Error e = failure_of(
        [&] { run_transfer(threads, probe_.sender, plan_of(1), std::nullopt, Stage::Patching, interrupt_); });
    EXPECT_EQ(e.display(), std::string(c.failing) + " failed");
    EXPECT_EQ(threads.calls, c.calls);
    // The first transition waits until both threads have started, so a failed start sends none.
    EXPECT_TRUE(probe_.transitions().empty());
  }
}

TEST_F(TransferLoopTest, PauseRequestToAnEndedReaderEndsWithTheReadersOwnFailure) {
  threads_.failing = {"pause_reader"};
  threads_.on_reader_start = [](FakeThreads& t) {
    // Order matters: the watermark is queued first, so pause_reader throws while the reader's own
    // failure is still waiting in the queue behind it.
    t.writer->handle_parcel_writer_buffer_high_watermark_hit();
    t.reader->get_failure_reporter()->report_fatal_error(failure("content server gone"));
  };
  Error e = failure_of([&] { run(plan_of(1)); });
  // The queued failure wins over "pause_reader failed", as it tells why the reader ended.
  EXPECT_EQ(e.display(), "content server gone");
  EXPECT_EQ(threads_.calls, started_then({"pause_reader", "stop_reader", "stop_writer", "join_writer",
                                          "join_reader"}));

  // Without a reported failure, the request's own.
  FakeThreads threads;
  threads.failing = {"resume_reader"};
  // Nothing else is reported here, so the queue holds no better explanation and the error of the
  // failed request is returned.
  threads.on_reader_start = [](FakeThreads& t) { t.writer->handle_parcel_writer_buffer_low_watermark_hit(); };
  e = failure_of(
      [&] { run_transfer(threads, probe_.sender, plan_of(1), std::nullopt, Stage::Patching, interrupt_); });
  EXPECT_EQ(e.display(), "resume_reader failed");
  EXPECT_EQ(threads.calls, started_then({"resume_reader", "stop_reader", "stop_writer", "join_writer",
                                         "join_reader"}));
}

TEST_F(TransferLoopTest, ShutdownFailuresAreLoggedAndDropped) {
  // One stop and one join fail. The remaining shutdown calls must still be made, and run must
  // return normally, as any exception here would fail the test.
  threads_.failing = {"stop_reader", "join_writer"};
  run(plan::Plan{});

  EXPECT_EQ(threads_.calls, started_then(kFullShutdown));
  // Warnings come in shutdown order and name the thread concerned. They carry the error's debug
  // text, not its display text.
  EXPECT_EQ(log(Level::Warn),
            (std::vector<std::string>{
                "Failed to stop parcel-downloader thread, error: " + failure("stop_reader failed").debug(),
                "Failed to join on parcel-writer thread, error: " + failure("join_writer failed").debug()}));
}

TEST_F(TransferLoopTest, ManagerGoneStillStopsTheThreads) {
  // Closed before the run, so the very first transition already fails to send. By then both
  // threads are running, which is why a full shutdown is expected even though the exception passes
  // on to the caller.
  probe_.close();
  EXPECT_THROW(run(plan_of(1)), app_sender::SendFailed);
  EXPECT_EQ(threads_.calls, started_then(kFullShutdown));
}

}  // namespace
}  // namespace tessaron::patch::patcher
