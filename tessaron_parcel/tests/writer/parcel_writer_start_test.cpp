// Threads that cannot start, and a manager thread that ends abnormally.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/crash_recorder.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_error/testing/thread_start_failure.hpp"
#include "tessaron_parcel/writer/parcel_writer.hpp"
#include "tessaron_testing/address_space.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "writer/writer_test_support.hpp"

namespace tessaron_parcel::writer {
namespace {

using tessaron_testing::kSanitized;
using tessaron_testing::starve_thread_stacks;

// Equal limits fix the number of shards at two.
Config two_shards() {
  Config config;
  config.min_shards = config.max_shards = 2;
  return config;
}

// Each scenario runs in a child process (a death test) and reports by exit
// code, saying why on stderr.
void manager_start_failure_scenario(const std::filesystem::path& dir) {
  auto state = std::make_shared<testing::ReporterState>();
  starve_thread_stacks(1 << 20);  // less than one default stack
  // The writer is built inside the callable, so the failed thread start leaves the constructor as
  // an exception there.
  tessaron_error::testing::exit_unless_thread_start_fails("the writer", [&] {
    ParcelWriter writer(two_shards(), std::make_unique<testing::RecordingReporter>(state),
                        absolute_path::AbsolutePath::with_path(dir), nullptr);
  });
  // The constructor's caller already has the failure; a report as well would deliver it twice.
  if (state->fatal_error()) {
    std::fprintf(stderr, "reported: %s\n", state->fatal_error()->display().c_str());
    _exit(1);
  }
  // Ends the child at once, without running destructors or exit handlers.
  _exit(0);
}

void shard_start_failure_scenario(const std::filesystem::path& dir) {
  auto state = std::make_shared<testing::ReporterState>();
  // Room for the manager's stack, not for a shard's as well.
  starve_thread_stacks(tessaron_testing::default_thread_stack_bytes() + (2 << 20));
  // Construction succeeds here, because the manager gets its stack. The shard's failure arises
  // later on the manager's thread and can only arrive through the reporter.
  ParcelWriter writer(two_shards(), std::make_unique<testing::RecordingReporter>(state),
                      absolute_path::AbsolutePath::with_path(dir), nullptr);
  const bool reported = state->wait_for([&] { return state->fatal.has_value(); });
  // Joined before the failure is examined, so the writer has ended by then.
  writer.join();
  if (!reported) {
    std::fprintf(stderr, "no failure reported\n");
    _exit(1);
  }
  const auto* io = state->fatal_error()->as<tessaron_error::IoFailure>();
  // EAGAIN is what thread creation gives when there is no room for a stack. Another kind of error,
  // or another code, means that the scenario failed for a different reason.
  if (io == nullptr || io->raw_os_error() != EAGAIN) {
    std::fprintf(stderr, "unexpected failure: %s\n", state->fatal_error()->display().c_str());
    _exit(1);
  }
  _exit(0);
}

TEST(ParcelWriterStartTest, AManagerThreadThatCannotStartFailsTheConstructionAndReportsNothing) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space up front";
  tessaron_testing::TempDir dir;
  // This style runs the test binary anew for the child instead of continuing from a fork, so
  // threads of the parent do not matter. The address space limit stays in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(manager_start_failure_scenario(dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(ParcelWriterStartTest, AShardThatCannotStartEndsTheWriterThroughTheFailureReporter) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space up front";
  tessaron_testing::TempDir dir;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(shard_start_failure_scenario(dir.path()), ::testing::ExitedWithCode(0), "");
}

TEST(ParcelWriterStartTest, JoinFailsWithAThreadPanicWhenTheFailureReporterCrashes) {
  tessaron_error::testing::CrashRecorder crashes;
  tessaron_testing::TempDir dir;
  auto state = std::make_shared<testing::ReporterState>();
  // Throws only for the fatal report, so other reports pass and the crash happens while a failure
  // is being handled.
  state->on_report = [](const std::string& what) {
    if (what == "fatal") throw std::runtime_error("reporter gone");
  };
  ParcelWriter writer(two_shards(), std::make_unique<testing::RecordingReporter>(state),
                      absolute_path::AbsolutePath::with_path(dir.path()), nullptr);
  // The file was not allocated, so the write fails and sets off the fatal report.
  writer.get_handle().write_parcel(testing::make_parcel(relative_path::make_shared_path("missing"), 0, "x"));
  const tessaron_error::Error e = tessaron_error::testing::failure_of([&] { writer.join(); });
  // The exception crosses from the manager's thread to the caller of join, which gets the thread's
  // name and the original message.
  EXPECT_EQ(e.display(), "Thread panic. name=parcel-writer-shard-manager inner=reporter gone");
  // Exactly one crash is recorded: the failing reporter does not bring down a second thread.
  EXPECT_EQ(crashes.messages(), std::vector<std::string>{"reporter gone"});
}

}  // namespace
}  // namespace tessaron_parcel::writer
