/*
 * Drives a Statter whose sampler waits in a pause supplied by the test, so rates can be checked
 * pass by pass without depending on the clock. Ticker is that pause: the sampler's thread reports
 * each finished pass and blocks, and the test lets it go on with tick(). Other tests use the real
 * pause to check counting from many threads and a quick release, and the last one calls
 * StatSampler directly without a thread.
 */
#include "tessaron/util/statter.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/crash.hpp"

namespace tessaron::util {
namespace {

using namespace std::chrono_literals;

// A pause that the test releases one pass at a time.
class Ticker {
 public:
  // The returned function keeps a pointer to this object, so a Ticker must be declared before its
  // Statter and so destroyed after it. Waiting with the stop token lets the sampler leave the
  // pause when no further tick comes.
  Statter::Pause pause() {
    return [this](std::stop_token stop, std::chrono::milliseconds interval) {
      std::unique_lock lock(mu_);
      intervals_.push_back(interval);
      ++paused_;
      cv_.notify_all();
      cv_.wait(lock, stop, [&] { return released_ >= paused_; });
    };
  }
  // Lets the sampler run one more pass and waits (bounded) until it is done.
  void tick() {
    // After the first pass paused_ is 1 and released_ is 0. A tick raises released_ to 1, which
    // ends that pause, and then waits for paused_ to reach 2, when the next pass is complete.
    std::unique_lock lock(mu_);
    ++released_;
    cv_.notify_all();
    wait_paused(lock, released_ + 1);
  }
  void wait_first_pass() {
    std::unique_lock lock(mu_);
    wait_paused(lock, 1);
  }
  std::vector<std::chrono::milliseconds> intervals() {
    std::lock_guard lock(mu_);
    return intervals_;
  }

 private:
  void wait_paused(std::unique_lock<std::mutex>& lock, int n) {
    // The wait gives up the mutex, which the sampler needs in order to report its pass.
    ASSERT_TRUE(cv_.wait_for(lock, 30s, [&] { return paused_ >= n; })) << "sampler did not pause";
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  int paused_ = 0;    // passes done
  int released_ = 0;  // pauses allowed to end
  std::vector<std::chrono::milliseconds> intervals_;
};

TEST(StatterTest, RateIsTheChangeOverTheLastFrequencySamples) {
  Ticker ticker;
  Statter statter(2, ticker.pause());
  // Counters are registered only after this pass, so each tick below is exactly one sample for
  // them.
  ticker.wait_first_pass();
  statter.register_stat("chunks").register_stat("bytes");
  statter.increment("chunks", 5);
  ticker.tick();  // samples [0, 5]
  EXPECT_EQ(statter.read("chunks").rate, 5u);
  EXPECT_EQ(statter.read("bytes").rate, 0u);
  statter.increment("chunks", 3);
  ticker.tick();  // [5, 8]
  // The rate is the newest sample minus the one that just left the window, here 8 - 0; the next
  // pass gives 8 - 5 = 3.
  EXPECT_EQ(statter.read("chunks").rate, 8u);
  ticker.tick();  // [8, 8]
  EXPECT_EQ(statter.read("chunks").rate, 3u);
  ticker.tick();
  EXPECT_EQ(statter.read("chunks").rate, 0u);
  EXPECT_EQ(statter.read("chunks").count, 8u);
  statter.decrement("chunks", 2);
  ticker.tick();  // [8, 6]: a fall wraps, as unsigned arithmetic does
  EXPECT_EQ(statter.read("chunks").rate, static_cast<std::uint64_t>(-2));
  // Two passes a second make a pause of 500 ms.
  EXPECT_EQ(ticker.intervals().front(), 500ms);
}

TEST(StatterTest, RegisteringAgainResetsTheCounterAndItsHistory) {
  Ticker ticker;
  Statter statter(3, ticker.pause());
  ticker.wait_first_pass();
  statter.register_stat("a");
  statter.increment("a", 100);
  ticker.tick();
  EXPECT_EQ(statter.read("a").rate, 100u);
  statter.register_stat("a");
  // The sampler is held in its pause here, so these zeros come from register_stat itself.
  EXPECT_EQ(statter.read("a").count, 0u);
  EXPECT_EQ(statter.read("a").rate, 0u);
  ticker.tick();
  // A new start, not a fall of 100.
  EXPECT_EQ(statter.read("a").rate, 0u);
  statter.increment("a", 4);
  ticker.tick();
  EXPECT_EQ(statter.read("a").rate, 4u);
}

TEST(StatterTest, UnregisteredNamesAndZeroFrequencyAreFaultsOfTheCaller) {
  Statter statter(1000);
  statter.register_stat("known");
  const auto expect_panic = [](auto&& fn, std::string_view message) {
    try {
      fn();
      ADD_FAILURE() << "no panic";
    } catch (const tessaron_error::Panic& p) {
      EXPECT_EQ(p.message(), message);
    }
  };
  expect_panic([&] { statter.increment("unknown", 1); }, "Event does not exist");
  expect_panic([&] { statter.decrement("unknown", 1); }, "Event does not exist");
  expect_panic([&] { statter.read("unknown"); }, "Event does not exist");
  expect_panic([] { Statter zero(0); }, "Statter frequency must be at least 1");
  // The map is still usable after a fault.
  statter.increment("known", 1);
  EXPECT_EQ(statter.read("known").count, 1u);
}

TEST(StatterTest, ManyThreadsCountAtOnceWhileSampling) {
  Statter statter(1000);  // a real, 1 ms pause
  statter.register_stat("n");
  {
    // The inner block joins the threads as it ends, so the count read afterwards is final: 8 times
    // 50000, or 400000.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) statter.increment("n", 3);
        for (int i = 0; i < 10000; ++i) statter.decrement("n", 1);
      });
    }
  }
  EXPECT_EQ(statter.read("n").count, 8u * (60000 - 10000));
}

TEST(StatterTest, ReleaseStopsTheSamplerDuringItsPause) {
  // A frequency of 1 pauses a whole second between passes; the release must
  // not wait for it (a hang would show as the test's time limit).
  for (int i = 0; i < 20; ++i) {
    // Destroyed at the end of each round; waiting out the pauses would add up to about twenty
    // seconds.
    Statter statter(1);
    statter.register_stat("x");
  }
}

TEST(StatSamplerTest, NewCountersStartFromZeroSamples) {
  auto map = std::make_shared<StatMap>();
  map->stats.try_emplace("a");
  map->stats.at("a").stat.count = 7;
  StatSampler sampler(map, 3);
  sampler.pass();  // [0, 0, 7]
  EXPECT_EQ(map->stats.at("a").stat.rate, 7u);
  map->stats.try_emplace("b");
  map->stats.at("b").stat.count = 2;
  map->stats.at("a").stat.count = 9;
  sampler.pass();  // a: [0, 7, 9]; b: [0, 0, 2]
  EXPECT_EQ(map->stats.at("a").stat.rate, 9u);
  EXPECT_EQ(map->stats.at("b").stat.rate, 2u);
  sampler.pass();  // a: [7, 9, 9]
  // The sample that left the window is still 0, so the rate stays 9 although the count did not
  // change; one pass later 7 leaves and 9 - 7 = 2 remains.
  EXPECT_EQ(map->stats.at("a").stat.rate, 9u);
  sampler.pass();  // a: [9, 9, 9]
  EXPECT_EQ(map->stats.at("a").stat.rate, 2u);
}

}  // namespace
}  // namespace tessaron::util
