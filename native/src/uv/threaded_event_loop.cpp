#include "native/uv/threaded_event_loop.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include "thread_utils/mutex.hpp"
#include "thread_utils/start_thread.hpp"

namespace corvane::uv {

// What the loop's thread needs, shared with the object so that either may
// end first.
struct ThreadedEventLoop::Shared {
  SetupCallback setup;
  TeardownCallback teardown;
  std::atomic<uv_loop_t*> loop{nullptr};  // null once the thread ended
  std::shared_ptr<Executor> executor;     // set before the constructor returns
  std::thread::id threadId;               // set before the constructor returns

  thread_utils::Mutex mutex;
  uv_async_t* shutdownSignal GUARDED_BY(mutex) = nullptr;  // null once the loop stopped
};

namespace {

void CloseLeftOpen(uv_handle_t* handle, void* /*arg*/) {
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

}  // namespace

ThreadedEventLoop::ThreadedEventLoop(SetupCallback setup, TeardownCallback teardown)
    : shared_(std::make_shared<Shared>()) {
  shared_->setup = std::move(setup);
  shared_->teardown = std::move(teardown);
  std::promise<void> ready;
  std::future<void> started = ready.get_future();
  // Nothing of the loop's own may escape its thread: an escaped exception
  // ends the process, as it always would have, with the exception named.
  workerThread_ = thread_utils::start_thread(
      thread_utils::ThreadEnd::Joined, {}, [shared = shared_, ready = &ready] { ThreadBody(shared, ready); },
      [](std::exception_ptr) noexcept { std::terminate(); });
  started.wait();
}

ThreadedEventLoop::~ThreadedEventLoop() {
  if (!Shutdown() && workerThread_.joinable()) {
    // Destroyed from the loop's own thread: it ends by itself.
    workerThread_.detach();
  }
}

void ThreadedEventLoop::ThreadBody(std::shared_ptr<Shared> shared, std::promise<void>* ready) {
  auto* loop = new uv_loop_t{};
  uv_loop_init(loop);
  loop->data = shared.get();
  auto* signal = new uv_async_t{};
  uv_async_init(loop, signal, [](uv_async_t* handle) { uv_stop(handle->loop); });
  {
    thread_utils::MutexLock lock(shared->mutex);
    shared->shutdownSignal = signal;
  }
  shared->executor = std::make_shared<Executor>(loop);
  shared->threadId = std::this_thread::get_id();
  shared->loop = loop;
  ready->set_value();  // `ready` is gone after this

  if (auto setup = std::exchange(shared->setup, {})) setup(loop);
  uv_run(loop, UV_RUN_DEFAULT);

  {
    thread_utils::MutexLock lock(shared->mutex);
    shared->shutdownSignal = nullptr;
  }
  uv_close(reinterpret_cast<uv_handle_t*>(signal),
           [](uv_handle_t* handle) { delete reinterpret_cast<uv_async_t*>(handle); });
  if (auto teardown = std::exchange(shared->teardown, {})) teardown();
  shared->executor->Shutdown();
  // A handle left open would keep the last run from ever ending.
  uv_walk(loop, &CloseLeftOpen, nullptr);
  while (uv_run(loop, UV_RUN_ONCE) != 0) {
  }
  uv_loop_close(loop);
  shared->loop = nullptr;
  delete loop;
}

uv_loop_t* ThreadedEventLoop::Loop() const { return shared_->loop.load(); }

std::shared_ptr<Executor> ThreadedEventLoop::GetExecutor() const { return shared_->executor; }

bool ThreadedEventLoop::IsCurrentThread() const { return std::this_thread::get_id() == shared_->threadId; }

bool ThreadedEventLoop::Shutdown() {
  {
    thread_utils::MutexLock lock(shared_->mutex);
    if (shared_->shutdownSignal != nullptr) uv_async_send(shared_->shutdownSignal);
  }
  if (IsCurrentThread()) return false;
  if (workerThread_.joinable()) workerThread_.join();
  return true;
}

}  // namespace corvane::uv
