// The executor: a cross-thread task queue drained on a libuv event loop.
//
// Any thread queues tasks; the loop's thread runs them, all that is queued
// at one wake-up in one drain, first queued first run, and destroys them in
// reverse order afterwards. A task never runs under the executor's lock, so
// a task may queue further work (it runs in a later drain).
//
// The executor's async handle stays referenced: while the executor is up it
// keeps its loop alive. `Shutdown` (or the destructor) closes the handle and
// drops queued tasks unrun; tasks queued after that are destroyed at once on
// the queuing thread. The handle is signalled and cleared under the same
// lock, so a thread queueing while the loop's thread shuts down never
// touches a closed handle. Owners that let other threads reach the executor
// hold it through a std::shared_ptr, so that the lock outlives the shutdown.
//
// Thread rule: construction, `ExecutePending` and `Shutdown` on the loop's
// thread; `ExecuteInternal`, `ExecuteAfterInternal`, `Execute`, `ExecuteAfter`
// and the counts on any thread.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "native/uv/task.hpp"
#include "thread_utils/mutex.hpp"

namespace corvane::uv {

class Executor {
 public:
  // Requires: `loop` is initialized and this runs on its thread.
  explicit Executor(uv_loop_t* loop);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `task`; returns false (and destroys it) once shut down.
  bool ExecuteInternal(std::unique_ptr<ITask> task);
  // Runs `task` on the loop after `delayMilliseconds`. The executor keeps a
  // share of the task until it is destroyed, so `GetCountDeferred` still
  // counts a task that has run. Returns false once shut down.
  bool ExecuteAfterInternal(std::shared_ptr<ITask> task, std::uint64_t delayMilliseconds);

  template <class F>
  bool Execute(F&& callable) {
    return ExecuteInternal(MakeTask(std::forward<F>(callable)));
  }
  template <class F>
  bool ExecuteAfter(F&& callable, std::uint64_t delayMilliseconds) {
    return ExecuteAfterInternal(std::shared_ptr<ITask>(MakeTask(std::forward<F>(callable))), delayMilliseconds);
  }

  std::size_t GetCountPending();
  std::size_t GetCountDeferred();

  // The drain: the async handle's callback. Loop thread only.
  void ExecutePending();

  // Closes the async handle and every timer of a deferred task, and destroys
  // queued tasks unrun (the last queued first). Idempotent. Loop thread only.
  void Shutdown();

 private:
  struct TimerRecord;
  static void OnSignal(uv_async_t* handle);
  static void OnTimer(uv_timer_t* handle);
  static void OnTimerClosed(uv_handle_t* handle);
  void StartTimer(uv_loop_t* loop, std::uint64_t fireTime, const std::shared_ptr<ITask>& task);

  thread_utils::Mutex mutex_;
  uv_async_t* signal_ GUARDED_BY(mutex_) = nullptr;  // null once shut down
  std::vector<std::unique_ptr<ITask>> pending_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<ITask>> deferred_ GUARDED_BY(mutex_);
  std::vector<TimerRecord*> timers_;               // loop thread only: started, not yet closed
};

}  // namespace corvane::uv
