#include "native/uv/executor.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>

namespace corvane::uv {

// One deferred task's timer: the handle's data points back here. `executor`
// is cleared when the executor shuts down first.
struct Executor::TimerRecord {
  std::weak_ptr<ITask> task;
  Executor* executor = nullptr;
  uv_timer_t timer{};
};

namespace {

void FreeHandle(uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); }

// A failing task must not unwind into libuv; the drain goes on.
void RunGuarded(ITask& task) noexcept {
  try {
    task.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "corvane::uv::Executor: a task failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "corvane::uv::Executor: a task failed\n");
  }
}

// Destroys tasks the last queued first.
template <class Vector>
void DestroyReversed(Vector& tasks) {
  while (!tasks.empty()) tasks.pop_back();
}

}  // namespace

Executor::Executor(uv_loop_t* loop) : signal_(new uv_async_t{}) {
  uv_async_init(loop, signal_, &Executor::OnSignal);
  signal_->data = this;
}

Executor::~Executor() { Shutdown(); }

void Executor::OnSignal(uv_async_t* handle) {
  if (auto* executor = static_cast<Executor*>(handle->data)) executor->ExecutePending();
}

bool Executor::ExecuteInternal(std::unique_ptr<ITask> task) {
  thread_utils::MutexLock lock(mutex_);
  if (signal_ == nullptr) {
    lock.unlock();
    task.reset();
    return false;
  }
  pending_.push_back(std::move(task));
  // Sent under the lock: Shutdown clears and closes the handle under it too.
  uv_async_send(signal_);
  return true;
}

bool Executor::ExecuteAfterInternal(std::shared_ptr<ITask> task, std::uint64_t delayMilliseconds) {
  uv_loop_t* loop = nullptr;
  {
    thread_utils::MutexLock lock(mutex_);
    if (signal_ == nullptr) return false;
    deferred_.push_back(task);
    loop = signal_->loop;
  }
  const std::uint64_t fireTime = uv_hrtime() + delayMilliseconds * 1'000'000;
  return Execute([this, loop, fireTime, task = std::move(task)] { StartTimer(loop, fireTime, task); });
}

void Executor::StartTimer(uv_loop_t* loop, std::uint64_t fireTime, const std::shared_ptr<ITask>& task) {
  if (loop == nullptr || !uv_loop_alive(loop)) return;
  auto* record = new TimerRecord;
  record->task = task;
  record->executor = this;
  uv_timer_init(loop, &record->timer);
  record->timer.data = record;
  // Timers count from the loop's cached time, which may be a whole
  // iteration old: bring it up to date first.
  uv_update_time(loop);
  const std::uint64_t now = uv_hrtime();
  const std::uint64_t timeout = fireTime > now ? (fireTime - now) / 1'000'000 : 0;
  uv_timer_start(&record->timer, &Executor::OnTimer, timeout, 0);
  timers_.push_back(record);
}

void Executor::OnTimer(uv_timer_t* handle) {
  auto* record = static_cast<TimerRecord*>(handle->data);
  if (record == nullptr || uv_is_closing(reinterpret_cast<uv_handle_t*>(handle))) return;
  if (auto task = record->task.lock()) RunGuarded(*task);
  if (Executor* executor = record->executor) {
    auto& timers = executor->timers_;
    timers.erase(std::remove(timers.begin(), timers.end(), record), timers.end());
  }
  uv_close(reinterpret_cast<uv_handle_t*>(handle), &Executor::OnTimerClosed);
}

void Executor::OnTimerClosed(uv_handle_t* handle) {
  auto* record = static_cast<TimerRecord*>(handle->data);
  handle->data = nullptr;
  delete record;
}

std::size_t Executor::GetCountPending() {
  thread_utils::MutexLock lock(mutex_);
  return pending_.size();
}

std::size_t Executor::GetCountDeferred() {
  thread_utils::MutexLock lock(mutex_);
  return deferred_.size();
}

void Executor::ExecutePending() {
  std::vector<std::unique_ptr<ITask>> tasks;
  {
    thread_utils::MutexLock lock(mutex_);
    tasks.swap(pending_);
    deferred_.erase(std::remove(deferred_.begin(), deferred_.end(), nullptr), deferred_.end());
  }
  for (auto& task : tasks) RunGuarded(*task);
  DestroyReversed(tasks);
}

void Executor::Shutdown() {
  uv_async_t* signal = nullptr;
  std::vector<std::unique_ptr<ITask>> pending;
  std::vector<std::shared_ptr<ITask>> deferred;
  {
    thread_utils::MutexLock lock(mutex_);
    signal = std::exchange(signal_, nullptr);
    pending.swap(pending_);
    deferred.swap(deferred_);
  }
  if (signal != nullptr) {
    // A wake-up still due finds no executor and does nothing.
    signal->data = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(signal), &FreeHandle);
  }
  // A timer left running would keep its loop from closing.
  for (TimerRecord* record : timers_) {
    record->executor = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&record->timer), &Executor::OnTimerClosed);
  }
  timers_.clear();
  DestroyReversed(deferred);
  DestroyReversed(pending);
}

}  // namespace corvane::uv
