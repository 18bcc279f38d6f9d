// Named counters with a per-second rate, kept up to date by a sampling thread.
// A library facility: the engine itself creates none.
//
// `register_stat` adds (or resets) a counter; `increment`, `decrement` and
// `read` work on registered counters from any number of threads at once. The
// sampling thread keeps, per counter, the last `frequency` samples of `count`
// and sets `rate` to the change over them: about one second's worth.
//
// Thread rule: every member may be called from any thread. `register_stat`
// takes the write lock of the map; the counter operations and each sampling
// pass take the read lock and touch the counters atomically.
// Lifetime: the sampling thread is owned by the `Statter`: releasing the
// `Statter` stops it and joins it (it wakes from its pause at once).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "thread_utils/mutex.hpp"

namespace tessaron::util {

// One counter. Copies take a snapshot of both values.
struct Stat {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> rate{0};

  Stat() = default;
  Stat(std::uint64_t count_value, std::uint64_t rate_value) : count(count_value), rate(rate_value) {}
  Stat(const Stat& other)
      : count(other.count.load(std::memory_order_relaxed)), rate(other.rate.load(std::memory_order_relaxed)) {}
  Stat& operator=(const Stat& other) {
    count.store(other.count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    rate.store(other.rate.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};

// The counters shared by a `Statter` and its sampling thread.
struct StatMap {
  struct Entry {
    Stat stat;
    // Bumped by every re-registration, so that the sampler restarts the
    // counter's history instead of measuring the reset as a (wrapped) change.
    std::uint64_t generation = 0;
  };
  thread_utils::SharedMutex mu;
  std::map<std::string, Entry, std::less<>> stats GUARDED_BY(mu);  // nodes never move
};

// One sampling pass at a time, with the sample history it keeps. Owned by the
// sampling thread; separate so that passes can be run without a thread.
class StatSampler {
 public:
  StatSampler(std::shared_ptr<StatMap> map, std::uint64_t frequency);
  // For each counter: drop its oldest sample, append its `count`, and set
  // `rate` to `count` minus the dropped sample (wrapping). A counter seen for
  // the first time, or again after it was registered anew, starts with
  // `frequency` zero samples.
  void pass();

 private:
  struct History {
    std::uint64_t generation = 0;
    std::deque<std::uint64_t> samples;
  };
  std::shared_ptr<StatMap> map_;
  std::uint64_t frequency_;
  std::map<std::string, History, std::less<>> history_;
};

class Statter {
 public:
  // Waits `pause` between passes unless stop is requested; returns at once
  // once it is.
  using Pause = std::function<void(std::stop_token, std::chrono::milliseconds)>;

  // Starts the sampling thread: a pass, then a pause of 1000 / frequency
  // milliseconds (integer division), again and again.
  // Throws: tessaron_error::Panic for a frequency of 0 (a fault of the caller);
  // the OS's error when the thread cannot start.
  explicit Statter(std::uint64_t frequency);
  // The same with a chosen pause (tests drive the passes through it).
  Statter(std::uint64_t frequency, Pause pause);
  ~Statter();
  Statter(const Statter&) = delete;
  Statter& operator=(const Statter&) = delete;

  // Adds the counter `name`, or resets it, with count and rate 0.
  Statter& register_stat(std::string_view name);

  // Counter operations on registered names; an unregistered name is a fault of
  // the caller: tessaron_error::Panic "Event does not exist".
  void increment(std::string_view name, std::uint64_t amount);
  void decrement(std::string_view name, std::uint64_t amount);
  Stat read(std::string_view name) const;

 private:
  std::shared_ptr<StatMap> map_;
  std::jthread sampler_;  // last: stopped and joined first
};

}  // namespace tessaron::util
