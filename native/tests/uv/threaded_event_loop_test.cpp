// The event loop on its own thread: setup and teardown order, work from
// other threads, shutdown from outside and from the loop's own thread.
#include "native/uv/threaded_event_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::uv {
namespace {

using namespace std::chrono_literals;

TEST(ThreadedEventLoop, RunsSetupTasksAndTeardownOnItsThreadInOrder) {
  std::mutex mutex;
  std::vector<std::string> log;
  std::thread::id setupThread, taskThread, teardownThread;
  // Appends the step and records its thread under one lock, because the callbacks run on the
  // loop's thread while the vector and ids belong to the test's.
  auto note = [&](const char* what, std::thread::id& where) {
    std::lock_guard lock(mutex);
    log.push_back(what);
    where = std::this_thread::get_id();
  };
  {
    ThreadedEventLoop loop([&](uv_loop_t* l) { EXPECT_NE(l, nullptr); note("setup", setupThread); },
                           [&] { note("teardown", teardownThread); });
    ASSERT_NE(loop.Loop(), nullptr);
    EXPECT_FALSE(loop.IsCurrentThread());
    std::promise<bool> onLoop;
    loop.GetExecutor()->Execute([&] {
      note("task", taskThread);
      onLoop.set_value(loop.IsCurrentThread());
    });
    // Taking the future after queueing the task is fine: the promise keeps the value even if the
    // task has already set it.
    auto result = onLoop.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get());
    EXPECT_TRUE(loop.Shutdown());
    EXPECT_EQ(loop.Loop(), nullptr);
    EXPECT_TRUE(loop.Shutdown()) << "a second shutdown does nothing";
    EXPECT_FALSE(loop.GetExecutor()->Execute([] {})) << "the stopped loop takes no work";
  }
  // Read without the mutex, since the loop is shut down and destroyed by now. A single "teardown"
  // also shows that neither the second shutdown nor the destructor ran it again.
  EXPECT_EQ(log, (std::vector<std::string>{"setup", "task", "teardown"}));
  EXPECT_EQ(setupThread, taskThread);
  EXPECT_EQ(teardownThread, taskThread);
  EXPECT_NE(taskThread, std::this_thread::get_id());
}

TEST(ThreadedEventLoop, ShutdownClosesHandlesLeftOpen) {
  // Allocated outside the loop's scope and deleted after it, because libuv needs a handle's memory
  // until its close has finished.
  auto* timer = new uv_timer_t{};
  const auto start = std::chrono::steady_clock::now();
  {
    ThreadedEventLoop loop([&](uv_loop_t* l) {
      uv_timer_init(l, timer);
      uv_timer_start(timer, [](uv_timer_t*) {}, 60'000, 60'000);  // would keep the loop alive
    });
    EXPECT_TRUE(loop.Shutdown());
  }
  // 30 s is half the timer's first 60,000 ms delay, so a shutdown that waited for the timer to
  // fire would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  delete timer;
}

TEST(ThreadedEventLoop, RefusesToJoinItselfFromItsOwnThread) {
  std::promise<bool> shutdownResult;
  ThreadedEventLoop loop;
  loop.GetExecutor()->Execute([&] { shutdownResult.set_value(loop.Shutdown()); });
  auto result = shutdownResult.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "not joined from its own thread";
  // The refused call must leave the thread joinable, so the same shutdown succeeds from outside.
  EXPECT_TRUE(loop.Shutdown());
}

TEST(ThreadedEventLoop, DestroyedOnItsOwnThreadFinishesByItself) {
  auto* loop = new ThreadedEventLoop;
  std::promise<void> destroyed;
  loop->GetExecutor()->Execute([&] {
    delete loop;  // neither joins itself nor leaves the thread without its state
    // Reached only once the destructor has returned on the loop's thread; it does not show that
    // the thread has ended.
    destroyed.set_value();
  });
  ASSERT_EQ(destroyed.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace corvane::uv
