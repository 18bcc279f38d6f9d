/*
 * Checks the values that operations and the manager exchange, from single events up to the channel
 * that carries them. The early tests build events with transition() and one_event_per_variant()
 * and compare tags, names, text forms and results. The later ones wrap requests and events in a
 * Message and send them through channel(), first on one thread to fix the delivery order, then to
 * a second thread to fix where a reply function runs.
 */
#include "tessaron/message/message.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::message {
namespace {

using namespace std::chrono_literals;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_json::debug_string;

// The five counters differ so that two swapped fields show up in the text form and in
// progress_counters(): disk 1, network 2, reader 3, progress 4, total 5.
TransitionEvent transition(bool paused) {
  return TransitionEvent{"10", "20", patch::Stage::Patching, 1, 2, 3, 4, 5, paused};
}

// Holds one sample per alternative, in tag order, because the tests take a sample's position as
// its expected tag. A new alternative needs its sample at the matching position.
std::vector<Event> one_event_per_variant() {
  std::vector<Event> events;
  events.emplace_back(transition(false));
  events.emplace_back(UninstallExitEvent{"10", "20", exit_success()});
  events.emplace_back(CancelExitEvent{"10", "20", Error(TessaronError::Interrupted())});
  events.emplace_back(UpdateExitEvent{"10", "20", manifest::Manifest{}});
  events.emplace_back(AnalyticsEvent(VerificationFailureEvent{"10", "20", 7, 0}));
  return events;
}

TEST(EventTest, VariantsInTagOrderNameTheirBranch) {
  const std::vector<Event> events = one_event_per_variant();
  // Must stop the test on a mismatch, since the loop below indexes kEventNames by the position of
  // each sample.
  ASSERT_EQ(events.size(), std::size(kEventNames));
  for (std::size_t tag = 0; tag < events.size(); ++tag) {
    EXPECT_EQ(events[tag].index(), tag);
    EXPECT_EQ(events[tag].name(), kEventNames[tag]);
    EXPECT_EQ(events[tag].application_id(), "10");
    EXPECT_EQ(events[tag].branch_id(), "20");
  }
}

TEST(EventTest, TextForms) {
  const Error interrupted(TessaronError::Interrupted());
  const std::vector<Event> events = one_event_per_variant();
  // Entry i belongs to sample i, and the loop is bounded by the samples alone, so both lists must
  // grow together. The texts of the error and the manifest are computed, which leaves their exact
  // form to other tests.
  const std::string expected[] = {
      "Transition(TransitionEvent { application_id: \"10\", branch_id: \"20\", stage: Patching, "
      "disk_progress: 1, network_progress: 2, reader_progress: 3, progress: 4, total: 5, paused: false })",
      "UninstallExit(UninstallExitEvent { application_id: \"10\", branch_id: \"20\", result: Ok(()) })",
      "CancelExit(CancelExitEvent { application_id: \"10\", branch_id: \"20\", result: Err(" +
          interrupted.debug() + ") })",
      "UpdateExit(UpdateExitEvent { application_id: \"10\", branch_id: \"20\", result: Ok(" +
          debug_string(manifest::Manifest{}) + ") })",
      "Analytics(VerificationFailed(VerificationFailureEvent { application_id: \"10\", branch_id: \"20\", "
      "corrupted_chunks: 7, repair_attempts: 0 }))",
  };
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(debug_string(events[i]), expected[i]);
}

TEST(EventTest, ResultsHoldTheValueOrTheFailure) {
  manifest::Manifest installed;
  installed.size = 5'000'000;
  const UpdateExitEvent done{"a", "b", installed};
  ASSERT_TRUE(done.result.ok());
  EXPECT_EQ(done.result.value().size, 5'000'000u);

  // The failure wraps a second error, so 2080 shows that code() answers for the outer DiskFull and
  // not for its cause.
  const UpdateExitEvent failed{"a", "b", Error(TessaronError::DiskFull(Error(TessaronError::UnknownError())))};
  ASSERT_FALSE(failed.result.ok());
  EXPECT_EQ(tessaron_error::code(failed.result.error()), 2080);
  EXPECT_FALSE(tessaron_error::is_interrupted(failed.result.error()));

  const ExitResult interrupted = Error(TessaronError::Interrupted());
  EXPECT_TRUE(tessaron_error::is_interrupted(interrupted.error()));
  EXPECT_TRUE(exit_success().ok());
}

TEST(EventTest, TransitionCountersAsTheRecordTakesThem) {
  // The paused flag has no place among the counters: passing true here leaves 1 to 5 unchanged.
  EXPECT_EQ(transition(true).progress_counters(), (patch::Progress{1, 2, 3, 4, 5}));
}

TEST(MessageTest, WrapsARequestOrAnEvent) {
  // A request or an event converts to Message directly. One accessor returns a pointer and the
  // other null, in step with index(): 0 for a request, 1 for an event.
  const Message pause = Pause{};
  ASSERT_NE(pause.request(), nullptr);
  EXPECT_EQ(pause.event(), nullptr);
  EXPECT_EQ(pause.index(), 0u);
  EXPECT_EQ(debug_string(pause), "Request(Pause)");

  const Message event = transition(true);
  ASSERT_NE(event.event(), nullptr);
  EXPECT_EQ(event.request(), nullptr);
  EXPECT_EQ(event.index(), 1u);
  EXPECT_EQ(debug_string(event), "Event(" + debug_string(Event(transition(true))) + ")");

  const Message run = RunLaunchSetupRequest{"10", "20", ReplyFunction()};
  EXPECT_EQ(debug_string(run), "Request(RunLaunchSetup(RunLaunchSetupRequest { application_id: 10, branch_id: 20 }))");
}

TEST(MessageTest, OneSendingEndDeliversInOrderAndTheManagerMatchesEachMessage) {
  // The copied sender feeds the same queue, so sends that alternate between the two ends must come
  // out in call order.
  auto [sender, receiver] = channel();
  const MessageSender operation_sender = sender;  // an operation's copy
  ASSERT_TRUE(sender.send(Resume{}));
  ASSERT_TRUE(operation_sender.send(transition(false)));
  ASSERT_TRUE(sender.send(Uninstall{ApplicationBranch::from("10", "20")}));
  ASSERT_TRUE(operation_sender.send(UninstallExitEvent{"10", "20", exit_success()}));
  ASSERT_TRUE(sender.send(Stop{}));

  std::vector<std::string> handled;
  for (int i = 0; i < 5; ++i) {
    auto got = receiver.recv_timeout(1s);
    ASSERT_TRUE(got);
    // Matching takes two steps, each on the variant base: first request or event, then which
    // request. The Uninstall overload wins over the generic one, hence "uninstall 20" in the
    // result instead of the plain name.
    std::visit(Overloaded{
                   [&](Request& r) {
                     std::visit(Overloaded{[&](const Uninstall& u) { handled.push_back("uninstall " + u.branch.branch_id); },
                                           [&](const auto&) { handled.push_back(std::string(r.name())); }},
                                static_cast<Request::Base&>(r));
                   },
                   [&](Event& e) { handled.push_back(std::string(e.name())); },
               },
               static_cast<Message::Base&>(*got));
  }
  EXPECT_EQ(handled, (std::vector<std::string>{"Resume", "Transition", "uninstall 20", "UninstallExit", "Stop"}));
  // Empty, not Disconnected, because both senders are still alive here.
  EXPECT_EQ(receiver.try_recv().error(), thread_utils::RecvError::Empty);
}

// A reply function travels with its request to another thread and is called
// there; a request that never reaches the manager, or is still queued when the
// manager ends, never calls it.
TEST(MessageTest, ReplyFunctionsAreCalledOnlyByWhoeverHandlesTheRequest) {
  // Written by the reply on the manager thread and read here, so both are atomic. The replies
  // capture them by reference, so they are declared outside the blocks that own the channels.
  std::atomic<int> calls{0};
  std::atomic<std::thread::id> caller{};
  auto make_reply = [&] {
    return ReplyFunction([&](std::string_view, std::string_view result, std::string_view) {
      caller = std::this_thread::get_id();
      if (result == "done") ++calls;
    });
  };

  {
    auto [sender, receiver] = channel();
    ASSERT_TRUE(sender.send(RunLaunchSetupRequest{"10", "20", make_reply()}));
    // The thread takes the receiver over. A failed assertion inside only leaves the lambda, and
    // the count checked after the join then stays 0.
    std::thread manager([receiver = std::move(receiver)]() mutable {
      auto got = receiver.recv_timeout(5s);
      ASSERT_TRUE(got);
      auto* run = std::get_if<RunLaunchSetupRequest>(got->request());
      ASSERT_NE(run, nullptr);
      run->callback("", "done", "");
    });
    manager.join();
    EXPECT_EQ(calls, 1);
    EXPECT_NE(caller.load(), std::this_thread::get_id());
  }
  {
    // Queued, then the manager ends: released unhandled.
    auto [sender, receiver] = channel();
    ASSERT_TRUE(sender.send(RunLaunchSetupRequest{"10", "20", make_reply()}));
    { MessageReceiver gone = std::move(receiver); }
    // The manager has ended: sending fails and the message is released.
    EXPECT_FALSE(sender.send(RunLaunchSetupRequest{"10", "20", make_reply()}));
    EXPECT_TRUE(sender.is_closed());
  }
  // Still the single call from the first block: neither the queued request nor the refused one ran
  // its reply.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tessaron::message
