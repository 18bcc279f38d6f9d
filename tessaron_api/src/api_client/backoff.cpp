#include "tessaron/api_client/backoff.hpp"

#include <algorithm>
#include <cassert>
#include <random>
#include <thread>
#include <utility>

#include "thread_utils/mutex.hpp"

namespace tessaron::api_client::backoff {
namespace {

class SystemTiming final : public RetryTiming {
 public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  double random_unit() override {
    const thread_utils::MutexLock lock(mutex_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
  }

 private:
  thread_utils::Mutex mutex_;
  std::mt19937_64 engine_ GUARDED_BY(mutex_){std::random_device{}()};
};

}  // namespace

std::shared_ptr<RetryTiming> system_timing() {
  // Never destroyed: an operation thread may still make its client while the
  // host process exits and runs the destructors of statics.
  static const auto* timing = new std::shared_ptr<RetryTiming>(std::make_shared<SystemTiming>());
  return *timing;
}

ExponentialBackoff::ExponentialBackoff(std::shared_ptr<RetryTiming> timing, BackoffSettings settings)
    : timing_(std::move(timing)), settings_(settings), current_(settings.first_interval), start_(timing_->now()) {
  assert(timing_ != nullptr);
}

std::optional<std::chrono::nanoseconds> ExponentialBackoff::next_interval() {
  if (timing_->now() - start_ > settings_.max_elapsed) return std::nullopt;
  // (c - r*c) + u*(2*r*c + 1) ns. The "+ 1" would let rounding step one
  // nanosecond past c + r*c at the top of the range: keep it inside.
  const auto c = static_cast<long double>(current_.count());
  const long double delta = settings_.randomization_factor * c;
  const long double u = timing_->random_unit();
  const long double value = std::min((c - delta) + u * (2 * delta + 1), c + delta);
  const auto interval = std::chrono::nanoseconds(static_cast<std::int64_t>(value));
  if (c >= static_cast<long double>(settings_.max_interval.count()) / settings_.multiplier) {
    current_ = settings_.max_interval;
  } else {
    current_ = std::chrono::nanoseconds(static_cast<std::int64_t>(c * settings_.multiplier));
  }
  return interval;
}

void ExponentialBackoff::reset() {
  current_ = settings_.initial_interval;
  start_ = timing_->now();
}

}  // namespace tessaron::api_client::backoff
