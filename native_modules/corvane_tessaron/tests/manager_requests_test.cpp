// The manager's handling of host requests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "crash_report/testing/recording_transport.hpp"
#include "manager_test_support.hpp"
#include "tessaron/manifest/executable_command.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron_json/value.hpp"

namespace corvane_tessaron::application_manager::testing {
namespace {

using namespace tessaron::message;
using crash_report::testing::at;
using crash_report::testing::str;
using tessaron::application_info::Transition;
using tessaron_logging::Level;
namespace fs = std::filesystem;

constexpr std::string_view kManagerTarget = "corvane_tessaron::application_manager";

class RequestTest : public ManagerTest {
 protected:
  SetTargetManifestRequest target_request(std::string application_id, std::string name, std::string branch_id,
                                          std::optional<std::string> icon = std::nullopt) const {
    return SetTargetManifestRequest{std::move(application_id), std::move(name), std::move(icon),
                                    std::move(branch_id), "build-9", {"m-1", "m-2"}, root().string()};
  }
  bool has_debug(const std::string& line) const {
    const auto lines = debug_log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(RequestTest, SetTargetManifestMakesANewRecordInADirectoryNamedAfterTheApplication) {
  start();
  request(target_request("100", "My Game: Deluxe!", "100", "icon-1"));
  const ApplicationInfo& r = record("100", "100");
  ApplicationInfo want;
  want.application_id = "100";
  want.name = "My Game: Deluxe!";
  want.icon_hash = "icon-1";
  want.branch_id = "100";
  want.target_build_id = "build-9";
  want.target_manifest_ids = {"m-1", "m-2"};
  want.install_path = (root() / "My Game Deluxe").string();
  EXPECT_EQ(r, want);
  // The directory is claimed on disk with the record itself, so that no other
  // engine on the install path takes it too.
  EXPECT_EQ(ApplicationInfo::load(absolute_path::AbsolutePath::with_path(root() / "My Game Deluxe")), want);
  EXPECT_TRUE(has_debug(
      "Received set target manifest request. request=SetTargetManifestRequest { application_id: \"100\", "
      "application_name: \"My Game: Deluxe!\", application_icon: Some(\"icon-1\"), branch_id: \"100\", build_id: "
      "\"build-9\", manifest_ids: [\"m-1\", \"m-2\"], install_path: \"" +
      root().string() + "\" }"));

  request(target_request("100", "My Game: Deluxe!", "200"));
  EXPECT_EQ(record("100", "200").install_path, (root() / "My Game Deluxe - 200").string());

  // Again for the same branch: name, icon and target change, the directory stays.
  SetTargetManifestRequest again = target_request("100", "Other", "100");
  again.install_path = "/elsewhere";
  again.build_id = "build-10";
  again.manifest_ids = {};
  request(again);
  const ApplicationInfo& changed = record("100", "100");
  EXPECT_EQ(changed.name, "Other");
  EXPECT_EQ(changed.icon_hash, std::nullopt);  // no icon clears the old one
  EXPECT_EQ(changed.target_build_id, "build-10");
  EXPECT_TRUE(changed.target_manifest_ids.empty());
  EXPECT_EQ(changed.install_path, (root() / "My Game Deluxe").string());
}

// Regression: a name that cleans to nothing, with equal ids, made the
// shared install path itself the install directory.
TEST_F(RequestTest, ANameThatCleansToNothingFallsBackToTheApplicationId) {
  start();
  request(target_request("100", "???", "100"));
  EXPECT_EQ(record("100", "100").install_path, (root() / "100").string());

  // Nothing usable at all: refused, and the table is left as it was.
  request(target_request("..", "???", ".."));
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2049});
  EXPECT_EQ(error_description(host_.errors()[0]),
            "Application info save failed. inner=no install directory name can be made from "
            "application_name=\"???\" application_id=\"..\"");
  EXPECT_EQ(manager_->applications().count(".."), 0u);
  EXPECT_EQ(host_.last_state().applications.count(".."), 0u);
}

// Regression: the branch id appended to the directory name was not cleaned.
TEST_F(RequestTest, TheBranchIdInTheDirectoryNameIsCleaned) {
  start();
  request(target_request("100", "Game", "x/../../.."));
  EXPECT_EQ(record("100", "x/../../..").install_path, (root() / "Game - x").string());
}

// Regression: a new record took the directory of its cleaned name whatever
// was there: another application whose name cleans alike (loaded, or targeted
// earlier and not saved yet), a record that failed to load, a user's folder.
TEST_F(RequestTest, ANewRecordNeverTakesAnotherRecordsDirectory) {
  const auto put = [](const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    tessaron_testing::write_file(path, bytes);
  };
  ApplicationInfo loaded = make_record(root(), "9", "9");
  loaded.install_path = (root() / "Space Game").string();
  fs::create_directories(loaded.install_path);
  loaded.save();
  put(root() / "Broken" / "application_info.json", "{\"application_id\": ");
  put(root() / "Mine" / "MANIFEST", "mine");
  put(root() / "Mine" / "downloading" / "notes.txt", "mine");
  put(root() / "Left" / "content" / "saves" / "slot1.sav", "progress");
  put(root() / "Left" / ".lock", "");
  start();
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2034});  // Broken

  struct Case {
    const char* application_id;
    const char* name;
    fs::path want;
  };
  const std::vector<Case> cases = {
      {"1", "Space Game!", root() / "Space Game (2)"},   // beside a loaded record
      {"2", "Space: Game", root() / "Space Game (3)"},   // beside one not saved yet
      {"3", "Broken", root() / "Broken (2)"},            // a record that failed to load
      {"4", "Mine.", root() / "Mine (2)"},               // a user's folder
      {"5", "Left", root() / "Left"},                    // what an uninstall left
  };
  for (const Case& c : cases) {
    request(target_request(c.application_id, c.name, c.application_id));
    EXPECT_EQ(record(c.application_id, c.application_id).install_path, c.want.string()) << c.name;
  }
  EXPECT_EQ(record("9", "9").install_path, (root() / "Space Game").string());
  EXPECT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2034});
  // Nothing was touched on the way.
  EXPECT_EQ(tessaron_testing::read_file(root() / "Mine" / "MANIFEST"), "mine");
  EXPECT_EQ(tessaron_testing::read_file(root() / "Broken" / "application_info.json"), "{\"application_id\": ");
  EXPECT_FALSE(fs::exists(root() / "Mine" / ".lock"));
  // What was taken holds the claim of its record.
  for (const Case& c : cases) {
    EXPECT_EQ(ApplicationInfo::load(absolute_path::AbsolutePath::with_path(c.want)).application_id, c.application_id);
  }
  EXPECT_EQ(tessaron_testing::read_file(root() / "Left" / "content" / "saves" / "slot1.sav"), "progress");
}

// Regression: the host got 9001 "Unknown error" for a relative or empty
// install path, and a record with that path was made anyway.
TEST_F(RequestTest, ARelativeOrEmptyInstallPathIsRefusedBeforeARecordIsMade) {
  start();
  for (const char* install_path : {"games", ""}) {
    SetTargetManifestRequest r = target_request("100", "Game", "100");
    r.install_path = install_path;
    request(r);
  }
  ASSERT_EQ(host_.error_codes(), (std::vector<std::uint32_t>{2049, 2049}));
  EXPECT_EQ(error_description(host_.errors()[0]),
            "Application info save failed. inner=install_path is not absolute: \"games\"");
  EXPECT_EQ(error_description(host_.errors()[1]), "Application info save failed. inner=install_path is not absolute: \"\"");
  EXPECT_EQ(manager_->applications().count("100"), 0u);
  EXPECT_EQ(host_.last_state().applications.count("100"), 0u);
  EXPECT_FALSE(fs::exists("games"));

  // A record that has its directory does not use the install path: a new
  // target of it is taken.
  request(target_request("100", "Game", "100"));
  SetTargetManifestRequest again = target_request("100", "Game", "100");
  again.install_path = "";
  again.build_id = "build-10";
  request(again);
  EXPECT_EQ(record("100", "100").target_build_id, "build-10");
  EXPECT_EQ(record("100", "100").install_path, (root() / "Game").string());
  EXPECT_EQ(host_.error_codes().size(), 2u);
}

// Regression: two engines on one install path (two hosts, or two in one
// host) know nothing of each other's new records, so "Space Game" and
// "Space Game!" both got "Space Game" and the second was installed over the
// first.
TEST_F(RequestTest, TwoEnginesOnOneInstallPathNeverTargetOneDirectory) {
  start();
  HostEvents other_host;
  auto [sender, receiver] = tessaron::message::channel();
  MessageSender other_handle = sender;
  ApplicationManager other(config(), tessaron_logging::Logger(root()), std::move(sender), std::move(receiver),
                           other_host.callbacks(), ManagerOptions{ops_, 0ms, nullptr});
  other.load_applications();

  request(target_request("1", "Space Game", "1"));
  ASSERT_TRUE(other_handle.send(Message(target_request("2", "Space Game!", "2"))));
  ASSERT_EQ(other.run_pass(0ms), ApplicationManager::Pass::Handled);

  const std::string first = record("1", "1").install_path;
  const std::string second = other.get_application_info("2", "2", "test").install_path;
  EXPECT_EQ(first, (root() / "Space Game").string());
  EXPECT_EQ(second, (root() / "Space Game (2)").string());
  EXPECT_EQ(ApplicationInfo::load(absolute_path::AbsolutePath::with_path(first)).application_id, "1");
  EXPECT_EQ(ApplicationInfo::load(absolute_path::AbsolutePath::with_path(second)).application_id, "2");
  EXPECT_TRUE(host_.errors().empty());
  EXPECT_TRUE(other_host.errors().empty());
}

// Regression: a host killed during an uninstall left a record that loaded as
// complete with part of the build gone. Now it loads as uninstalling: a
// Patch of it runs as a repair (an update would find "MANIFEST" up to date
// and call it complete), a Cancel leaves it as it is, and Uninstall runs.
TEST_F(RequestTest, ABranchWhoseUninstallDidNotFinishIsRepairedNotUpdated) {
  ApplicationInfo left = make_record(root(), "A", "main");
  left.build_id = "build-1";
  left.state = Transition{tessaron::patch::Stage::Uninstalling, 0, 0, 0, 0, 1, false};
  fs::create_directories(left.install_path);
  left.save();
  start();
  const ApplicationInfo loaded = host_.last_state().applications.at("A").at("main");
  EXPECT_EQ(loaded.state, left.state);
  EXPECT_FALSE(loaded.is_complete());

  set_task("A", "main", TaskAction::Patch);
  request(Resume{});
  ASSERT_EQ(ops_->started.size(), 1u);
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Repair);
  EXPECT_TRUE(ops_->last().record.repairing);
  EXPECT_EQ(manager_->current_task()->action, TaskAction::Repair);
  EXPECT_TRUE(host_.last_state().applications.at("A").at("main").repairing);

  // Paused before it did anything: the record is as the kill left it.
  request(Pause{});
  ops_->last().exit_interrupted();
  pump();
  request(Cancel{ApplicationBranch::from("A", "main")});
  ASSERT_EQ(ops_->last().kind, StartedOperation::Kind::Cancel);
  ops_->last().exit(exit_success());
  pump();
  EXPECT_TRUE(record("A", "main").is_uninstalling());
  EXPECT_TRUE(ApplicationInfo::load(absolute_path::AbsolutePath::with_path(left.install_path)).is_uninstalling());

  request(Uninstall{ApplicationBranch::from("A", "main")});
  ASSERT_EQ(ops_->last().kind, StartedOperation::Kind::Uninstall);
  ops_->last().exit(exit_success());
  pump();
  EXPECT_EQ(manager_->applications().count("A"), 0u);
  EXPECT_TRUE(host_.errors().empty());
}

// Regression: a repair that was stopped after it had allocated missing files
// in "content" (zeros at the files' lengths), followed by a Patch task, was
// run as an update, which found "MANIFEST" up to date and reported the build
// complete over those files. A record whose repair did not finish is
// repaired; one whose repair never began (still complete) is updated.
TEST_F(RequestTest, ABranchWhoseRepairDidNotFinishIsRepairedNotUpdated) {
  // "A" was stopped in its repair's verification; "B" had a repair asked for
  // that never began.
  for (const char* id : {"A", "B"}) {
    ApplicationInfo left = make_record(root(), id, "main");
    left.build_id = "build-1";
    left.repairing = true;
    if (std::string_view(id) == "A") left.state = Transition{tessaron::patch::Stage::Verifying, 10, 0, 0, 10, 100, false};
    fs::create_directories(left.install_path);
    left.save();
  }
  start();
  for (const auto& [id, expected] : {std::pair{"A", StartedOperation::Kind::Repair},
                                     std::pair{"B", StartedOperation::Kind::Update}}) {
    SCOPED_TRACE(id);
    const std::size_t before = ops_->started.size();
    set_task(id, "main", TaskAction::Patch);
    request(Resume{});
    ASSERT_EQ(ops_->started.size(), before + 1);
    EXPECT_EQ(ops_->last().kind, expected);
    EXPECT_EQ(ops_->last().record.repairing, expected == StartedOperation::Kind::Repair);
    request(Pause{});
    ops_->last().exit_interrupted();
    pump();
  }
  EXPECT_TRUE(host_.errors().empty());
}

// Regression: the system calls read the install path only up to a NUL.
TEST_F(RequestTest, AnInstallPathHoldingANulIsRefusedAndChangesNothing) {
  using namespace std::string_literals;
  start();
  request(target_request("100", "Game", "100"));
  const ApplicationInfo before = record("100", "100");
  for (const char* application_id : {"100", "200"}) {
    SetTargetManifestRequest r = target_request(application_id, "Game", application_id);
    r.install_path = root().string() + "\0/x"s;
    r.build_id = "build-10";
    request(r);
  }
  ASSERT_EQ(host_.error_codes(), (std::vector<std::uint32_t>{2049, 2049}));
  EXPECT_EQ(error_description(host_.errors()[0]),
            "Application info save failed. inner=install_path holds a NUL character: \"" + root().string() +
                "\\u{0}/x\"");
  EXPECT_EQ(record("100", "100"), before);
  EXPECT_EQ(manager_->applications().count("200"), 0u);
}

TEST_F(RequestTest, SetCurrentTaskOfTheCurrentBranchOnlyReplacesTheCredentials) {
  start();
  target("A", "main");
  set_task("A", "main");
  const Task before = *manager_->current_task();
  request(SetCurrentTaskRequest{"A", "main", TaskAction::Repair, "user-2", "token-2"});
  EXPECT_EQ(*manager_->current_task(), before);
  EXPECT_EQ(manager_->config().user_id, "user-2");
  EXPECT_EQ(manager_->config().user_token, "token-2");
  EXPECT_FALSE(record("A", "main").repairing);
  const std::string task = tessaron_json::debug_string(manager_->current_task());
  EXPECT_TRUE(has_debug("Not enqueueing task. application_id=A branch_id=main current_task=" + task +
                        " next_task=None"));
  EXPECT_TRUE(has_debug("Updating credentials."));
  // Tokens never reach the log.
  for (const auto& entry : log().records()) EXPECT_EQ(entry.message.find("token-2"), std::string::npos);
}

// Preemption: the running patch is interrupted, the new task waits as the
// next one with stage Queued and the progress of its last transition, and
// replaces the interrupted task once it has exited.
TEST_F(RequestTest, SetCurrentTaskOfAnotherBranchPreemptsTheRunningPatch) {
  start();
  target("B", "main");
  target("C", "main");
  const StartedOperation& a = start_patch("A", "main");
  // B was patched before and paused at 30 of 100.
  manager_->get_application_info_mut("B", "main", "test").state =
      Transition{tessaron::patch::Stage::Patching, 5, 6, 7, 30, 100, true};

  set_task("B", "main");
  EXPECT_TRUE(a.interrupted());
  EXPECT_EQ(manager_->next_task()->application_id, "B");
  EXPECT_EQ(record("B", "main").state,
            tessaron::application_info::AppState(Transition{tessaron::patch::Stage::Queued, 0, 0, 0, 30, 100, true}));
  EXPECT_TRUE(has_debug("A patch is already processing. Queueing task."));

  // A later task replaces B; a complete record is queued at 0 of 1.
  set_task("C", "main");
  EXPECT_EQ(manager_->next_task()->application_id, "C");
  EXPECT_EQ(record("C", "main").state,
            tessaron::application_info::AppState(Transition{tessaron::patch::Stage::Queued, 0, 0, 0, 0, 1, false}));

  a.exit_interrupted();
  pump();
  ASSERT_EQ(ops_->started.size(), 2u);
  EXPECT_EQ(ops_->last().application_id(), "C");
  EXPECT_EQ(manager_->current_task()->application_id, "C");
  EXPECT_FALSE(manager_->next_task());
}

TEST_F(RequestTest, CancelChoosesBetweenCancelAndUninstallByTheInstalledBuild) {
  start();
  target("installed", "main");
  target("fresh", "main");
  manager_->get_application_info_mut("installed", "main", "test").build_id = "build-1";
  manager_->get_application_info_mut("fresh", "main", "test").state =
      Transition{tessaron::patch::Stage::Patching, 0, 0, 0, 1, 4, false};

  request(Cancel{ApplicationBranch::from("installed", "main")});
  ASSERT_EQ(ops_->started.size(), 1u);
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Cancel);
  EXPECT_TRUE(host_.analytics().empty());  // a complete record: no PatchCancelled

  request(Cancel{ApplicationBranch::from("fresh", "main")});
  ASSERT_EQ(ops_->started.size(), 2u);
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Uninstall);  // the partial first install goes
  EXPECT_EQ(host_.analytics_names(), std::vector<std::string>{"gl_patch_cancelled"});

  // A second one while the first is in flight only logs.
  request(Cancel{ApplicationBranch::from("fresh", "main")});
  request(Uninstall{ApplicationBranch::from("fresh", "main")});
  EXPECT_EQ(ops_->started.size(), 2u);
  EXPECT_TRUE(has_debug("Already uninstalling. application_id=\"fresh\" branch_id=\"main\""));
  EXPECT_TRUE(manager_->is_uninstalling("fresh", "main"));
}

TEST_F(RequestTest, CancelOfAnUnknownBranchIsReported) {
  start();
  request(Cancel{ApplicationBranch::from("nope", "main")});
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{101});
  EXPECT_EQ(error_description(host_.errors()[0]),
            "Application not found. application_id=nope branch_id=main action=handle_cancel");
  EXPECT_TRUE(ops_->started.empty());
}

TEST_F(RequestTest, UninstallSendsItsEventAtOnceAndStartsTheUninstall) {
  start();
  target("A", "main");
  request(Uninstall{ApplicationBranch::from("A", "main")});
  EXPECT_EQ(host_.analytics_names(), std::vector<std::string>{"gl_application_uninstalled"});
  ASSERT_EQ(ops_->started.size(), 1u);
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Uninstall);
  EXPECT_TRUE(manager_->is_uninstalling("A", "main"));
  // The record stays until the uninstall has exited.
  EXPECT_EQ(record("A", "main").application_id, "A");

  // An unknown branch: logged, unregistered, nothing reported or started.
  request(Uninstall{ApplicationBranch::from("nope", "main")});
  EXPECT_EQ(ops_->started.size(), 1u);
  EXPECT_TRUE(host_.errors().empty());
  const auto lines = debug_log();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.rfind("Failed to get application on uninstall. error=ApplicationNotFound", 0) == 0;
                         }),
            lines.end());
}

TEST_F(RequestTest, UninstallOfTheRunningPatchWaitsForItsExit) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  host_.clear();
  request(Uninstall{ApplicationBranch::from("A", "main")});
  EXPECT_EQ(host_.analytics_names(), std::vector<std::string>{"gl_application_uninstalled"});
  EXPECT_TRUE(a.interrupted());
  EXPECT_EQ(ops_->started.size(), 1u);
  EXPECT_EQ(manager_->post_exit_action(), PostExitAction::Uninstall);

  a.exit_interrupted();
  pump();
  ASSERT_EQ(ops_->started.size(), 2u);
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Uninstall);
  EXPECT_FALSE(manager_->post_exit_action());

  ops_->last().exit(exit_success());
  pump();
  EXPECT_EQ(manager_->applications().count("A"), 0u);
  EXPECT_FALSE(manager_->current_task());
  EXPECT_FALSE(manager_->is_uninstalling("A", "main"));
}

TEST_F(RequestTest, StopEndsAtOnceWhenIdleAndAfterThePatchExitOtherwise) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  const std::size_t published = host_.states().size();
  request(Stop{});
  EXPECT_TRUE(a.interrupted());
  EXPECT_TRUE(manager_->stopping());
  EXPECT_FALSE(ended_);
  EXPECT_FALSE(manager_->paused());
  a.exit_interrupted();
  pump();
  EXPECT_TRUE(ended_);
  // One publication for the Stop; none for the exit that ended the loop.
  EXPECT_EQ(host_.states().size(), published + 1);
}

// Records the answers of a launch setup's reply function.
class Replies {
 public:
  ReplyFunction function() {
    return ReplyFunction([this](std::string_view error, std::string_view result, std::string_view progress) {
      // Notified under the lock: the test may end (and free this) as soon
      // as the lock is free.
      std::lock_guard lock(mutex_);
      answers_.push_back({std::string(error), std::string(result), std::string(progress)});
      threads_.push_back(std::this_thread::get_id());
      changed_.notify_all();
    });
  }
  // Waits for the final answer (a non-empty error or result).
  std::vector<std::vector<std::string>> wait_final() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kWait, [&] {
      return !answers_.empty() && (!answers_.back()[0].empty() || !answers_.back()[1].empty());
    }));
    return answers_;
  }
  std::vector<std::thread::id> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::string>> answers_;
  std::vector<std::thread::id> threads_;
};

std::string progress(const char* name, const char* position, const char* total) {
  return std::string("{\n  \"name\": \"") + name + "\",\n  \"progress\": \"" + position + "\",\n  \"total\": \"" +
         total + "\"\n}";
}

// The installed build of a branch with install scripts for the platform:
// shell scripts in "content" that exit with the given codes.
void install_build_with_scripts(const std::string& install_path, const std::vector<int>& exit_codes) {
  const fs::path content = fs::path(install_path) / "content";
  fs::create_directories(content);
  tessaron::manifest::Manifest manifest;
  for (std::size_t i = 0; i < exit_codes.size(); ++i) {
    const std::string file = "script-" + std::to_string(i + 1) + ".sh";
    tessaron_testing::write_file(content / file, "#!/bin/sh\nexit " + std::to_string(exit_codes[i]) + "\n");
    fs::permissions(content / file, fs::perms::owner_all);
    tessaron::manifest::ExecutableCommand script;
    script.name = "Script " + std::to_string(i + 1);
    script.executable = file;
    script.exit_code = 0;
    manifest.post_install_scripts["linux"].push_back(std::move(script));
  }
  manifest.write(tessaron::manifest::Manifest::path(absolute_path::AbsolutePath::with_path(install_path)));
}

TEST_F(RequestTest, RunLaunchSetupAnswersEachScriptThenOnceAtTheEnd) {
  start();
  target("A", "main");
  install_build_with_scripts(record("A", "main").install_path, {0, 0, 0});
  Replies replies;
  request(RunLaunchSetupRequest{"A", "main", replies.function()});
  const auto answers = replies.wait_final();
  const std::vector<std::vector<std::string>> want = {{"", "", progress("Script 1", "1", "3")},
                                                      {"", "", progress("Script 2", "2", "3")},
                                                      {"", "", progress("Script 3", "3", "3")},
                                                      {"", "{}", ""}};
  EXPECT_EQ(answers, want);
  for (const auto& id : replies.threads()) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(RequestTest, RunLaunchSetupFailuresAnswerWithAnErrorReport) {
  start();
  target("A", "main");
  target("relative", "main");
  manager_->get_application_info_mut("relative", "main", "test").install_path = "games/relative";
  // The scripts of the build in another branch's directory are not this
  // branch's to run.
  target("B", "main");
  install_build_with_scripts(record("A", "main").install_path, {0});
  manager_->get_application_info_mut("B", "main", "test").install_path = record("A", "main").install_path;

  struct Case {
    const char* name;
    std::string application_id;
    std::uint32_t code;
  };
  for (const Case& c : {Case{"no record", "nope", 101}, Case{"relative install path", "relative", 9001},
                        Case{"another branch's directory", "B", 2049}}) {
    SCOPED_TRACE(c.name);
    Replies replies;
    request(RunLaunchSetupRequest{c.application_id, "main", replies.function()});
    const auto answers = replies.wait_final();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0][1], "");
    EXPECT_EQ(answers[0][2], "");
    EXPECT_EQ(std::get<std::uint64_t>(at(read_json(answers[0][0]), "code").data()), c.code);
  }
}

TEST_F(RequestTest, AFailedLaunchSetupEndsWithItsErrorAfterItsProgress) {
  start();
  target("A", "main");
  install_build_with_scripts(record("A", "main").install_path, {3});
  Replies replies;
  request(RunLaunchSetupRequest{"A", "main", replies.function()});
  const auto answers = replies.wait_final();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0][2], progress("Script 1", "1", "1"));
  EXPECT_EQ(std::get<std::uint64_t>(at(read_json(answers[1][0]), "code").data()), 2025u);
  EXPECT_EQ(answers[1][1], "");
}

}  // namespace
}  // namespace corvane_tessaron::application_manager::testing
