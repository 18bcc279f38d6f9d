/*
 * Checks threads started by `spawn_monitor`, which runs a body on a named thread and passes its
 * failure to a reporter. A thrown `Error` is reported as it is, another exception becomes a
 * "Thread panic" error, and an exception from the reporter itself comes back from `join`.
 * `RecordingReporter` writes what it sees into a shared `Record` that outlives it, and the
 * fixture's `CrashRecorder` collects what the crash hook hears. Tests join the thread before they
 * read the record, which is what makes their unlocked reads valid.
 */
#include "tessaron_error/spawn_monitor.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/crash_recorder.hpp"
#include "tessaron_error/testing/thread_start_failure.hpp"
#include "tessaron_testing/address_space.hpp"

namespace tessaron_error {
namespace {

// What a reporter saw; read by the test after the thread was joined.
struct Record {
  std::mutex mu;
  std::vector<Error> reports;
  std::thread::id reported_on;
  bool released = false;
  std::thread::id released_on;
};

class RecordingReporter final : public SpawnMonitorErrorReporter {
 public:
  explicit RecordingReporter(std::shared_ptr<Record> record, bool crash_on_report = false)
      : record_(std::move(record)), crash_on_report_(crash_on_report) {}
  // The release is recorded from the destructor, so a test can tell that the reporter was
  // destroyed and on which thread.
  ~RecordingReporter() override {
    std::lock_guard lock(record_->mu);
    record_->released = true;
    record_->released_on = std::this_thread::get_id();
  }
  void report_fatal_error(Error error) override {
    {
      // The report is stored, and the lock dropped at the end of this scope, before the throw
      // below; a crashing reporter therefore still leaves its one report behind.
      std::lock_guard lock(record_->mu);
      record_->reports.push_back(std::move(error));
      record_->reported_on = std::this_thread::get_id();
    }
    if (crash_on_report_) throw std::runtime_error("reporter broke");
  }

 private:
  std::shared_ptr<Record> record_;
  bool crash_on_report_;
};

// Counts the crashes the process-wide hook hears of during a test.
class SpawnMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { set_backtrace_capture(false); }

  std::vector<std::string> crashes() const { return crashes_.messages(); }

  // GoogleTest builds a new fixture for each test, so the record and the crash list start out
  // empty.
  std::shared_ptr<Record> record_ = std::make_shared<Record>();

 private:
  testing::CrashRecorder crashes_;
};

std::unique_ptr<SpawnMonitorErrorReporter> reporter(const std::shared_ptr<Record>& record) {
  return std::make_unique<RecordingReporter>(record);
}

TEST_F(SpawnMonitorTest, SuccessReportsNothing) {
  bool ran = false;
  JoinHandle handle = spawn_monitor("worker", reporter(record_), [&] { ran = true; });
  // Taken before the join, because a joined `std::thread` no longer has an id.
  const std::thread::id id = handle.id();
  EXPECT_EQ(handle.join(), nullptr);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(record_->reports.empty());
  EXPECT_TRUE(record_->released);
  EXPECT_EQ(record_->released_on, id);  // released on the monitored thread
  EXPECT_TRUE(crashes().empty());
}

TEST_F(SpawnMonitorTest, ReturnedErrorIsReportedOnceAsItIs) {
  const Error failure(TessaronError::BuildNotFound("b1"));
  JoinHandle handle = spawn_monitor("worker", reporter(record_), [failure] { throw failure; });
  const std::thread::id id = handle.id();
  EXPECT_EQ(handle.join(), nullptr);  // the join carries no error
  ASSERT_EQ(record_->reports.size(), 1u);
  // The same failure object arrives, not one rebuilt from its text.
  EXPECT_EQ(&record_->reports[0].failure(), &failure.failure());
  EXPECT_EQ(record_->reported_on, id);
  EXPECT_TRUE(record_->released);
  EXPECT_TRUE(crashes().empty());
}

TEST_F(SpawnMonitorTest, CrashBecomesOneThreadPanic) {
  struct Case {
    const char* what;
    std::function<void()> body;
    std::string inner;
  };
  const std::vector<Case> cases = {
      {"panic", [] { panic("boom"); }, "boom"},
      {"std::exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"text", [] { throw std::string("boom"); }, "boom"},
      {"number", [] { throw 42; }, "<unknown_panic_value>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new record per case keeps the count of one report meaningful; the crash recorder is
    // shared, and joining each thread before the next one starts fixes the order of its messages.
    auto record = std::make_shared<Record>();
    JoinHandle handle = spawn_monitor("parcel-downloader", reporter(record), c.body);
    EXPECT_EQ(handle.join(), nullptr);
    ASSERT_EQ(record->reports.size(), 1u);
    const Error& report = record->reports[0];
    EXPECT_EQ(code(report), 2051);
    EXPECT_EQ(report.display(), "Thread panic. name=parcel-downloader inner=" + c.inner);
    EXPECT_TRUE(record->released);
  }
  // The crash hook heard of each crash once, before the report.
  EXPECT_EQ(crashes(), (std::vector<std::string>{"boom", "boom", "boom", "<none>"}));
}

TEST_F(SpawnMonitorTest, LongNamesAreCutForTheOsAndKeptWhole) {
  // This name has 22 bytes, while Linux allows 15 plus the terminating NUL. The OS gets the first
  // 15, and the report has to use the full name.
  const std::string name = "parcel-writer-shard-12";
  std::string os_name;
  JoinHandle handle = spawn_monitor(name, reporter(record_), [&] {
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    os_name = buf;
    panic("disk on fire");
  });
  handle.join();
  EXPECT_EQ(os_name, "parcel-writer-s");
  ASSERT_EQ(record_->reports.size(), 1u);
  EXPECT_EQ(record_->reports[0].display(), "Thread panic. name=parcel-writer-shard-12 inner=disk on fire");
}

TEST(OsThreadNameTest, FifteenBytesAtACharacterBoundary) {
  struct Case {
    std::string name;
    std::string os;
  };
  // The cut must not split a UTF-8 character. With 14 letters the three-byte euro sign fills bytes
  // 15 to 17, so a cut at 15 would keep one stray byte and the name falls back to 14. With 12
  // letters it ends at byte 15 and stays whole. An embedded NUL ends the name, as it would in a C
  // string.
  const std::vector<Case> cases = {
      {"", ""},
      {"parcel-writer-s", "parcel-writer-s"},   // exactly 15
      {"parcel-writer-sh", "parcel-writer-s"},  // 16
      {"parcel-disk-reader", "parcel-disk-rea"},
      {"aaaaaaaaaaaaaa\xe2\x82\xac", "aaaaaaaaaaaaaa"},  // a euro sign would straddle byte 15
      {"aaaaaaaaaaaaa\xe2\x82\xac", "aaaaaaaaaaaaa"},
      {"aaaaaaaaaaaa\xe2\x82\xac", "aaaaaaaaaaaa\xe2\x82\xac"},  // ends exactly at 15
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(os_thread_name(c.name), c.os);
  }
}

TEST_F(SpawnMonitorTest, CrashInsideTheReporterReachesTheJoinNotTheProcess) {
  JoinHandle handle =
      spawn_monitor("worker", std::make_unique<RecordingReporter>(record_, true), [] { panic("boom"); });
  // The body's panic was already delivered as a report; what the join returns is the second crash,
  // thrown by the reporter.
  const std::exception_ptr crash = handle.join();
  ASSERT_NE(crash, nullptr);
  EXPECT_EQ(panic_err_to_string(crash), "reporter broke");
  EXPECT_EQ(record_->reports.size(), 1u);
  EXPECT_TRUE(record_->released);
  EXPECT_EQ(crashes(), (std::vector<std::string>{"boom", "reporter broke"}));
}

TEST_F(SpawnMonitorTest, MoveOnlyBodiesAndTheirCapturesAreReleased) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  // Moving `token` leaves the capture as the sole owner, so `watch` expires exactly when the body
  // is destroyed. The `unique_ptr` around it makes the lambda move-only, which a `std::function`
  // could not hold.
  auto owned = std::make_unique<std::shared_ptr<int>>(std::move(token));
  JoinHandle handle = spawn_monitor("worker", reporter(record_), [owned = std::move(owned)] {
    // A throw here would show up as a report, which the check after the join would catch.
    if (**owned != 1) throw std::logic_error("wrong value");
  });
  handle.join();
  EXPECT_TRUE(record_->reports.empty());
  EXPECT_TRUE(watch.expired());
}

TEST_F(SpawnMonitorTest, DroppingTheHandleWaitsForTheThread) {
  std::latch go(1);
  std::atomic<bool> finished{false};
  {
    JoinHandle handle = spawn_monitor("worker", reporter(record_), [&] {
      go.wait();
      finished = true;
    });
    // The thread may still be running when the scope ends, so `finished` is sure to be true below
    // only if the handle's destructor waits.
    go.count_down();
  }
  EXPECT_TRUE(finished);
  EXPECT_TRUE(record_->released);

  // Move assignment waits for the thread the target held.
  std::latch go2(1);
  std::atomic<bool> finished2{false};
  JoinHandle first = spawn_monitor("first", reporter(record_), [&] {
    go2.wait();
    finished2 = true;
  });
  go2.count_down();
  // The second thread gets its own record, and `finished2` is checked before the explicit join, so
  // only the assignment can have waited for the first thread.
  first = spawn_monitor("second", reporter(std::make_shared<Record>()), [] {});
  EXPECT_TRUE(finished2);
  // Joins the second thread, which this handle now holds.
  first.join();
}

using tessaron_testing::kSanitized;
using tessaron_testing::starve_thread_stacks;

// Runs in a child process (a death test), so it reports by exit code.
void start_failure_scenario() {
  auto record = std::make_shared<Record>();
  bool ran = false;
  // With too little address space for a stack, creating the thread fails.
  starve_thread_stacks(1 << 20);  // less than one default stack
  testing::exit_unless_thread_start_fails("the thread", [&] {
    JoinHandle handle = spawn_monitor("worker", reporter(record), [&ran] { ran = true; });
  });
  // The body must not have run and nothing may be reported, yet the reporter has to be destroyed.
  // The record can be read without its lock because no thread was started.
  if (ran || !record->reports.empty() || !record->released) {
    std::fprintf(stderr, "ran=%d reports=%zu released=%d\n", ran, record->reports.size(), record->released);
    // `_exit` skips static destructors and exit handlers, so the code alone carries the result out
    // of the starved process.
    _exit(1);
  }
  _exit(0);
}

TEST(SpawnMonitorStartTest, FailureToStartIsThrownAndNothingReported) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space up front";
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, so threads of the parent cannot disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_failure_scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaron_error
