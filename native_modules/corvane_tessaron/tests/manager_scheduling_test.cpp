// The scheduling rules: pause, interruption and the promotion of tasks.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "manager_test_support.hpp"

namespace corvane_tessaron::application_manager::testing {
namespace {

using namespace tessaron::message;

// The scheduling state: the branches (application ids; every branch is
// "main") of the two tasks, whether a patch runs, whether the first patch
// started was interrupted, and whether the manager is paused.
struct Scheduling {
  std::optional<std::string> current;
  std::optional<std::string> next;
  bool running = false;
  bool interrupted = false;
  bool paused = false;
  friend bool operator==(const Scheduling&, const Scheduling&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Scheduling& s) {
    return os << "{current " << s.current.value_or("-") << ", next " << s.next.value_or("-") << ", running "
              << s.running << ", interrupted " << s.interrupted << ", paused " << s.paused << "}";
  }
};

enum class Start {
  Created,                // a new manager
  PausedWithCurrentA,     // A is the current task, the manager paused
  RunningA,               // A patches
  RunningANextB,          // A patches, B waits as next (A was interrupted by it)
  RunningANextBPaused,    // the same, then Pause
  RunningAPausedResumed,  // A patches, then Pause and Resume before it exits
  RunningAUninstalled,    // A patches, then Uninstall of A
  RunningACancelled,      // A patches, then Cancel of A
};

class SchedulingTest : public ManagerTest {
 protected:
  void set_up(Start setup) {
    start();
    target("A", "main");
    target("B", "main");
    switch (setup) {
      case Start::Created:
        break;
      case Start::PausedWithCurrentA:
        set_task("A", "main");
        break;
      case Start::RunningA:
        start_patch("A", "main");
        break;
      case Start::RunningANextB:
        start_patch("A", "main");
        set_task("B", "main");
        break;
      case Start::RunningANextBPaused:
        start_patch("A", "main");
        set_task("B", "main");
        request(Pause{});
        break;
      case Start::RunningAPausedResumed:
        start_patch("A", "main");
        request(Pause{});
        request(Resume{});
        break;
      case Start::RunningAUninstalled:
        start_patch("A", "main");
        request(Uninstall{ApplicationBranch::from("A", "main")});
        break;
      case Start::RunningACancelled:
        start_patch("A", "main");
        request(Cancel{ApplicationBranch::from("A", "main")});
        break;
    }
    host_.clear();
  }

  Scheduling observed() const {
    const auto id = [](const std::optional<Task>& t) {
      return t ? std::optional<std::string>(t->application_id) : std::nullopt;
    };
    return {id(manager_->current_task()), id(manager_->next_task()), manager_->patch_running(),
            !ops_->started.empty() && ops_->started.front().interrupted(), manager_->paused()};
  }
};

struct Row {
  const char* name;
  Start setup;
  std::function<Message()> trigger;  // handled once, without a further pass of the loop
  Scheduling want;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class SchedulingTable : public SchedulingTest, public ::testing::WithParamInterface<Row> {};

TEST_P(SchedulingTable, Row) {
  const Row& row = GetParam();
  set_up(row.setup);
  manager_->handle_message(row.trigger());
  EXPECT_EQ(observed(), row.want);
}

const ApplicationBranch kA = ApplicationBranch::from("A", "main");
const ApplicationBranch kB = ApplicationBranch::from("B", "main");

INSTANTIATE_TEST_SUITE_P(
    Rules, SchedulingTable,
    ::testing::Values(
        Row{"Resume", Start::Created, [] { return Message(Resume{}); }, {{}, {}, false, false, false}},
        Row{"Pause", Start::RunningA, [] { return Message(Pause{}); }, {"A", {}, true, true, true}},
        Row{"PauseWithoutAPatch", Start::PausedWithCurrentA, [] { return Message(Pause{}); },
            {"A", {}, false, false, true}},
        Row{"SetCurrentTaskOfTheCurrentTask", Start::RunningA,
            [] { return Message(SetCurrentTaskRequest{"A", "main", TaskAction::Repair, "u", "t"}); },
            {"A", {}, true, false, false}},
        Row{"SetCurrentTaskWhileAPatchRuns", Start::RunningA,
            [] { return Message(SetCurrentTaskRequest{"B", "main", TaskAction::Patch, "u", "t"}); },
            {"A", "B", true, true, false}},
        Row{"SetCurrentTaskWhileNoPatchRuns", Start::PausedWithCurrentA,
            [] { return Message(SetCurrentTaskRequest{"B", "main", TaskAction::Patch, "u", "t"}); },
            {"B", {}, false, false, true}},
        Row{"UninstallOfTheRunningPatch", Start::RunningA, [] { return Message(Uninstall{kA}); },
            {"A", {}, true, true, false}},
        Row{"CancelOfTheRunningPatch", Start::RunningA, [] { return Message(Cancel{kA}); },
            {"A", {}, true, true, false}},
        Row{"UninstallOfTheNextTasksBranch", Start::RunningANextB, [] { return Message(Uninstall{kB}); },
            {"A", {}, true, true, false}},
        Row{"CancelOfTheCurrentTaskNoPatchRuns", Start::PausedWithCurrentA, [] { return Message(Cancel{kA}); },
            {{}, {}, false, false, true}},
        Row{"UninstallExitOfTheNextTasksBranch", Start::RunningANextB,
            [] { return Message(UninstallExitEvent{"B", "main", exit_success()}); }, {"A", {}, true, true, false}},
        Row{"UninstallExitOfTheRunningBranch", Start::RunningA,
            [] { return Message(UninstallExitEvent{"A", "main", exit_success()}); }, {"A", {}, true, false, false}},
        Row{"UpdateExitSucceededNotPaused", Start::RunningANextB,
            [] { return update_exit_message("A", "main", installed_manifest(1)); },
            {"B", {}, false, true, false}},
        Row{"UpdateExitInterruptedNotPaused", Start::RunningANextB,
            [] { return update_exit_message("A", "main", Error(TessaronError::Interrupted())); },
            {"B", {}, false, true, false}},
        // The task stays when nothing took its place: the loop starts it
        // again.
        Row{"UpdateExitInterruptedAfterPauseAndResume", Start::RunningAPausedResumed,
            [] { return update_exit_message("A", "main", Error(TessaronError::Interrupted())); },
            {"A", {}, false, true, false}},
        Row{"UpdateExitInterruptedByUninstall", Start::RunningAUninstalled,
            [] { return update_exit_message("A", "main", Error(TessaronError::Interrupted())); },
            {{}, {}, false, true, false}},
        Row{"UpdateExitInterruptedByCancel", Start::RunningACancelled,
            [] { return update_exit_message("A", "main", Error(TessaronError::Interrupted())); },
            {{}, {}, false, true, false}},
        Row{"UpdateExitSucceededPaused", Start::RunningANextBPaused,
            [] { return update_exit_message("A", "main", installed_manifest(1)); },
            {"A", "B", false, true, true}},
        Row{"UpdateExitInterruptedPaused", Start::RunningANextBPaused,
            [] { return update_exit_message("A", "main", Error(TessaronError::Interrupted())); },
            {"A", "B", false, true, true}},
        Row{"UpdateExitFailed", Start::RunningANextB,
            [] { return update_exit_message("A", "main", Error(TessaronError::ChunkWriteFailed())); },
            {"A", "B", false, true, true}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The loop's start step: after a promotion the loop starts the new current
// task in its next pass.
TEST_F(SchedulingTest, TheLoopStartsTheCurrentTaskWhenNotPausedAndNoPatchRuns) {
  set_up(Start::PausedWithCurrentA);
  manager_->start_current_task();  // paused: nothing
  EXPECT_TRUE(ops_->started.empty());
  request(Resume{});
  ASSERT_EQ(ops_->started.size(), 1u);
  EXPECT_EQ(ops_->last().application_id(), "A");
  EXPECT_EQ(observed(), (Scheduling{"A", {}, true, false, false}));
  EXPECT_EQ(host_.analytics_names(), std::vector<std::string>{"gl_patch_started"});
  // One patch at a time.
  manager_->start_current_task();
  EXPECT_EQ(ops_->started.size(), 1u);
}

// A task of a branch being uninstalled is dropped with a warning; the task
// that moves up starts only in the next pass.
TEST_F(SchedulingTest, ATaskOfAnUninstallingBranchIsDroppedAndTheNextStartsInTheNextPass) {
  set_up(Start::RunningANextBPaused);
  request(Uninstall{kA});  // the running patch: pending until its exit
  ops_->started.front().exit_interrupted();
  pump();
  ASSERT_EQ(ops_->started.size(), 2u);  // the pending uninstall started
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Uninstall);
  EXPECT_EQ(observed(), (Scheduling{"A", "B", false, true, true}));  // paused: tasks stay

  ASSERT_TRUE(handle_->send(Message(Resume{})));
  EXPECT_EQ(manager_->run_pass(std::chrono::milliseconds(0)), ApplicationManager::Pass::Handled);
  manager_->start_current_task();
  EXPECT_EQ(observed(), (Scheduling{"B", {}, false, true, false}));
  EXPECT_EQ(ops_->started.size(), 2u);
  EXPECT_EQ(log().messages(tessaron_logging::Level::Warn, "corvane_tessaron::application_manager"),
            std::vector<std::string>{
                "Tried to patch an uninstalling application. application_id=\"A\" branch_id=\"main\""});
  manager_->start_current_task();
  ASSERT_EQ(ops_->started.size(), 3u);
  EXPECT_EQ(ops_->last().application_id(), "B");
}

TEST_F(SchedulingTest, PauseSendsPatchPausedForTheCurrentTaskEachTime) {
  set_up(Start::RunningA);
  request(Pause{});
  request(Pause{});
  EXPECT_EQ(host_.analytics_names(), (std::vector<std::string>{"gl_patch_paused", "gl_patch_paused"}));
  EXPECT_NE(host_.analytics()[0].find("\"nonce\": \"" + manager_->instance_id() + "\""), std::string::npos);

  // Also when no patch runs and the manager is paused already.
  ops_->started.front().exit_interrupted();
  pump();
  host_.clear();
  request(Pause{});
  EXPECT_EQ(host_.analytics_names(), std::vector<std::string>{"gl_patch_paused"});
}

TEST_F(SchedulingTest, PauseWithoutACurrentTaskOrWithoutItsRecordSendsNothing) {
  set_up(Start::Created);
  request(Pause{});
  EXPECT_TRUE(manager_->paused());
  EXPECT_TRUE(host_.analytics().empty());

  set_task("ghost", "main");
  request(Pause{});
  EXPECT_TRUE(host_.analytics().empty());
  EXPECT_TRUE(host_.errors().empty());
}

TEST_F(SchedulingTest, TheQueries) {
  set_up(Start::RunningANextB);
  EXPECT_TRUE(manager_->is_current_task("A", "main"));
  EXPECT_FALSE(manager_->is_current_task("A", "beta"));
  EXPECT_FALSE(manager_->is_current_task("B", "main"));
  EXPECT_EQ(manager_->get_patch_id("A", "main"), manager_->current_task()->patch_id);
  EXPECT_EQ(manager_->get_patch_id("C", "main"), manager_->instance_id());
  // The running branch keeps its current task; its next task would go.
  manager_->remove_task_if_not_patching("A", "main");
  EXPECT_EQ(observed().current, "A");
  manager_->remove_task_if_not_patching("B", "main");
  EXPECT_EQ(observed().next, std::nullopt);
}

// Another branch asked for after Pause but before the paused patch exited
// waits; the paused task runs first after Resume.
TEST_F(SchedulingTest, ATaskSetBeforeThePausedPatchExitsWaitsBehindIt) {
  set_up(Start::RunningA);
  request(Pause{});
  set_task("B", "main");
  EXPECT_EQ(observed(), (Scheduling{"A", "B", true, true, true}));
  ops_->started.front().exit_interrupted();
  pump();
  EXPECT_EQ(observed(), (Scheduling{"A", "B", false, true, true}));
  request(Resume{});
  ASSERT_EQ(ops_->started.size(), 2u);
  EXPECT_EQ(ops_->last().application_id(), "A");  // the paused task goes on
  ops_->last().update_exit(installed_manifest(1));
  pump();
  ASSERT_EQ(ops_->started.size(), 3u);
  EXPECT_EQ(ops_->last().application_id(), "B");
}

// Once the paused patch has exited, a new task replaces the current one.
TEST_F(SchedulingTest, ATaskSetAfterThePausedPatchExitedReplacesIt) {
  set_up(Start::RunningA);
  request(Pause{});
  ops_->started.front().exit_interrupted();
  pump();
  set_task("B", "main");
  EXPECT_EQ(observed(), (Scheduling{"B", {}, false, true, true}));
  request(Resume{});
  ASSERT_EQ(ops_->started.size(), 2u);
  EXPECT_EQ(ops_->last().application_id(), "B");
}

}  // namespace
}  // namespace corvane_tessaron::application_manager::testing
