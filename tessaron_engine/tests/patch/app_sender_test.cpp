/*
 * Checks when the sender puts an event on its channel and what that event holds. A probe supplies
 * a clock moved by hand and reads back what arrived, so elapsed time is exact and no case sleeps.
 * Of the calls tried here, transition() alone waits for the throttle: the others go out even while
 * the clock stands still. Once the receiving end is closed, a send throws SendFailed.
 */
#include "tessaron/patch/app_sender.hpp"

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "tessaron_error/error.hpp"

namespace tessaron::patch::app_sender {
namespace {

using std::chrono::milliseconds;
using test_support::AppSenderProbe;

const Progress kSome{0, 0, 0, 1, 2};

// One step of a throttle scenario: move the clock, then call.
struct Step {
  // Relative to the step before, so waits add up: in the second case three steps of 100 ms reach
  // 300 ms after the sent one, which passes 250.
  int advance_ms;
  enum Call { Throttled, Forced } call;
  bool sent;
};

// The third case sends throttled at 251 ms, forced at 451 and throttled at 511. The last is 260 ms
// after the throttled send but only 60 after the forced one, so it goes out because a forced send
// leaves the throttle's reference time alone.
TEST(AppSenderTest, ThrottledTransitionsNeedMoreThan250MillisecondsSinceTheLastOneSent) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"exactly 250 ms after creation is not enough, 251 is",
       {{250, Step::Throttled, false}, {1, Step::Throttled, true}}},
      {"after a sent one, 100 and 200 ms later nothing, 300 ms later again",
       {{251, Step::Throttled, true}, {100, Step::Throttled, false}, {100, Step::Throttled, false},
        {100, Step::Throttled, true}}},
      {"a forced send does not restart the throttle",
       {{251, Step::Throttled, true}, {200, Step::Forced, true}, {60, Step::Throttled, true}}},
      {"forced sends right after creation do not delay the first throttled one",
       {{0, Step::Forced, true}, {0, Step::Forced, true}, {251, Step::Throttled, true}}},
      {"a clock that has not moved sends nothing", {{0, Step::Throttled, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh probe per case, or the last sent time would carry over into the next one.
    AppSenderProbe probe;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      probe.advance(milliseconds(step.advance_ms));
      if (step.call == Step::Throttled) {
        probe.sender.transition(kSome, Stage::Patching);
      } else {
        probe.sender.force_transition(kSome, Stage::Patching);
      }
      // Expects this step's events alone, so transitions() must hand over what came since the
      // previous call; a running total would fail on a quiet step after a sent one.
      EXPECT_EQ(probe.transitions().size(), step.sent ? 1u : 0u) << "step " << i;
    }
  }
}

TEST(AppSenderTest, AClockGoingBackwardsSendsNothing) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(5)};
  auto [tx, rx] = message::channel();
  // The lambda reads now by reference, so the change below reaches the sender. Elapsed time
  // becomes minus one hour, which must count as too little rather than wrap to a large value.
  AppSender sender(tx, "a", "b", [&] { return now; });
  now -= std::chrono::hours(1);
  sender.transition(kSome, Stage::Patching);
  EXPECT_FALSE(rx.try_recv().has_value());
}

TEST(AppSenderTest, TransitionsCarryTheBranchAndSendByteCountsInKibibytes) {
  AppSenderProbe probe;
  // The first two are byte counts, divided by 1024 and rounded down: 1023 gives 0 and 2048 gives
  // 2. The other three numbers pass through as they are.
  const Progress progress{1023, 2048, 7, 8, 9};
  probe.sender.force_transition(progress, Stage::Patching);
  probe.sender.planning(progress);
  probe.sender.paused(progress, Stage::Patching);
  probe.sender.pausing(progress);

  // paused() keeps the stage it is given and sets the flag, while pausing() sends its own stage
  // with the flag clear.
  const auto event = [](Stage stage, bool paused) {
    return message::TransitionEvent{"app-1", "branch-2", stage, 0, 2, 7, 8, 9, paused};
  };
  EXPECT_EQ(probe.transitions(), (std::vector<message::TransitionEvent>{
                                     event(Stage::Patching, false),
                                     event(Stage::Planning, false),
                                     event(Stage::Patching, true),
                                     event(Stage::Pausing, false),
                                 }));
}

TEST(AppSenderTest, ExitAndAnalyticsEventsCarryTheirPayloadUnchanged) {
  AppSenderProbe probe;
  manifest::Manifest installed;
  installed.ids = {"77"};
  probe.sender.update_exit(installed);
  probe.sender.uninstall_exit(message::exit_success());
  probe.sender.cancel_exit(tessaron_error::Error(tessaron_error::TessaronError::Interrupted()));
  probe.sender.analytics(message::VerificationFailureEvent{"x", "y", 3, 1});

  auto events = probe.drain();
  ASSERT_EQ(events.size(), 4u);
  const auto& update = std::get<message::UpdateExitEvent>(events[0]);
  EXPECT_EQ(update.application_id, "app-1");
  EXPECT_EQ(update.branch_id, "branch-2");
  ASSERT_TRUE(update.result.ok());
  EXPECT_EQ(update.result.value().ids, std::vector<std::string>{"77"});

  const auto& uninstall = std::get<message::UninstallExitEvent>(events[1]);
  EXPECT_EQ(uninstall.branch_id, "branch-2");
  EXPECT_TRUE(uninstall.result.ok());

  const auto& cancel = std::get<message::CancelExitEvent>(events[2]);
  ASSERT_FALSE(cancel.result.ok());
  EXPECT_TRUE(tessaron_error::is_interrupted(cancel.result.error()));

  // Analytics keep the identifiers they were made with.
  const auto& analytics = std::get<message::AnalyticsEvent>(events[3]);
  EXPECT_EQ(std::get<message::VerificationFailureEvent>(analytics),
            (message::VerificationFailureEvent{"x", "y", 3, 1}));
}

TEST(AppSenderTest, EverySendToAManagerThatHasEndedThrowsSendFailed) {
  AppSenderProbe probe;
  probe.close();
  // Moves past the 250 ms limit; without this the throttled transition would return before trying
  // to send, and nothing would be thrown.
  probe.advance(milliseconds(300));
  const std::vector<std::pair<const char*, std::function<void()>>> sends = {
      {"transition", [&] { probe.sender.transition(kSome, Stage::Patching); }},
      {"force_transition", [&] { probe.sender.force_transition(kSome, Stage::Patching); }},
      {"paused", [&] { probe.sender.paused(kSome, Stage::Patching); }},
      {"pausing", [&] { probe.sender.pausing(kSome); }},
      {"update_exit", [&] { probe.sender.update_exit(manifest::Manifest{}); }},
      {"uninstall_exit", [&] { probe.sender.uninstall_exit(message::exit_success()); }},
      {"cancel_exit", [&] { probe.sender.cancel_exit(message::exit_success()); }},
      {"analytics", [&] { probe.sender.analytics(message::VerificationFailureEvent{}); }},
  };
  for (const auto& [name, send] : sends) {
    SCOPED_TRACE(name);
    try {
      send();
      ADD_FAILURE() << "no failure";
    } catch (const SendFailed& e) {
      EXPECT_STREQ(e.what(), "[app_sender] Send to parent thread failed.");
    }
  }
}

}  // namespace
}  // namespace tessaron::patch::app_sender
