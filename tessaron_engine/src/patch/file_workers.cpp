#include "patch/file_workers.hpp"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "tessaron_error/crash.hpp"
#include "tessaron_error/failure.hpp"
#include "thread_utils/available_parallelism.hpp"
#include "thread_utils/start_thread.hpp"

namespace tessaron::patch::file_workers {

using tessaron_error::Error;

std::size_t threads_for(std::size_t items, std::size_t parallel_from) {
  if (items < parallel_from) return 0;
  return std::min({kMaxThreads, thread_utils::available_parallelism(), items});
}

FileWorkers::FileWorkers(std::size_t count, std::size_t threads, Work work, std::size_t window)
    : count_(count), work_(std::move(work)), inline_(threads == 0), window_(window) {
  {
    thread_utils::MutexLock lock(mu_);
    stop_at_ = count;
    done_.assign(count, false);
    failures_.resize(count);
  }
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      threads_.push_back(thread_utils::start_thread(
          thread_utils::ThreadEnd::Joined, "", [this] { run_items(); },
          [](std::exception_ptr crash) noexcept { tessaron_error::report_crash(crash); }));
    } catch (const std::system_error& e) {
      // The destructor does not run for a constructor that throws.
      {
        thread_utils::MutexLock lock(mu_);
        stop_at_ = 0;
        window_moved_.notify_all();
      }
      for (std::thread& t : threads_) t.join();
      throw tessaron_error::io_error(e);
    }
  }
}

FileWorkers::~FileWorkers() {
  {
    thread_utils::MutexLock lock(mu_);
    stop_at_ = 0;
    window_moved_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
}

bool FileWorkers::exhausted() const { return next_ >= std::min(count_, stop_at_); }

std::optional<std::size_t> FileWorkers::claim() {
  if (exhausted()) return std::nullopt;
  if (window_ != 0 && !inline_ && next_ >= waited_ + window_) return std::nullopt;
  ++running_;
  return next_++;
}

bool FileWorkers::idle() const { return running_ == 0 && exhausted(); }

void FileWorkers::run_item(std::size_t index) noexcept {
  std::optional<Error> failure;
  try {
    work_(index);
  } catch (const Error& e) {
    failure = e;
  } catch (...) {
    const std::exception_ptr crash = std::current_exception();
    tessaron_error::report_crash(crash);
    failure = Error(tessaron_error::TessaronError::ThreadPanic(tessaron_error::panic_err_to_string(crash), "<unnamed>"));
  }
  thread_utils::MutexLock lock(mu_);
  done_[index] = true;
  const bool failure_stops = failure.has_value();
  if (failure) {
    failures_[index] = std::move(failure);
    stop_at_ = std::min(stop_at_, index + 1);
  } else {
    ++succeeded_;
  }
  --running_;
  if (caller_waiting_) finished_.notify_one();
  // A failure stops the claiming: workers waiting for the window may go.
  if (failure_stops && window_waiters_ > 0) window_moved_.notify_all();
}

void FileWorkers::run_items() noexcept {
  for (;;) {
    std::optional<std::size_t> index;
    {
      thread_utils::MutexLock lock(mu_);
      // Past the look-ahead window: wait for the caller to move on.
      while (!exhausted() && !(index = claim())) {
        ++window_waiters_;
        window_moved_.wait(lock);
        --window_waiters_;
      }
    }
    if (!index) return;
    run_item(*index);
  }
}

void FileWorkers::wait_step(thread_utils::MutexLock& lock, bool only_next) {
  // Rather than sleep, the caller takes an item itself: that spares a wake-up
  // per item, and with no workers it is how items run at all. A caller that
  // uses the items in order takes only the one it waits for: one further
  // ahead would hold up its own work.
  const bool may_claim = inline_ || !only_next || next_ == waited_;
  if (const std::optional<std::size_t> index = may_claim ? claim() : std::nullopt) {
    mu_.unlock();
    run_item(*index);
    mu_.lock();
    return;
  }
  if (inline_) return;  // nothing left: the caller's loop sees it idle
  caller_waiting_ = true;
  finished_.wait(lock);
  caller_waiting_ = false;
}

const Error* FileWorkers::wait_for(std::size_t index) {
  thread_utils::MutexLock lock(mu_);
  if (index > waited_) {
    waited_ = index;
    // Waking the workers for every item costs more than their work saves:
    // they go on once the window has moved half its width.
    if (window_waiters_ > 0 && waited_ >= window_woken_at_ + std::max<std::size_t>(window_ / 2, 1)) {
      window_woken_at_ = waited_;
      window_moved_.notify_all();
    }
  }
  while (!done_[index] && !idle()) wait_step(lock, true);
  if (done_[index]) return failures_[index] ? &*failures_[index] : nullptr;
  // Never run: a lower index failed.
  for (const auto& failure : failures_) {
    if (failure) return &*failure;
  }
  return nullptr;
}

std::size_t FileWorkers::wait_for_more(std::size_t seen) {
  thread_utils::MutexLock lock(mu_);
  while (succeeded_ <= seen && !idle()) wait_step(lock, false);
  return succeeded_;
}

std::optional<Error> FileWorkers::finish() {
  std::size_t seen = 0;
  for (std::size_t succeeded = wait_for_more(seen); succeeded != seen; succeeded = wait_for_more(seen)) {
    seen = succeeded;
  }
  thread_utils::MutexLock lock(mu_);
  for (const auto& failure : failures_) {
    if (failure) return failure;
  }
  return std::nullopt;
}

}  // namespace tessaron::patch::file_workers
