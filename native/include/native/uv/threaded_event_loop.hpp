// An event loop on a thread of its own, with an executor to hand it work.
//
// The constructor returns once the loop, its shutdown signal and its
// executor exist; `setup` then runs on the loop's thread before the loop
// starts, `teardown` after it stopped. On stop, tasks still queued on the
// executor are dropped unrun, handles left open are closed, and the loop is
// closed and freed.
//
// A loop cannot join its own thread: `Shutdown` called on the loop's thread
// stops the loop and returns false without joining, and a destructor that
// runs there lets the thread finish by itself (it keeps what it needs).
//
// Thread rule: other threads may call `Shutdown`, `IsCurrentThread`,
// `Loop` and queue work on `GetExecutor()`; everything on the loop belongs
// to the loop's thread.
#pragma once

#include <uv.h>

#include <functional>
#include <memory>
#include <future>
#include <thread>

#include "native/uv/executor.hpp"

namespace corvane::uv {

class ThreadedEventLoop {
 public:
  using SetupCallback = std::function<void(uv_loop_t*)>;
  using TeardownCallback = std::function<void()>;

  explicit ThreadedEventLoop(SetupCallback setup = {}, TeardownCallback teardown = {});
  ~ThreadedEventLoop();
  ThreadedEventLoop(const ThreadedEventLoop&) = delete;
  ThreadedEventLoop& operator=(const ThreadedEventLoop&) = delete;

  // The loop; null once its thread has ended.
  uv_loop_t* Loop() const;
  // The executor on the loop; it drops work once the loop has stopped.
  std::shared_ptr<Executor> GetExecutor() const;

  // Stops the loop and joins its thread; true once the thread has ended.
  // On the loop's own thread: stops the loop and returns false.
  bool Shutdown();
  bool IsCurrentThread() const;

 private:
  struct Shared;
  static void ThreadBody(std::shared_ptr<Shared> shared, std::promise<void>* ready);

  std::shared_ptr<Shared> shared_;
  std::thread workerThread_;
};

}  // namespace corvane::uv
