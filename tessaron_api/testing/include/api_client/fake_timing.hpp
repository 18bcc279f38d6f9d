// Test support: a clock that moves only when slept on or advanced, with the
// sleeps it was asked for, and a random source that is either fixed or a
// seeded engine (the seed is printed with every failure of the test).
//
// Thread rule: safe from any thread (copies of a client share one timing).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron/api_client/backoff.hpp"

namespace tessaron::api_client::test_support {

class FakeTiming final : public backoff::RetryTiming {
 public:
  // Every draw gives `unit`.
  explicit FakeTiming(double unit = 0.5) : fixed_(unit) {}
  // Draws from an engine seeded with `seed`.
  static std::shared_ptr<FakeTiming> seeded(std::uint64_t seed) {
    auto t = std::make_shared<FakeTiming>();
    t->fixed_.reset();
    t->engine_.seed(seed);
    ::testing::Test::RecordProperty("random_seed", std::to_string(seed));
    std::printf("random seed: %llu\n", static_cast<unsigned long long>(seed));
    return t;
  }

  Clock::time_point now() override {
    const std::lock_guard lock(mutex_);
    return now_;
  }
  void sleep(std::chrono::nanoseconds duration) override {
    const std::lock_guard lock(mutex_);
    sleeps_.push_back(duration);
    now_ += duration;
  }
  double random_unit() override {
    const std::lock_guard lock(mutex_);
    if (fixed_) return *fixed_;
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }

  void advance(std::chrono::nanoseconds by) {
    const std::lock_guard lock(mutex_);
    now_ += by;
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    const std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  Clock::time_point now_{std::chrono::hours(1000)};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::optional<double> fixed_;
  std::mt19937_64 engine_;
};

}  // namespace tessaron::api_client::test_support
