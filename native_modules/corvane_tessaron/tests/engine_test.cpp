// The C entry points as a host uses them: plain C functions record each call
// with its thread and whether each text was NULL, "" or a text.
#include "corvane_tessaron/engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvane_tessaron/tessaron.h"
#include "crash_report/testing/recording_transport.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/value.hpp"
#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build_store.hpp"

namespace corvane_tessaron {
namespace {

using crash_report::testing::at;
using crash_report::testing::str;
using namespace std::chrono_literals;

// Every bounded wait for something that must come: only a failure waits it
// out, so it is long enough for a machine under heavy load.
constexpr auto kWait = std::chrono::seconds(60);

// One call of a command function: a text, or nullopt for NULL.
struct Answer {
  std::thread::id thread;
  std::optional<std::string> result, error, progress;
};

std::optional<std::string> text_of(const char* text) {
  return text == nullptr ? std::nullopt : std::optional<std::string>(text);
}

// The user data of one command.
struct CommandCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Answer> answers;

  std::vector<Answer> wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, kWait, [&] { return answers.size() >= count; });
    return answers;
  }
};

extern "C" void record_answer(const char* result, const char* error, const char* progress, void* user_data) {
  auto& calls = *static_cast<CommandCalls*>(user_data);
  // Notified under the lock: the waiting test may end (and free `calls`)
  // as soon as the lock is free.
  std::lock_guard lock(calls.mutex);
  calls.answers.push_back({std::this_thread::get_id(), text_of(result), text_of(error), text_of(progress)});
  calls.changed.notify_all();
}

// The user data of one engine's event functions.
struct EventCalls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> states, errors, analytics;
  // Set once tessaron_destroy has returned: an event after it is a fault.
  std::atomic<bool> destroyed{false};
  std::atomic<int> after_destroy{0};
  // Run inside the state function, on the engine's thread; guarded by
  // `mutex` (set it through `set_on_state`).
  std::function<void()> on_state;

  void set_on_state(std::function<void()> function) {
    std::lock_guard lock(mutex);
    on_state = std::move(function);
  }
  // Notified under the lock: the waiting test may end (and free this) as
  // soon as the lock is free.
  void add(std::vector<std::string>& to, const char* json) {
    if (destroyed) ++after_destroy;
    std::lock_guard lock(mutex);
    to.emplace_back(json);
    changed.notify_all();
  }
  bool wait_for_states(std::size_t count) {
    return wait_until([&] { return states.size() >= count; });
  }
  // Waits until `done` (called under the lock) holds.
  template <class Done>
  bool wait_until(Done done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, done);
  }
  std::string last_state() {
    std::lock_guard lock(mutex);
    return states.empty() ? "" : states.back();
  }
};

extern "C" void record_state(const char* json, void* user_data) {
  auto& events = *static_cast<EventCalls*>(user_data);
  std::function<void()> on_state;
  {
    std::lock_guard lock(events.mutex);
    on_state = events.on_state;
  }
  events.add(events.states, json);
  if (on_state) on_state();
}
extern "C" void record_error(const char* json, void* user_data) {
  auto& events = *static_cast<EventCalls*>(user_data);
  events.add(events.errors, json);
}
extern "C" void record_analytics(const char* json, void* user_data) {
  auto& events = *static_cast<EventCalls*>(user_data);
  events.add(events.analytics, json);
}

std::uint64_t code_of(const std::string& error_json) {
  return std::get<std::uint64_t>(at(tessaron_json::from_str<tessaron_json::Value>(error_json), "code").data());
}

// Patches that run until the test ends them; thread-safe, since the real
// manager starts them on its own thread.
class ScriptedPatches final : public application_manager::Operations {
 public:
  void update(application_manager::PatchOperation operation) override {
    {
      std::lock_guard lock(mutex_);
      patches_.push_back(std::move(operation));
    }
    changed_.notify_all();
  }
  void repair(application_manager::PatchOperation operation) override { update(std::move(operation)); }
  void uninstall(tessaron::message::MessageSender, tessaron::application_info::ApplicationInfo) override {}
  void cancel(tessaron::message::MessageSender, tessaron::application_info::ApplicationInfo) override {}
  void run_launch_setup(const absolute_path::AbsolutePath&, const std::string&,
                        const tessaron::message::ReplyFunction&) override {}

  // The first patch started, once it has started.
  std::optional<application_manager::PatchOperation> wait_for_patch() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kWait, [&] { return !patches_.empty(); })) return std::nullopt;
    return patches_.front();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<application_manager::PatchOperation> patches_;
};

class EngineTest : public ::testing::Test {
 protected:
  ~EngineTest() override {
    if (engine_ != nullptr) destroy();
  }

  std::string config_json() const {
    return R"({"user_token": "token", "user_id": "7", "api_endpoint": ")" + api_endpoint_ + R"(", "install_paths": [")" +
           games_.path().string() + R"("], "platform": "linux"})";
  }

  void create(bool scripted = true) {
    application_manager::ManagerOptions options;
    if (scripted) options.operations = patches_;
    engine_ = create_engine(config_json().c_str(), logs_.path().c_str(), &record_state, &record_error,
                            &record_analytics, &events_, std::move(options));
    ASSERT_NE(engine_, nullptr);
    ASSERT_TRUE(events_.wait_for_states(1));
  }

  // Sends a command; the answers given before tessaron_command returned.
  std::vector<Answer> command(const std::string& json, CommandCalls& calls) {
    tessaron_command(engine_, json.c_str(), &record_answer, &calls);
    std::lock_guard lock(calls.mutex);
    return calls.answers;
  }
  std::vector<Answer> command(const std::string& json) {
    CommandCalls calls;
    return command(json, calls);
  }

  void destroy() {
    tessaron_destroy(engine_);
    events_.destroyed = true;
    engine_ = nullptr;
  }

  // Whether the manager has ended (it releases the operations it holds).
  bool wait_until_manager_ended() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (patches_.use_count() > 1) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A branch with a patch running in a scripted operation.
  std::optional<application_manager::PatchOperation> start_patch() {
    const std::string branch = R"("application_id": "7", "branch_id": "9")";
    EXPECT_EQ(command(R"({"command": "SetTargetManifest", "application_name": "Seven", )" + branch +
                      R"(, "build_id": "b-1", "manifest_ids": ["m-1"], "install_path": ")" + games_.path().string() +
                      R"("})")
                  .size(),
              1u);
    EXPECT_EQ(command(R"({"command": "SetCurrentTask", "action": "Patch", "user_id": "", "user_token": "", )" + branch +
                      "}")
                  .size(),
              1u);
    EXPECT_EQ(command(R"({"command": "Resume"})").size(), 1u);
    return patches_->wait_for_patch();
  }

  // Targets the served build, makes it the current task and resumes; the
  // branch's identifiers as command members.
  std::string start_install(const tessaron_testing::PublishedBuild& build) {
    const std::string branch =
        R"("application_id": ")" + build.application_id + R"(", "branch_id": ")" + build.branch_id + R"(")";
    command(R"({"command": "SetTargetManifest", "application_name": "Served", )" + branch + R"(, "build_id": ")" +
            build.build_id + R"(", "manifest_ids": [")" + build.manifests.at(0).id + R"("], "install_path": ")" +
            games_.path().string() + R"("})");
    command(R"({"command": "SetCurrentTask", "action": "Patch", "user_id": "7", "user_token": "token", )" +
            branch + "}");
    command(R"({"command": "Resume"})");
    return branch;
  }

  // Waits until the state shows `build` installed, then checks that no
  // error was reported, that the record is complete and that its content
  // equals `tree`; the install directory, or empty after a failed check.
  std::filesystem::path wait_for_install(const tessaron_testing::PublishedBuild& build,
                                         const std::filesystem::path& tree) {
    const std::string installed = R"("build_id": ")" + build.build_id + R"(")";
    const bool ended = events_.wait_until([&] {
      return !events_.errors.empty() || events_.states.back().find(installed) != std::string::npos;
    });
    EXPECT_TRUE(ended) << events_.last_state();
    if (!ended) return {};
    {
      std::lock_guard lock(events_.mutex);
      EXPECT_TRUE(events_.errors.empty()) << events_.errors.front();
      if (!events_.errors.empty()) return {};
    }
    const tessaron_json::Value state = tessaron_json::from_str<tessaron_json::Value>(events_.last_state());
    const auto& record = at(at(at(state, "applications"), build.application_id), build.branch_id);
    const std::filesystem::path install_dir = str(at(record, "install_path"));
    EXPECT_EQ(str(at(at(record, "state"), "type")), "complete");
    EXPECT_EQ(tessaron_testing::run({"diff", "-r", "-q", tree.native(), (install_dir / "content").native()}).exit_code,
              0);
    return install_dir;
  }

  // The analytics events named `name` so far.
  std::size_t analytics_named(const std::string& name) {
    std::lock_guard lock(events_.mutex);
    std::size_t n = 0;
    for (const std::string& json : events_.analytics) n += json.find('"' + name + '"') != std::string::npos;
    return n;
  }

  std::string api_endpoint_ = "http://127.0.0.1:9";
  tessaron_testing::TempDir games_{"tessaron-engine-games"};
  tessaron_testing::TempDir logs_{"tessaron-engine-logs"};
  std::shared_ptr<ScriptedPatches> patches_ = std::make_shared<ScriptedPatches>();
  EventCalls events_;
  void* engine_ = nullptr;
};

TEST_F(EngineTest, ImmediateAnswersArriveOnTheCallingThreadWithNullForWhatIsUnused) {
  create();
  const auto here = std::this_thread::get_id();

  const std::vector<Answer> pause = command(R"({"command": "Pause"})");
  ASSERT_EQ(pause.size(), 1u);
  EXPECT_EQ(pause[0].thread, here);
  EXPECT_EQ(pause[0].result, "{}");
  EXPECT_EQ(pause[0].error, std::nullopt);
  EXPECT_EQ(pause[0].progress, std::nullopt);

  for (const std::string text : {"", "not json", "{\"command\": \"Jump\"}"}) {
    const std::vector<Answer> unread = command(text);
    ASSERT_EQ(unread.size(), 1u) << text;
    EXPECT_EQ(unread[0].thread, here);
    EXPECT_EQ(unread[0].result, std::nullopt);
    ASSERT_TRUE(unread[0].error.has_value());
    EXPECT_EQ(code_of(*unread[0].error), 2047u) << text;
    EXPECT_EQ(unread[0].progress, std::nullopt);
  }
}

TEST_F(EngineTest, ADirectoryQueryOfANonexistentPathIsAnsweredForItsParent) {
  create();
  // An invalid byte in the path is read as U+FFFD; neither path exists.
  const std::filesystem::path missing = games_.path() / "not\xff-there" / "deeper";
  const std::vector<Answer> answer =
      command(R"({"command": "QueryDirectory", "path": ")" + missing.string() + R"("})");
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_TRUE(answer[0].result.has_value()) << answer[0].error.value_or("");
  EXPECT_EQ(answer[0].error, std::nullopt);
  const tessaron_json::Value read = tessaron_json::from_str<tessaron_json::Value>(*answer[0].result);
  EXPECT_EQ(str(at(read, "type")), "QueryDirectory");
  EXPECT_EQ(std::get<bool>(at(read, "has_permission").data()), true);
  for (const char* size : {"available_kb", "total_kb"}) {
    const std::string kb = str(at(read, size));
    EXPECT_FALSE(kb.empty());
    EXPECT_EQ(kb.find_first_not_of("0123456789"), std::string::npos) << size << ": " << kb;
  }
  // The probe leaves nothing behind.
  EXPECT_TRUE(std::filesystem::is_empty(games_.path()));

  const std::vector<Answer> relative = command(R"({"command": "QueryDirectory", "path": "games"})");
  ASSERT_EQ(relative.size(), 1u);
  ASSERT_TRUE(relative[0].error.has_value());
  EXPECT_EQ(code_of(*relative[0].error), 9001u);
}

TEST_F(EngineTest, RunLaunchSetupIsAnsweredLaterFromAnotherThreadWithEmptyTexts) {
  create();
  CommandCalls calls;
  // The manager may answer before the call has returned, but never on the
  // calling thread.
  command(R"({"command": "RunLaunchSetup", "application_id": "unknown", "branch_id": "1"})", calls);
  const std::vector<Answer> later = calls.wait_for(1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0].thread, std::this_thread::get_id());
  EXPECT_EQ(later[0].result, "");
  ASSERT_TRUE(later[0].error.has_value());
  EXPECT_EQ(code_of(*later[0].error), 101u);
  EXPECT_EQ(later[0].progress, "");
}

TEST_F(EngineTest, AfterTheManagerHasEndedRequestsFailButDirectoryQueriesAreAnswered) {
  create();
  // The manager ends on Stop; the scripted patch holds one of its senders.
  std::optional<application_manager::PatchOperation> patch = start_patch();
  ASSERT_TRUE(patch.has_value());
  ASSERT_TRUE(patch->sender.send(tessaron::message::Stop{}));
  patch->sender.send(tessaron::message::UpdateExitEvent{"7", "9", tessaron_error::Error(
                                                                     tessaron_error::TessaronError::Interrupted())});
  patch.reset();
  ASSERT_TRUE(wait_until_manager_ended());

  const std::vector<Answer> resume = command(R"({"command": "Resume"})");
  ASSERT_EQ(resume.size(), 1u);
  ASSERT_TRUE(resume[0].error.has_value());
  EXPECT_EQ(code_of(*resume[0].error), 2016u);

  CommandCalls setup;
  const std::vector<Answer> launch =
      command(R"({"command": "RunLaunchSetup", "application_id": "7", "branch_id": "9"})", setup);
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_EQ(code_of(launch[0].error.value_or("{}")), 2016u);

  const std::vector<Answer> query =
      command(R"({"command": "QueryDirectory", "path": ")" + games_.path().string() + R"("})");
  ASSERT_EQ(query.size(), 1u);
  EXPECT_TRUE(query[0].result.has_value());
}

TEST_F(EngineTest, AConfigurationThatCannotBeReadCreatesNoEngine) {
  for (const char* config : {"", "{", R"({"user_token": ""})", "[1, 2]"}) {
    ::testing::internal::CaptureStderr();
    void* engine = tessaron_create(config, logs_.path().c_str(), &record_state, &record_error, &record_analytics,
                                   &events_);
    const std::string stderr_text = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(engine, nullptr) << config;
    EXPECT_EQ(stderr_text.rfind("Failed to parse Config: ", 0), 0u) << stderr_text;
  }
  std::lock_guard lock(events_.mutex);
  EXPECT_TRUE(events_.states.empty());
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(EngineTest, NoEventFunctionRunsAfterDestroyWhileThePatchRunsToItsEnd) {
  create();
  std::optional<application_manager::PatchOperation> patch = start_patch();
  ASSERT_TRUE(patch.has_value());
  destroy();

  // The manager goes on: Stop interrupts the patch, which reports and exits.
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!patch->interrupt.is_interrupted() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(patch->interrupt.is_interrupted());
  patch->sender.send(tessaron::message::TransitionEvent{"7", "9", tessaron::patch::Stage::Patching, 1, 1, 0, 1, 2,
                                                      true});
  patch->sender.send(tessaron::message::UpdateExitEvent{"7", "9", tessaron_error::Error(
                                                                     tessaron_error::TessaronError::Interrupted())});
  patch.reset();
  ASSERT_TRUE(wait_until_manager_ended());
  EXPECT_EQ(events_.after_destroy, 0);
}

TEST_F(EngineTest, DestroyWaitsForAnEventCallInProgress) {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false, release = false;
  create();
  events_.set_on_state([&] {
    std::unique_lock lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait_for(lock, kWait, [&] { return release; });
  });
  EXPECT_EQ(command(R"({"command": "Resume"})").size(), 1u);  // published after it is handled
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kWait, [&] { return inside; }));
  }
  std::atomic<bool> returned{false};
  std::thread destroying([&, engine = std::exchange(engine_, nullptr)] {
    tessaron_destroy(engine);
    returned = true;
  });
  // A moment for a destroy that does not wait to return.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  destroying.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(wait_until_manager_ended());
}

TEST_F(EngineTest, DestroyFromInsideAnEventFunctionDoesNotWaitForItself) {
  create();
  std::atomic<bool> destroyed_inside{false};
  void* engine = engine_;
  events_.set_on_state([&] {
    if (destroyed_inside.exchange(true)) return;
    tessaron_destroy(engine);
    events_.destroyed = true;
  });
  engine_ = nullptr;
  CommandCalls calls;
  tessaron_command(engine, R"({"command": "Resume"})", &record_answer, &calls);
  ASSERT_TRUE(wait_until_manager_ended());
  EXPECT_TRUE(destroyed_inside);
  EXPECT_EQ(events_.after_destroy, 0);
}

// The engine with the patching engine's own operations: it starts, and a
// name with characters outside letters, digits, '_', ' ' and '-' makes its
// directory.
TEST_F(EngineTest, TheRealEngineStartsAndNamesInstallDirectories) {
  create(/*scripted=*/false);
  EXPECT_EQ(events_.last_state(), R"({
  "applications": {},
  "current_task": null,
  "next_task": null,
  "paused": true
})");
  const std::vector<Answer> target =
      command(R"({"command": "SetTargetManifest", "application_id": "100", "application_name": "My Game: Deluxe!",)"
              R"( "branch_id": "100", "build_id": "b-1", "manifest_ids": ["m-1"], "install_path": ")" +
              games_.path().string() + R"("})");
  ASSERT_EQ(target.size(), 1u);
  EXPECT_EQ(target[0].result, "{}");
  ASSERT_TRUE(events_.wait_for_states(2));
  const tessaron_json::Value state = tessaron_json::from_str<tessaron_json::Value>(events_.last_state());
  EXPECT_EQ(str(at(at(at(at(state, "applications"), "100"), "100"), "install_path")),
            (games_.path() / "My Game Deluxe").string());
  std::lock_guard lock(events_.mutex);
  EXPECT_TRUE(events_.errors.empty());
}

// The patching engine's own operations run: an update that cannot reach
// the store fails and pauses the engine, and the uninstall removes what the
// update had made.
TEST_F(EngineTest, TheRealEngineRunsThePatchingEnginesOperations) {
  const tessaron_testing::FakeStore store;  // knows no build: 404
  api_endpoint_ = store.url();
  create(/*scripted=*/false);
  const std::string branch = R"("application_id": "7", "branch_id": "9")";
  command(R"({"command": "SetTargetManifest", "application_name": "Seven", )" + branch +
          R"(, "build_id": "b-1", "manifest_ids": ["m-1"], "install_path": ")" + games_.path().string() + R"("})");
  command(R"({"command": "SetCurrentTask", "action": "Patch", "user_id": "u", "user_token": "t", )" + branch + "}");
  command(R"({"command": "Resume"})");
  ASSERT_TRUE(events_.wait_until([&] { return !events_.errors.empty(); }));
  ASSERT_TRUE(events_.wait_until([&] {
    return events_.states.back().find(R"("paused": true)") != std::string::npos &&
           events_.states.back().find(R"("current_task": null)") == std::string::npos;
  })) << events_.last_state();
  {
    std::lock_guard lock(events_.mutex);
    // The update's own failure, reported for its branch.
    EXPECT_EQ(str(at(tessaron_json::from_str<tessaron_json::Value>(events_.errors.front()), "application_id")), "7")
        << events_.errors.front();
    EXPECT_EQ(events_.errors.front().find("not part of this build"), std::string::npos) << events_.errors.front();
  }
  const std::filesystem::path install_dir = games_.path() / "Seven - 9";

  command(R"({"command": "Uninstall", )" + branch + "}");
  ASSERT_TRUE(events_.wait_until(
      [&] { return events_.states.back().find(R"("applications": {})") != std::string::npos; }))
      << events_.last_state();
  EXPECT_FALSE(std::filesystem::exists(install_dir));
}

// The whole road through the real module's engine: a published build is
// installed from the store and recorded as installed.
TEST_F(EngineTest, TheRealEngineInstallsAServedBuild) {
  tessaron_testing::ServedBuildsOptions options;
  options.size = 256 * 1024;
  options.chunk_size = 16 * 1024;
  tessaron_testing::ServedBuilds served(options);
  const tessaron_testing::PublishedBuild& build = served.first();
  api_endpoint_ = served.store().url();
  create(/*scripted=*/false);

  const std::string branch = start_install(build);
  const std::filesystem::path install_dir = wait_for_install(build, served.first_tree());
  ASSERT_FALSE(install_dir.empty());
  EXPECT_TRUE(std::filesystem::exists(install_dir / "application_info.json"));
  {
    std::lock_guard lock(events_.mutex);
    ASSERT_FALSE(events_.analytics.empty());
    EXPECT_NE(events_.analytics.back().find("gl_patch_complete"), std::string::npos) << events_.analytics.back();
  }

  // The build has no install scripts: the launch setup's one answer is its
  // final result, in the result slot.
  CommandCalls setup;
  command(R"({"command": "RunLaunchSetup", )" + branch + "}", setup);
  const std::vector<Answer> answers = setup.wait_for(1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].thread, std::this_thread::get_id());
  EXPECT_EQ(answers[0].result, "{}");
  EXPECT_EQ(answers[0].error, "");
  EXPECT_EQ(answers[0].progress, "");
}

// A user who pauses and changes their mind at once: Resume arrives before
// the interrupted patch has exited. The task goes on by itself, without the
// host sending it again, and the install completes.
TEST_F(EngineTest, PauseThenResumeAtOnceDuringATransferCompletesTheInstall) {
  tessaron_testing::ServedBuildsOptions options;
  options.size = 256 * 1024;
  options.chunk_size = 16 * 1024;
  tessaron_testing::ServedBuilds served(options);
  const tessaron_testing::PublishedBuild& build = served.first();
  // Slow blocks keep the transfer running while the two commands arrive.
  served.store().inject(
      tessaron_testing::Fault::slow(served.blocks_path() + "*", 16 * 1024).always());
  api_endpoint_ = served.store().url();
  create(/*scripted=*/false);

  start_install(build);
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (served.store().count("GET", served.blocks_path() + "*") == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(served.store().count("GET", served.blocks_path() + "*"), 0u);
  ASSERT_EQ(command(R"({"command": "Pause"})").size(), 1u);
  ASSERT_EQ(command(R"({"command": "Resume"})").size(), 1u);
  served.store().clear_faults();

  ASSERT_FALSE(wait_for_install(build, served.first_tree()).empty());
  // The patch was interrupted and started again.
  EXPECT_EQ(analytics_named("gl_patch_paused"), 1u);
  EXPECT_EQ(analytics_named("gl_patch_started"), 2u);
}

}  // namespace
}  // namespace corvane_tessaron
