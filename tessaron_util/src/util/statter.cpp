/*
 * Keeps named counters, each with a rate measured over roughly the last second. Callers change
 * counts through Statter while one background thread runs StatSampler, both on one shared StatMap.
 * The thread makes a pass, pauses and repeats until the destructor requests stop. A name has to be
 * registered before it is incremented, decremented or read, since an unknown name panics.
 */
#include "tessaron/util/statter.hpp"

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "tessaron_error/crash.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron::util {
namespace {

// Sleeps until the time is up or stop is requested, whichever comes first.
void interruptible_pause(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, stop, duration, [] { return false; });
}

Stat& find(StatMap& map, std::string_view name) REQUIRES_SHARED(map.mu) {
  const auto it = map.stats.find(name);
  if (it == map.stats.end()) tessaron_error::panic("Event does not exist");
  return it->second.stat;
}

}  // namespace

StatSampler::StatSampler(std::shared_ptr<StatMap> map, std::uint64_t frequency)
    : map_(std::move(map)), frequency_(frequency) {}

void StatSampler::pass() {
  thread_utils::ReaderMutexLock lock(map_->mu);
  for (auto& [name, entry] : map_->stats) {
    auto it = history_.find(name);
    if (it == history_.end()) it = history_.emplace(name, History{}).first;
    History& history = it->second;
    if (history.samples.empty() || history.generation != entry.generation) {
      history.generation = entry.generation;
      // The window starts as zeros. With frequency 4 and a count that jumps to 10, four passes
      // give rate 10 and the fifth gives 0, because the 10 stored by the first pass is then the
      // oldest sample.
      history.samples.assign(frequency_, 0);
    }
    Stat& stat = entry.stat;
    std::deque<std::uint64_t>& samples = history.samples;
    const std::uint64_t oldest = samples.front();
    samples.pop_front();
    const std::uint64_t count = stat.count.load(std::memory_order_relaxed);
    samples.push_back(count);
    stat.rate.store(count - oldest, std::memory_order_relaxed);
  }
}

Statter::Statter(std::uint64_t frequency) : Statter(frequency, interruptible_pause) {}

Statter::Statter(std::uint64_t frequency, Pause pause) : map_(std::make_shared<StatMap>()) {
  if (frequency == 0) tessaron_error::panic("Statter frequency must be at least 1");
  const std::chrono::milliseconds interval(1000 / frequency);
  try {
    sampler_ = std::jthread([sampler = StatSampler(map_, frequency), pause = std::move(pause),
                           interval](std::stop_token stop) mutable {
    try {
      while (!stop.stop_requested()) {
        sampler.pass();
        pause(stop, interval);
      }
    } catch (...) {
      // A crash (out of memory) ends the sampling; rates stay as they were.
      tessaron_error::report_crash(std::current_exception());
    }
  });
  } catch (const std::system_error& e) {
    throw tessaron_error::io_error(e.code().value());
  }
}

Statter::~Statter() {
  // Stop has to come before the join, and a pause passed to the constructor must return once stop
  // is requested, or the join keeps waiting.
  sampler_.request_stop();
  if (sampler_.joinable()) sampler_.join();
}

Statter& Statter::register_stat(std::string_view name) {
  thread_utils::WriterMutexLock lock(map_->mu);
  auto it = map_->stats.find(name);
  if (it == map_->stats.end()) {
    map_->stats.try_emplace(std::string(name));
  } else {
    it->second.stat.count.store(0, std::memory_order_relaxed);
    it->second.stat.rate.store(0, std::memory_order_relaxed);
    // A new generation makes the sampler refill its history with zeros; otherwise 0 minus an old
    // sample of 10 would wrap to a huge unsigned rate.
    ++it->second.generation;
  }
  return *this;
}

void Statter::increment(std::string_view name, std::uint64_t amount) {
  // A shared lock is enough here because the count is atomic; register_stat needs the exclusive
  // one to insert.
  thread_utils::ReaderMutexLock lock(map_->mu);
  find(*map_, name).count.fetch_add(amount, std::memory_order_relaxed);
}

void Statter::decrement(std::string_view name, std::uint64_t amount) {
  thread_utils::ReaderMutexLock lock(map_->mu);
  find(*map_, name).count.fetch_sub(amount, std::memory_order_relaxed);
}

Stat Statter::read(std::string_view name) const {
  thread_utils::ReaderMutexLock lock(map_->mu);
  return find(*map_, name);
}

}  // namespace tessaron::util
