#include "tessaron/util/execute_unordered.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <numeric>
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

namespace tessaron::util {
namespace {

using tessaron_error::Error;
using tessaron_error::TessaronError;
using namespace std::chrono_literals;

// Every wait in these tests ends by itself: a broken implementation fails
// them instead of hanging them.
constexpr auto kLongTaskWait = 30s;

// The threads of this process right now.
std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++n;
    }
    closedir(dir);
  }
  return n;
}

// The thread count once a thread just joined has left the list: the same
// count read three times over a few milliseconds (at most a few seconds).
std::size_t settled_thread_count() {
  std::size_t count = thread_count();
  for (int same = 0, tries = 0; same < 3 && tries < 2000; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::size_t now = thread_count();
    same = now == count ? same + 1 : 0;
    count = now;
  }
  return count;
}

// A condition that test threads wait for with a bound.
class Signal {
 public:
  void add(int n = 1) {
    {
      std::lock_guard lock(mu_);
      count_ += n;
    }
    cv_.notify_all();
  }
  // True when the count reached `target` in time.
  bool wait_for(int target) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLongTaskWait, [&] { return count_ >= target; });
  }
  int count() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

std::deque<int> numbers(int n) {
  std::deque<int> items(static_cast<std::size_t>(n));
  std::iota(items.begin(), items.end(), 0);
  return items;
}

// Counts the crashes the process-wide hook hears of during a test.
class ExecuteUnorderedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessaron_error::set_backtrace_capture(false);
    // Some runtimes (the thread sanitizer's) start a helper thread with the
    // first thread a process creates: let that happen before counting.
    std::thread([] {}).join();
    threads_before_ = settled_thread_count();
  }
  void TearDown() override {
    // A joined thread may still be listed for a moment while the kernel ends
    // it: one that outlived the call stays listed past the wait.
    const auto deadline = std::chrono::steady_clock::now() + kLongTaskWait;
    while (thread_count() != threads_before_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(thread_count(), threads_before_) << "a worker outlived the call";
  }
  std::vector<std::string> crashes() const { return crashes_.messages(); }

 private:
  tessaron_error::testing::CrashRecorder crashes_;
  std::size_t threads_before_ = 0;
};

TEST_F(ExecuteUnorderedTest, CollectsEveryResult) {
  struct Case {
    int items;
    std::size_t threads;
  };
  const Case cases[] = {{0, 3}, {1, 1}, {100, 1}, {100, 4}, {3, 16}};  // 16 > 3: surplus workers end at once
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.items) + " items on " + std::to_string(c.threads) + " threads");
    std::vector<int> results = execute_unordered(numbers(c.items), c.threads, [](int i) { return i * 2; });
    std::sort(results.begin(), results.end());
    std::vector<int> expected;
    for (int i = 0; i < c.items; ++i) expected.push_back(i * 2);
    EXPECT_EQ(results, expected);
  }
}

TEST_F(ExecuteUnorderedTest, FunctionsReturningNothingYieldOneResultPerItem) {
  std::atomic<int> calls{0};
  const auto results = execute_unordered(numbers(10), 3, [&](int) { ++calls; });
  EXPECT_EQ(results.size(), 10u);
  EXPECT_EQ(calls, 10);
}

TEST_F(ExecuteUnorderedTest, MoveOnlyItemsAndResults) {
  std::deque<std::unique_ptr<int>> items;
  for (int i = 0; i < 5; ++i) items.push_back(std::make_unique<int>(i));
  auto results = execute_unordered(std::move(items), 2, [](std::unique_ptr<int> p) { return p; });
  int sum = 0;
  for (const auto& p : results) sum += *p;
  EXPECT_EQ(sum, 10);
}

TEST_F(ExecuteUnorderedTest, ZeroThreadsMeansOnePerProcessor) {
  // Each item waits until as many items run at once as there are processors,
  // which only happens with that many workers.
  const int processors = static_cast<int>(thread_utils::available_parallelism());
  Signal arrived;
  const auto results = execute_unordered(numbers(processors), 0, [&](int) {
    arrived.add();
    return arrived.wait_for(processors);
  });
  ASSERT_EQ(results.size(), static_cast<std::size_t>(processors));
  for (bool all_together : results) EXPECT_TRUE(all_together);
}

TEST_F(ExecuteUnorderedTest, ResultsComeInTheOrderItemsFinish) {
  // Two workers: item 0 is held until item 2 runs, and item 2 can only be
  // taken by the worker that already sent item 1's result. So 1 precedes 0.
  Signal item2_started;
  const auto results = execute_unordered(numbers(3), 2, [&](int i) {
    if (i == 0 && !item2_started.wait_for(1)) throw std::runtime_error("item 2 never ran");
    if (i == 2) item2_started.add();
    return i;
  });
  ASSERT_EQ(results.size(), 3u);
  const auto pos = [&](int v) { return std::find(results.begin(), results.end(), v) - results.begin(); };
  EXPECT_LT(pos(1), pos(0));
  EXPECT_LT(pos(1), pos(2));
}

// A work item that knows whether it was processed or released unprocessed.
struct Probe {
  std::atomic<int> processed{0};
  Signal released;
};
struct Item {
  int id;
  Probe* probe;
  bool live = true;  // false once handed to the function or moved from
  Item(int i, Probe* p) : id(i), probe(p) {}
  Item(Item&& other) noexcept : id(other.id), probe(other.probe), live(std::exchange(other.live, false)) {}
  Item& operator=(Item&&) = delete;
  ~Item() {
    if (live) probe->released.add();
  }
};

TEST_F(ExecuteUnorderedTest, FirstFailureStopsTheWork) {
  // One worker: item 0 fails. If the worker takes item 1 before the caller
  // empties the queue, item 1 is held until the other items were released,
  // so at most that one item is processed after the failure.
  constexpr int kRest = 50;
  Probe probe;
  std::deque<Item> items;
  for (int i = 0; i <= kRest; ++i) items.emplace_back(i, &probe);
  const Error failure(TessaronError::VerifierFailed("item 0"));
  try {
    execute_unordered(std::move(items), 1, [&](Item item) {
      item.live = false;
      if (item.id == 0) throw failure;
      if (item.id == 1 && !probe.released.wait_for(kRest - 1)) throw std::runtime_error("queue never emptied");
      ++probe.processed;
      return item.id;
    });
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(&e.failure(), &failure.failure());
  }
  const int processed = probe.processed;
  EXPECT_LE(processed, 1);
  EXPECT_EQ(processed + probe.released.count(), kRest) << "every item is either processed or released";
  EXPECT_TRUE(crashes().empty());
}

TEST_F(ExecuteUnorderedTest, ErrorFromManyWorkersReturnsOneOfThemAndJoinsAll) {
  std::atomic<int> running{0};
  std::atomic<int> peak_after_return{0};
  EXPECT_THROW(execute_unordered(numbers(200), 8,
                                 [&](int i) {
                                   ++running;
                                   if (i % 7 == 3) {
                                     --running;
                                     throw Error(TessaronError::VerifierFailed(std::to_string(i)));
                                   }
                                   --running;
                                   return i;
                                 }),
               Error);
  peak_after_return = running.load();
  EXPECT_EQ(peak_after_return, 0) << "an item was still running after the call returned";
}

TEST_F(ExecuteUnorderedTest, ACrashingItemFailsTheCall) {
  std::atomic<int> calls{0};
  try {
    execute_unordered(numbers(10), 3, [&](int i) {
      ++calls;
      if (i == 4) throw std::runtime_error("boom");
      return i;
    });
    FAIL() << "a crashed item was dropped and the call succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(tessaron_error::code(e), 2051);
    EXPECT_EQ(e.display(), "Thread panic. name=<unnamed> inner=boom");
  }
  EXPECT_EQ(crashes(), std::vector<std::string>{"boom"});
}

TEST_F(ExecuteUnorderedTest, ACrashTakingAnItemFailsTheCall) {
  // An item whose move throws crashes the worker outside the function.
  struct Bomb {
    bool armed;
    explicit Bomb(bool a) : armed(a) {}
    Bomb(Bomb&& other) : armed(other.armed) {
      if (armed) throw std::runtime_error("bad move");
    }
  };
  std::deque<Bomb> items;
  items.emplace_back(false);
  items.emplace_back(true);
  items.emplace_back(false);
  try {
    execute_unordered(std::move(items), 1, [](Bomb) { return 0; });
    FAIL() << "no failure";
  } catch (const Error& e) {
    EXPECT_EQ(e.display(), "Thread panic. name=<unnamed> inner=bad move");
  }
}

using tessaron_testing::kSanitized;

// Runs in a child process (a death test), so it reports by exit code.
void worker_start_failure_scenario() {
  const std::size_t before = thread_count();
  // Room for about two and a half more thread stacks.
  tessaron_testing::starve_thread_stacks(tessaron_testing::default_thread_stack_bytes() * 5 / 2);
  std::atomic<int> calls{0};
  tessaron_error::testing::exit_unless_thread_start_fails("all workers", [&] {
    execute_unordered(numbers(1000), 8, [&](int i) {
      ++calls;
      return i;
    });
  });
  if (thread_count() != before) {
    std::fprintf(stderr, "threads left behind: %zu, before %zu\n", thread_count(), before);
    _exit(1);
  }
  _exit(0);
}

TEST(ExecuteUnorderedStartTest, AWorkerThatCannotStartFailsTheCallAndLeavesNoThread) {
  if (kSanitized) GTEST_SKIP() << "sanitizers reserve address space up front";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(worker_start_failure_scenario(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaron::util
