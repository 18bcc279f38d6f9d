// Test support: an `AppSender` on a manager channel that the test reads, with
// a clock the test moves by hand.
//
//   tessaron::test_support::AppSenderProbe probe;
//   code_under_test(probe.sender);
//   EXPECT_EQ(probe.progress_steps(), (Steps{{0, 2}, {1, 2}, {2, 2}}));
//
// The probe is neither copied nor moved: the sender's clock points into it.
// Thread rule: test code, one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "tessaron/message/message.hpp"
#include "tessaron/patch/app_sender.hpp"

namespace tessaron::test_support {

class AppSenderProbe {
 public:
  using Steps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

  AppSenderProbe() : AppSenderProbe(message::channel()) {}
  AppSenderProbe(const AppSenderProbe&) = delete;
  AppSenderProbe& operator=(const AppSenderProbe&) = delete;

  void advance(std::chrono::milliseconds by) { now_ += by; }
  // From now on every reading of the clock moves it by `tick` first, so that
  // each throttled transition of a loop finds the throttle open.
  void tick_on_every_reading(std::chrono::milliseconds tick) { tick_ = tick; }

  // Every event sent since the last drain, in order.
  std::vector<message::Event> drain() {
    std::vector<message::Event> events;
    while (auto got = receiver_.try_recv()) {
      if (auto* event = got->event()) events.push_back(std::move(*event));
    }
    return events;
  }

  // The transitions among them (other events are dropped).
  std::vector<message::TransitionEvent> transitions() {
    std::vector<message::TransitionEvent> out;
    for (auto& event : drain()) {
      if (auto* t = std::get_if<message::TransitionEvent>(&event)) out.push_back(std::move(*t));
    }
    return out;
  }

  // (progress, total) of each transition.
  Steps progress_steps() {
    Steps steps;
    for (const auto& t : transitions()) steps.emplace_back(t.progress, t.total);
    return steps;
  }

  // Drops the receiving end: every later send fails.
  void close() { receiver_ = message::channel().second; }

 private:
  explicit AppSenderProbe(std::pair<message::MessageSender, message::MessageReceiver> channel)
      : receiver_(std::move(channel.second)),
        sender(std::move(channel.first), "app-1", "branch-2", [this] { return now_ += tick_; }) {}

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::chrono::milliseconds tick_{0};
  message::MessageReceiver receiver_;

 public:
  patch::app_sender::AppSender sender;
};

}  // namespace tessaron::test_support
