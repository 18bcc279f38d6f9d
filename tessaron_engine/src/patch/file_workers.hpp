// The per-file work of a step spread over a few threads, with the outcome of
// the loop over the files it replaces.
//
// Items are the indices [0, count). Workers claim them in index order, one at
// a time. A failing item (its work throws `tessaron_error::Error`) stops the
// claiming of every later index; the items of lower indices were all claimed
// before it and still run, so the failure that counts is the one of the
// lowest index: the one a loop over the files in order would have met first.
// Items of higher indices that were already running finish; their effects
// stay (the steps using this accept that, see disk.cpp and finalize.cpp).
//
// A caller that waits takes the next item itself when one may be claimed. With
// no worker thread (`threads` 0) that is the only way items run: each on the
// calling thread when it is waited for, in index order. Small steps use that:
// a thread costs more to start than a few files cost to handle, and the order
// of their calls stays fixed.
//
// A look-ahead `window` (0: none) keeps workers from claiming an index at or
// past the last index waited for plus `window`: work checked ahead of its use
// is then never long stale.
//
// A crash of the work (any other exception) is reported to the crash hook and
// fails its item with ThreadPanic.
//
// Thread rule: the object belongs to the thread that made it, which alone
// calls its members; `work` runs on the workers concurrently, each index
// once, and must be safe for that. Every worker is joined before the object is
// gone.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "tessaron_error/error.hpp"
#include "thread_utils/mutex.hpp"
#include "thread_utils/thread_annotations.hpp"

namespace tessaron::patch::file_workers {

// At most this many workers: the steps are system calls on one disk, which
// gain little from more.
inline constexpr std::size_t kMaxThreads = 8;

// The workers for `items` items: none below `parallel_from` items, otherwise
// one per available processor up to kMaxThreads (and no more than items).
std::size_t threads_for(std::size_t items, std::size_t parallel_from);

class FileWorkers {
 public:
  using Work = std::function<void(std::size_t index)>;

  // Starts `threads` workers on the items [0, count), with the look-ahead
  // `window` (0: unbounded).
  // Throws: Error holding the OS `IoFailure` when a thread cannot be started
  // (the ones started are stopped and joined first).
  FileWorkers(std::size_t count, std::size_t threads, Work work, std::size_t window = 0);
  // Stops the claiming of items and joins the workers.
  ~FileWorkers();
  FileWorkers(const FileWorkers&) = delete;
  FileWorkers& operator=(const FileWorkers&) = delete;

  // Waits until item `index` has run; its failure, or null. Requires: every
  // lower index was waited for first, or `index` is below the first failure.
  const tessaron_error::Error* wait_for(std::size_t index);

  // Waits until more than `seen` items have succeeded or no more item will
  // run; the number that have succeeded.
  std::size_t wait_for_more(std::size_t seen);

  // Waits for every item that will run; the failure of the lowest index, or
  // none.
  std::optional<tessaron_error::Error> finish();

 private:
  // Runs items until none is left to claim.
  void run_items() noexcept;
  // Waits a little on the caller's thread, `lock` holding mu_: runs the next
  // item here when one may be claimed (`only_next`: only when it is the one
  // waited for), or sleeps until an item finishes.
  void wait_step(thread_utils::MutexLock& lock, bool only_next) REQUIRES(mu_);
  // No index is left to claim, now or later.
  bool exhausted() const REQUIRES(mu_);
  // Claims the next index, or none when every index is claimed or a lower
  // one failed.
  std::optional<std::size_t> claim() REQUIRES(mu_);
  void run_item(std::size_t index) noexcept;
  bool idle() const REQUIRES(mu_);

  // Constant after construction.
  const std::size_t count_;
  const Work work_;
  const bool inline_;
  const std::size_t window_;

  thread_utils::Mutex mu_;
  // Told when an item finishes while the caller waits.
  thread_utils::CondVar finished_;
  // Told when the look-ahead window has moved on enough, or the work stops.
  thread_utils::CondVar window_moved_;
  bool caller_waiting_ GUARDED_BY(mu_) = false;
  std::size_t window_waiters_ GUARDED_BY(mu_) = 0;
  std::size_t window_woken_at_ GUARDED_BY(mu_) = 0;  // `waited_` when the window waiters were last told
  std::size_t next_ GUARDED_BY(mu_) = 0;     // the next index to claim
  std::size_t waited_ GUARDED_BY(mu_) = 0;   // the highest index waited for
  std::size_t stop_at_ GUARDED_BY(mu_);      // no index from here on is claimed
  std::size_t running_ GUARDED_BY(mu_) = 0;  // claimed and not finished
  std::size_t succeeded_ GUARDED_BY(mu_) = 0;
  std::vector<bool> done_ GUARDED_BY(mu_);
  // Per index: its failure. Written by the worker that ran it, under mu_.
  std::vector<std::optional<tessaron_error::Error>> failures_ GUARDED_BY(mu_);

  // Owned by the creating thread.
  std::vector<std::thread> threads_;
};

}  // namespace tessaron::patch::file_workers
