// The shared queue of work items of `execute_unordered`.
//
// A double-ended queue behind one mutex, shared by the caller and every
// worker through a `std::shared_ptr`. The lock is held only while one item is
// taken, or while the caller empties the queue. It carries a poisoned flag,
// set when taking an item fails halfway (an item whose move throws) and never
// cleared: a poisoned queue hands out nothing more and is not emptied, since
// its contents can no longer be trusted.
//
// Thread rule: every operation is safe from any thread.
#pragma once

#include <deque>
#include <optional>
#include <utility>

#include "thread_utils/mutex.hpp"

namespace thread_utils {

template <class T>
class WorkQueue {
 public:
  explicit WorkQueue(std::deque<T> items) : items_(std::move(items)) {}
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  // The front item, removed; none when the queue is empty or poisoned.
  // Throws whatever moving the item throws, and then poisons the queue.
  std::optional<T> next() {
    MutexLock lock(mu_);
    if (poisoned_ || items_.empty()) return std::nullopt;
    try {
      std::optional<T> item(std::move(items_.front()));
      items_.pop_front();
      return item;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Removes every item still queued, unless the queue is poisoned, and gives
  // them to the caller, who releases them outside the lock.
  std::deque<T> take_all() {
    std::deque<T> taken;
    MutexLock lock(mu_);
    if (!poisoned_) taken.swap(items_);
    return taken;
  }

  bool is_poisoned() const {
    MutexLock lock(mu_);
    return poisoned_;
  }

 private:
  mutable Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool poisoned_ GUARDED_BY(mu_) = false;
};

}  // namespace thread_utils
