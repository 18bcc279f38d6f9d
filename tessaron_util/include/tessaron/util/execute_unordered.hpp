// Unordered parallel execution.
//
// `execute_unordered(items, threads, fn)` runs `fn` over every item on
// `threads` worker threads (0: one per available processor) and returns the
// results in the order the items finished, not the order of the items.
// Workers take one item at a time from a shared `WorkQueue`, so uneven costs
// balance; results travel through an unbounded channel, so a worker never
// waits for the caller.
//
// Failure: `fn` fails an item by throwing `tessaron_error::Error`. The first
// failure received is the result of the whole call: every item still queued
// is released unprocessed, items that workers already hold are finished and
// their results discarded, and the call throws that error. A crash of `fn`
// (any other exception) is reported to the crash hook and becomes a failure
// of the call, `ThreadPanic`, through the same first-failure path: an item is
// never dropped while the call succeeds.
//
// Every worker is joined before the call returns or throws; none outlives it.
// Throws: the first failure as above; `Error` holding the OS `IoFailure` when
// a worker cannot be started (then the queue is emptied, the workers already
// started are joined and nothing is returned).
// Thread rule: `fn` is shared by all workers and called concurrently through
// a const reference; it must be safe for that.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessaron_error/failure.hpp"
#include "thread_utils/available_parallelism.hpp"
#include "thread_utils/channel.hpp"
#include "thread_utils/work_queue.hpp"

namespace tessaron::util {

namespace detail {

// The ThreadPanic failure for a crash caught on a worker, after the crash
// hook has been told of it.
tessaron_error::Error worker_crash_failure(const std::exception_ptr& crash);

template <class Fn, class Item>
using RawResult = std::invoke_result_t<const Fn&, Item&&>;

// A function returning nothing yields one std::monostate per item.
template <class Fn, class Item>
using Result = std::conditional_t<std::is_void_v<RawResult<Fn, Item>>, std::monostate,
                                  std::decay_t<RawResult<Fn, Item>>>;

template <class R>
using Outcome = std::variant<R, tessaron_error::Error>;

template <class R, class Fn, class Item>
Outcome<R> run_item(const Fn& fn, Item&& item) {
  try {
    if constexpr (std::is_void_v<RawResult<Fn, Item>>) {
      std::invoke(fn, std::move(item));
      return Outcome<R>(std::in_place_index<0>);
    } else {
      return Outcome<R>(std::in_place_index<0>, std::invoke(fn, std::move(item)));
    }
  } catch (const tessaron_error::Error& e) {
    return Outcome<R>(std::in_place_index<1>, e);
  } catch (...) {
    return Outcome<R>(std::in_place_index<1>, worker_crash_failure(std::current_exception()));
  }
}

template <class R, class Fn, class Item>
void worker_loop(thread_utils::WorkQueue<Item>& queue, const thread_utils::Sender<Outcome<R>>& results, const Fn& fn) noexcept {
  try {
    for (;;) {
      std::optional<Item> item = queue.next();
      if (!item) return;
      Outcome<R> outcome = run_item<R>(fn, std::move(*item));
      item.reset();
      if (!results.send(std::move(outcome))) return;  // the caller is gone
    }
  } catch (...) {
    // A crash outside `fn` (taking an item, sending a result): still a
    // failure of the call, never a silent end of this worker.
    (void)results.send(Outcome<R>(std::in_place_index<1>, worker_crash_failure(std::current_exception())));
  }
}

// Empties the queue and joins every worker, whichever way the call leaves.
template <class Item>
class WorkerGroup {
 public:
  explicit WorkerGroup(thread_utils::WorkQueue<Item>& queue) : queue_(queue) {}
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;
  ~WorkerGroup() { stop(); }

  std::vector<std::thread>& threads() { return threads_; }

  // Releases the items still queued, then waits for every worker in start
  // order.
  void stop() noexcept {
    { std::deque<Item> dropped = queue_.take_all(); }
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  thread_utils::WorkQueue<Item>& queue_;
  std::vector<std::thread> threads_;
};

}  // namespace detail

template <class Item, class Fn>
std::vector<detail::Result<Fn, Item>> execute_unordered(std::deque<Item> items, std::size_t threads, Fn fn) {
  using R = detail::Result<Fn, Item>;
  using Outcome = detail::Outcome<R>;

  if (threads == 0) threads = thread_utils::available_parallelism();
  std::vector<R> results;
  results.reserve(items.size());
  auto queue = std::make_shared<thread_utils::WorkQueue<Item>>(std::move(items));
  auto [sender, receiver] = thread_utils::channel<Outcome>();
  const Fn& shared_fn = fn;

  detail::WorkerGroup<Item> workers(*queue);
  workers.threads().reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    try {
      workers.threads().emplace_back([queue, results = sender, &shared_fn] {
        detail::worker_loop<R>(*queue, results, shared_fn);
      });
    } catch (const std::system_error& e) {
      workers.stop();
      throw tessaron_error::io_error(e);
    }
  }
  { thread_utils::Sender<Outcome> caller_copy = std::move(sender); }  // the channel ends when the workers do

  for (;;) {
    thread_utils::RecvResult<Outcome> received = receiver.recv();
    if (!received) break;  // every worker has finished
    Outcome& outcome = *received;
    if (outcome.index() == 1) {
      tessaron_error::Error failure = std::get<1>(std::move(outcome));
      workers.stop();
      { thread_utils::Receiver<Outcome> discard = std::move(receiver); }  // releases results still queued
      throw failure;
    }
    results.push_back(std::get<0>(std::move(outcome)));
  }
  { thread_utils::Receiver<Outcome> discard = std::move(receiver); }
  workers.stop();
  return results;
}

}  // namespace tessaron::util
