// The executor on a loop of Debian's libuv: drain order, destruction order,
// deferred tasks, shutdown, and producers racing a shutdown.
#include "native/uv/executor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::uv {
namespace {

// A loop owned by the test; closed after every handle is gone.
class LoopFixture : public ::testing::Test {
 protected:
  LoopFixture() : executor_((uv_loop_init(&loop_), std::make_unique<Executor>(&loop_))) {}
  ~LoopFixture() override {
    executor_.reset();
    uv_run(&loop_, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
  }
  void RunOnce() { uv_run(&loop_, UV_RUN_NOWAIT); }

  uv_loop_t loop_{};
  std::unique_ptr<Executor> executor_;
};

// Records its own run and destruction in a shared log.
struct Recorder {
  std::shared_ptr<std::vector<std::string>> log;
  std::string name;
  bool armed = true;
  Recorder(std::shared_ptr<std::vector<std::string>> l, std::string n) : log(std::move(l)), name(std::move(n)) {}
  Recorder(Recorder&& other) noexcept : log(other.log), name(other.name) { other.armed = false; }
  ~Recorder() {
    if (armed) log->push_back("destroy " + name);
  }
  void operator()() const { log->push_back("run " + name); }
};

TEST_F(LoopFixture, OneDrainRunsInQueueOrderThenDestroysInReverse) {
  auto log = std::make_shared<std::vector<std::string>>();
  for (const char* name : {"a", "b", "c"}) executor_->Execute(Recorder(log, name));
  EXPECT_EQ(executor_->GetCountPending(), 3u);
  RunOnce();
  EXPECT_EQ(*log, (std::vector<std::string>{"run a", "run b", "run c", "destroy c", "destroy b", "destroy a"}));
  EXPECT_EQ(executor_->GetCountPending(), 0u);
}

TEST_F(LoopFixture, ATaskQueuedByATaskRunsInALaterDrain) {
  std::vector<int> order;
  executor_->Execute([&] {
    order.push_back(1);
    executor_->Execute([&] { order.push_back(3); });
  });
  executor_->Execute([&] { order.push_back(2); });
  RunOnce();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(executor_->GetCountPending(), 1u);
  RunOnce();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(LoopFixture, ShutdownDestroysQueuedTasksUnrunAndDropsLaterOnes) {
  auto log = std::make_shared<std::vector<std::string>>();
  executor_->Execute(Recorder(log, "a"));
  executor_->Execute(Recorder(log, "b"));
  executor_->Shutdown();
  EXPECT_EQ(*log, (std::vector<std::string>{"destroy b", "destroy a"}));
  EXPECT_FALSE(executor_->Execute(Recorder(log, "late")));
  EXPECT_EQ(log->back(), "destroy late");
  RunOnce();
  EXPECT_EQ(log->size(), 3u);
}

TEST_F(LoopFixture, DeferredTasksRunOnTheirTimerAndStayCounted) {
  int ran = 0;
  const uint64_t start = uv_hrtime();
  executor_->ExecuteAfter([&] { ++ran; }, 0);
  executor_->ExecuteAfter([&] { ++ran; }, 5);
  EXPECT_EQ(executor_->GetCountDeferred(), 2u);
  while (ran < 2 && uv_hrtime() - start < 5'000'000'000ULL) uv_run(&loop_, UV_RUN_ONCE);
  EXPECT_EQ(ran, 2);
  EXPECT_GE(uv_hrtime() - start, 3'000'000ULL);  // 5 ms, less the millisecond rounding of libuv's clock
  EXPECT_EQ(executor_->GetCountDeferred(), 2u);
}

TEST_F(LoopFixture, ShutdownCancelsTimersStillRunning) {
  int ran = 0;
  executor_->ExecuteAfter([&] { ++ran; }, 60'000);
  RunOnce();  // starts the timer
  executor_->Shutdown();
  // The fixture's closing run ends at once: no timer keeps the loop alive.
  const uint64_t start = uv_hrtime();
  uv_run(&loop_, UV_RUN_DEFAULT);
  EXPECT_LT(uv_hrtime() - start, 1'000'000'000ULL);
  EXPECT_EQ(ran, 0);
}

// Producers queue from other threads while the loop thread shuts the
// executor down: every task is run or destroyed exactly once, and no thread
// touches the closed handle (AddressSanitizer would see it).
TEST_F(LoopFixture, ProducersRacingAShutdownLoseNothingAndTouchNothingFreed) {
  std::shared_ptr<Executor> shared(executor_.release());
  std::atomic<int> accounted{0};
  struct Counted {
    std::atomic<int>* counter;
    bool armed = true;
    explicit Counted(std::atomic<int>* c) : counter(c) {}
    Counted(Counted&& o) noexcept : counter(o.counter) { o.armed = false; }
    ~Counted() {
      if (armed) ++*counter;
    }
    void operator()() const {}
  };
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<bool> go{false};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) shared->Execute(Counted(&accounted));
    });
  }
  go = true;
  for (int i = 0; i < 20; ++i) RunOnce();
  shared->Shutdown();
  for (auto& p : producers) p.join();
  EXPECT_EQ(accounted, kThreads * kPerThread);
}

}  // namespace
}  // namespace corvane::uv
