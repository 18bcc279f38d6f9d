// The manager's handling of operation events and post-exit actions.
#include <gtest/gtest.h>

#include <filesystem>

#include "crash_report/testing/recording_transport.hpp"
#include "manager_test_support.hpp"
#include "tessaron/manifest/executable_command.hpp"
#include "tessaron/operations.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/value.hpp"
#include "tessaron_testing/process.hpp"

namespace corvane_tessaron::application_manager::testing {
namespace {

using namespace tessaron::message;
using crash_report::testing::at;
using crash_report::testing::str;
using tessaron_logging::Level;
namespace fs = std::filesystem;

constexpr std::string_view kTarget = "corvane_tessaron::application_manager";

class EventTest : public ManagerTest {
 protected:
  fs::path record_path(const std::string& application_id) const {
    return fs::path(record(application_id, "main").install_path) / "application_info.json";
  }
  // A field of the saved record, as jq reads it.
  std::string jq(const std::string& application_id, const std::string& filter) const {
    std::string out = tessaron_testing::output_of({"jq", "-c", filter, record_path(application_id).string()});
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(EventTest, TransitionsAreSavedOnAStageChangeOrAPauseOnly) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  // Saved when its directory was claimed, as it was made.
  EXPECT_EQ(jq("A", "[.state.type, .build_id]"), "[\"complete\",null]");

  a.transition(Stage::Planning, 0, 10);  // from Complete: saved
  pump();
  EXPECT_EQ(jq("A", "[.state.stage.type, .state.progress]"), "[\"planning\",0]");

  a.transition(Stage::Planning, 5, 10);  // counters only: published, not saved
  pump();
  EXPECT_EQ(jq("A", ".state.progress"), "0");
  const PublishedState state = host_.last_state();
  const auto* published = state.applications.at("A").at("main").state.transition();
  ASSERT_NE(published, nullptr);
  EXPECT_EQ(published->progress, 5u);

  a.transition(Stage::Patching, 6, 10);  // a new stage: saved
  pump();
  EXPECT_EQ(jq("A", "[.state.stage.type, .state.progress]"), "[\"patching\",6]");

  a.transition(Stage::Patching, 7, 10, true);  // paused: saved
  pump();
  EXPECT_EQ(jq("A", "[.state.progress, .state.paused]"), "[7,true]");

  // Once the branch is being uninstalled nothing more is saved.
  request(Uninstall{ApplicationBranch::from("A", "main")});
  a.transition(Stage::Pausing, 8, 10);
  pump();
  EXPECT_EQ(jq("A", "[.state.stage.type, .state.progress]"), "[\"patching\",7]");
  EXPECT_EQ(record("A", "main").state.transition()->stage, Stage::Pausing);
  EXPECT_TRUE(host_.errors().empty());
}

TEST_F(EventTest, ASuccessfulUpdateRecordsTheInstalledBuild) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  a.transition(Stage::Patching, 1, 2);
  pump();
  tessaron::manifest::Manifest manifest = installed_manifest(5'000'000);
  manifest.launch_commands["linux"] = tessaron::manifest::ExecutableCommand{};
  manifest.launch_commands["linux"].executable = "bin/game";
  manifest.storage = tessaron::manifest::Storage{true, std::nullopt};
  manifest.should_patch = false;
  host_.clear();
  a.update_exit(manifest);
  pump();

  EXPECT_EQ(jq("A", "[.build_id, .manifest_ids, .installed_size, .state.type, .repairing, .should_patch]"),
            "[\"build-2\",[\"m-build-2\"],4882,\"complete\",false,false]");
  EXPECT_EQ(jq("A", "[.launch_options[].name, .launch_options[].executable, .storage.sync]"),
            "[\"Default\",\"bin/game\",true]");
  // launch_commands of the record stay as they were.
  EXPECT_EQ(jq("A", ".launch_commands"), "{}");
  ASSERT_EQ(host_.analytics_names(), std::vector<std::string>{"gl_patch_complete"});
  const tessaron_json::Value properties = at(read_json(host_.analytics()[0]), "properties");
  EXPECT_EQ(str(at(properties, "build_id")), "build-2");
  EXPECT_EQ(str(at(properties, "patch_type")), "update");  // also after a first install
  EXPECT_FALSE(manager_->current_task());
  EXPECT_FALSE(manager_->patch_running());
}

TEST_F(EventTest, AnInterruptedPatchChangesNothingAndIsNotReported) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  a.transition(Stage::Patching, 3, 9, true);
  pump();
  const ApplicationInfo before = record("A", "main");
  host_.clear();
  request(Pause{});
  a.exit_interrupted();
  pump();
  EXPECT_EQ(record("A", "main"), before);
  EXPECT_TRUE(host_.errors().empty());
  EXPECT_EQ(host_.analytics_names(), std::vector<std::string>{"gl_patch_paused"});
  // Paused: the task stays, and Resume starts it again.
  EXPECT_EQ(manager_->current_task()->application_id, "A");
  request(Resume{});
  EXPECT_EQ(ops_->started.size(), 2u);
  const auto lines = debug_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Interrupted."), lines.end());
}

TEST_F(EventTest, AFailedPatchIsReportedAndPausesTheManager) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  host_.clear();
  a.update_exit(Error(TessaronError::ChunkWriteFailed()));
  pump();
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{static_cast<std::uint32_t>(
                                     TessaronError::kind_code(tessaron_error::Kind::ChunkWriteFailed))});
  // Reported with the branch's record.
  EXPECT_EQ(str(at(read_json(host_.errors()[0]), "application_id")), "A");
  EXPECT_EQ(host_.analytics_names(), (std::vector<std::string>{"gl_patch_failed", "gl_patch_paused"}));
  EXPECT_TRUE(manager_->paused());
  EXPECT_EQ(manager_->current_task()->application_id, "A");
  // A failure that is no engine error carries code 9001 in PatchFailed.
  request(Resume{});
  host_.clear();
  ops_->last().update_exit(Error(tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::Other, "boom")));
  pump();
  const tessaron_json::Value failed = at(read_json(host_.analytics()[0]), "properties");
  EXPECT_EQ(std::get<std::uint64_t>(at(failed, "error_code").data()), 9001u);
}

TEST_F(EventTest, AVerificationFailureCountsAttemptsFromOne) {
  start();
  target("A", "main");
  ASSERT_TRUE(handle_->send(Message(AnalyticsEvent(VerificationFailureEvent{"A", "main", 12, 0}))));
  ASSERT_TRUE(handle_->send(Message(AnalyticsEvent(VerificationFailureEvent{"nope", "main", 1, 0}))));
  pump();
  ASSERT_EQ(host_.analytics_names(), std::vector<std::string>{"gl_verification_failed"});
  const tessaron_json::Value properties = at(read_json(host_.analytics()[0]), "properties");
  EXPECT_EQ(std::get<std::uint64_t>(at(properties, "corrupt_chunks").data()), 12u);
  EXPECT_EQ(std::get<std::uint64_t>(at(properties, "attempt_number").data()), 1u);
  EXPECT_TRUE(host_.errors().empty());
}

TEST_F(EventTest, UninstallExitRemovesTheRecordOrReportsTheFailure) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  a.transition(Stage::Planning, 0, 1);  // saved
  request(Pause{});
  a.exit_interrupted();
  pump();
  ASSERT_TRUE(fs::exists(record_path("A")));

  request(Uninstall{ApplicationBranch::from("A", "main")});
  ops_->last().exit(Error(TessaronError::ApplicationLockFailed()));
  pump();
  ASSERT_EQ(host_.error_codes().size(), 1u);
  EXPECT_EQ(str(at(read_json(host_.errors()[0]), "application_id")), "A");
  EXPECT_EQ(record("A", "main").application_id, "A");  // stays
  EXPECT_FALSE(manager_->is_uninstalling("A", "main"));

  request(Uninstall{ApplicationBranch::from("A", "main")});
  const fs::path file = record_path("A");
  ops_->last().exit(exit_success());
  pump();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(manager_->applications().count("A"), 0u);
  EXPECT_FALSE(manager_->current_task());
  EXPECT_EQ(host_.last_state().applications.count("A"), 0u);
}

TEST_F(EventTest, CancelExitCompletesTheRecord) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  a.transition(Stage::Patching, 1, 4);
  a.update_exit(installed_manifest(1));  // installed: build-2
  pump();
  const StartedOperation& b = start_patch("A", "main");
  b.transition(Stage::Patching, 2, 4);
  pump();

  request(Cancel{ApplicationBranch::from("A", "main")});
  b.exit_interrupted();
  pump();
  ASSERT_EQ(ops_->last().kind, StartedOperation::Kind::Cancel);  // an installed build stays
  ops_->last().exit(exit_success());
  pump();
  EXPECT_TRUE(record("A", "main").is_complete());
  EXPECT_EQ(jq("A", ".state.type"), "\"complete\"");
  EXPECT_TRUE(host_.errors().empty());
}

// Regression: a patch that had completed ("MANIFEST" written, its journal
// cleared) while its record was not saved (the host killed just before the
// save, or the save failing) left the record in its transition with the
// build before; a Cancel then made it "complete" as that build, although
// every file of "content" was the target's. A cancel now says which build
// "MANIFEST" holds, and the record takes it; one that names neither build is
// not called complete at all.
TEST_F(EventTest, ACancelCompletesTheRecordAsTheBuildThatContentHolds) {
  struct Case {
    const char* what;
    std::vector<std::string> target_ids;                   // of the target, build-3
    std::optional<std::vector<std::string>> manifest_ids;  // "MANIFEST"'s; none: it cannot be read
    std::string manifest_build_id;
    const char* build_id;  // the record's afterwards; null: it keeps its transition
  };
  const Case cases[] = {
      {"the target's", {"m-build-3"}, {{"m-build-3"}}, "build-3", "build-3"},
      {"the target's, a redistributable merged in", {"m-build-3"}, {{"m-build-3", "m-redist"}}, "", "build-3"},
      {"a target that adds a manifest", {"m-build-2", "m-dlc"}, {{"m-build-2", "m-dlc"}}, "", "build-3"},
      {"the installed one's, the target adding a manifest", {"m-build-2", "m-dlc"}, {{"m-build-2"}}, "", "build-2"},
      {"the installed one's", {"m-build-3"}, {{"m-build-2"}}, "build-2", "build-2"},
      {"none that can be read", {"m-build-3"}, std::nullopt, "", "build-2"},
      {"unknown ids and no build id", {"m-build-3"}, {{"m-other"}}, "", "build-2"},
      {"unknown ids and the target's build id", {"m-build-3"}, {{"m-other"}}, "build-3", "build-3"},
      {"another build", {"m-build-3"}, {{"m-build-9"}}, "build-9", nullptr},
  };
  start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "A" + std::to_string(n++);
    start_patch(id, "main").update_exit(installed_manifest(1));  // installed: build-2
    pump();
    request(tessaron::message::SetTargetManifestRequest{id, "Game " + id, std::nullopt, "main", "build-3",
                                                        c.target_ids, root().string()});
    set_task(id, "main");
    request(Resume{});
    ops_->last().transition(Stage::Finalizing, 5, 6);
    pump();
    request(Cancel{ApplicationBranch::from(id, "main")});
    ops_->last().exit_interrupted();
    pump();
    const StartedOperation& op = ops_->last();
    ASSERT_EQ(op.kind, StartedOperation::Kind::Cancel);
    std::optional<tessaron::manifest::Manifest> installed;
    if (c.manifest_ids) {
      installed = installed_manifest(3 * 1024);
      installed->ids = *c.manifest_ids;
      installed->build_id = c.manifest_build_id;
    }
    host_.clear();
    ASSERT_TRUE(op.sender.send(Message(CancelExitEvent{id, "main", exit_success(), false, false, installed})));
    pump();

    const ApplicationInfo& after = record(id, "main");
    if (c.build_id == nullptr) {
      EXPECT_FALSE(after.is_complete());
      EXPECT_EQ(jq(id, "[.state.type, .build_id]"), "[\"transition\",\"build-2\"]");
    } else {
      EXPECT_TRUE(after.is_complete());
      EXPECT_EQ(after.build_id, std::optional<std::string>(c.build_id));
      const bool target = std::string_view(c.build_id) == "build-3";
      EXPECT_EQ(after.manifest_ids, target ? c.target_ids : std::vector<std::string>{"m-build-2"});
      EXPECT_EQ(after.installed_size, target ? 3u : 0u);
      EXPECT_EQ(jq(id, "[.state.type, .build_id]"), "[\"complete\",\"" + std::string(c.build_id) + "\"]");
    }
    EXPECT_TRUE(host_.errors().empty());
  }
}

// Regression: a cancel that failed because something went wrong (a journal
// that could not be opened, a full disk, the lock of another operation, a
// crash) was only logged, like the refusal that keeps a patch on purpose:
// the host saw the record keep its transition and never heard why. Only
// that refusal stays silent now; the record keeps its transition either way.
TEST_F(EventTest, ACancelThatFailsIsReportedUnlessItKeptThePatchOnPurpose) {
  const std::string journal_path = (root() / "Game A - main" / "journal.sqlite").string();
  const auto journal_io = [&](int os_error) {
    return tessaron_error::annotate(tessaron_error::io_error(os_error), "tessaron_journal::journal", journal_path);
  };
  const struct Case {
    const char* what;
    Error failure;
    bool patch_kept;
    std::uint32_t code;  // 0: not reported
  } cases[] = {
      {"the refusal that keeps the patch",
       Error(tessaron_error::IoFailure(tessaron_error::IoFailure::Kind::InvalidInput,
                                       "the patch in progress cannot be cancelled")),
       true, 0},
      {"a journal that cannot be opened", Error(TessaronError::DiskPreparationFailed(journal_io(EISDIR))), false,
       2054},
      // Reported as a full disk, whatever layer it comes through.
      {"a full disk", journal_io(ENOSPC), false, 2080},
      {"the lock of another operation", Error(TessaronError::ApplicationLockFailed()), false, 2076},
      {"a crash", Error(TessaronError::ThreadPanic("boom", "cancel")), false, 2051},
  };
  start();
  const StartedOperation& a = start_patch("A", "main");
  a.update_exit(installed_manifest(1));  // installed: a cancel runs as a cancel
  pump();
  const StartedOperation& b = start_patch("A", "main");
  b.transition(Stage::Patching, 2, 4, true);
  request(Pause{});
  b.exit_interrupted();
  pump();
  const ApplicationInfo before = record("A", "main");
  ASSERT_FALSE(before.is_complete());
  const std::string saved = record_file("A", "main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    host_.clear();
    log().clear();
    request(Cancel{ApplicationBranch::from("A", "main")});
    const StartedOperation& op = ops_->last();
    ASSERT_EQ(op.kind, StartedOperation::Kind::Cancel);
    ASSERT_TRUE(op.sender.send(Message(CancelExitEvent{"A", "main", c.failure, false, c.patch_kept})));
    pump();
    EXPECT_EQ(record("A", "main"), before);
    EXPECT_EQ(record_file("A", "main"), saved);
    EXPECT_FALSE(manager_->is_uninstalling("A", "main"));
    const auto warnings = log().messages(Level::Warn, kTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to cancel. application_id=\"A\" branch_id=\"main\" error=", 0), 0u);
    if (c.code == 0) {
      EXPECT_TRUE(host_.errors().empty());
      continue;
    }
    ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{c.code});
    const tessaron_json::Value report = read_json(host_.errors()[0]);
    EXPECT_EQ(str(at(report, "application_id")), "A");
    EXPECT_EQ(str(at(report, "branch_id")), "main");
    if (c.code == 2054 || c.code == 2080) {
      EXPECT_NE(error_description(host_.errors()[0]).find(journal_path), std::string::npos)
          << error_description(host_.errors()[0]);
    }
  }
}

// Regression: a record whose install directory another branch had taken
// (another engine installed "Space Game!" into the folder "Space Game" that
// the record's game left) could never be removed: its uninstall was reported
// and the record kept, "uninstalling"; its cancel changed nothing and said
// nothing. The operation touches nothing there and says so; the manager
// reports that once and forgets the record, without a save or a delete (the
// file there is the other branch's).
TEST_F(EventTest, AnUninstallOrCancelInAnotherBranchsDirectoryForgetsTheRecordAndSaysSoOnce) {
  start();
  for (const bool uninstalling : {true, false}) {
    SCOPED_TRACE(uninstalling ? "Uninstall" : "Cancel");
    const std::string id = uninstalling ? "A" : "C";
    const StartedOperation& patch = start_patch(id, "main");
    patch.update_exit(installed_manifest(1));  // installed: a cancel runs as a cancel
    pump();
    const fs::path dir = record(id, "main").install_path;
    ApplicationInfo other = make_record(root(), "B", "main");
    other.install_path = dir.string();
    other.save();
    const std::string other_file = tessaron_testing::read_file(dir / "application_info.json");
    host_.clear();

    const ApplicationBranch branch = ApplicationBranch::from(id, "main");
    if (uninstalling) {
      request(Uninstall{branch});
    } else {
      request(Cancel{branch});
    }
    const StartedOperation& op = ops_->last();
    ASSERT_EQ(op.kind, uninstalling ? StartedOperation::Kind::Uninstall : StartedOperation::Kind::Cancel);
    const std::string refusal = "the install directory \"" + dir.string() +
                                "\" holds the record of another application branch: application_id=\"B\" "
                                "branch_id=\"main\"; this branch's record is forgotten, and nothing in the "
                                "directory is touched";
    const Error failure(TessaronError::ApplicationInfoSaveFailed(refusal));
    if (uninstalling) {
      op.transition(Stage::Uninstalling, 0, 1);
      op.transition(Stage::Uninstalling, 1, 1);
      ASSERT_TRUE(op.sender.send(Message(UninstallExitEvent{id, "main", failure, true})));
    } else {
      ASSERT_TRUE(op.sender.send(Message(CancelExitEvent{id, "main", failure, true})));
    }
    pump();

    ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2049});
    const tessaron_json::Value report = read_json(host_.errors()[0]);
    EXPECT_EQ(str(at(report, "application_id")), id);
    EXPECT_EQ(str(at(report, "branch_id")), "main");
    EXPECT_EQ(error_description(host_.errors()[0]), "Application info save failed. inner=" + refusal);
    EXPECT_EQ(manager_->applications().count(id), 0u);
    EXPECT_EQ(host_.last_state().applications.count(id), 0u);
    EXPECT_FALSE(manager_->is_uninstalling(id, "main"));
    EXPECT_EQ(tessaron_testing::read_file(dir / "application_info.json"), other_file);
  }
}

// The scripted operations, with the engine's own uninstall and cancel.
class RealCleanups final : public FakeOperations {
 public:
  void uninstall(MessageSender sender, ApplicationInfo record) override {
    FakeOperations::uninstall(sender, record);
    tessaron::uninstall(record, sender);
  }
  void cancel(MessageSender sender, ApplicationInfo record) override {
    FakeOperations::cancel(sender, record);
    tessaron::cancel(record, sender);
  }
};

// Regression: engine 1 paused an update; engine 2 uninstalled the game and,
// with no saves to keep, removed its folder (or the user deleted it); engine
// 1's Cancel then made the record "complete" over a folder that did not
// exist. An Uninstall or Cancel of a record whose folder is gone now forgets
// it, with one report naming the folder, and makes nothing on disk. A first
// install lost nothing with its folder: its Cancel removes the record, as
// asked, without a report. No analytics event claims more than the command
// did (a Cancel of a first install runs as an uninstall, yet reports no
// uninstall).
TEST_F(EventTest, AnUninstallOrCancelWhoseFolderIsGoneForgetsTheRecordAndSaysSoOnce) {
  ops_ = std::make_shared<RealCleanups>();
  start();
  const struct Case {
    const char* what;
    std::string application_id;
    bool installed;  // the paused patch is an update
    bool uninstall;  // the command; otherwise Cancel
    StartedOperation::Kind runs;
    std::vector<std::string> analytics;
  } cases[] = {
      {"a paused update, cancelled", "A", true, false, StartedOperation::Kind::Cancel, {"gl_patch_cancelled"}},
      {"a paused update, uninstalled", "B", true, true, StartedOperation::Kind::Uninstall,
       {"gl_application_uninstalled"}},
      {"a paused first install, cancelled", "C", false, false, StartedOperation::Kind::Uninstall,
       {"gl_patch_cancelled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string& id = c.application_id;
    if (c.installed) {
      start_patch(id, "main").update_exit(installed_manifest(1));
      pump();
    }
    const StartedOperation& patch = start_patch(id, "main");
    patch.transition(Stage::Patching, 3, 9, true);
    request(Pause{});
    patch.exit_interrupted();
    pump();
    const fs::path dir = record(id, "main").install_path;
    fs::remove_all(dir);
    host_.clear();

    const ApplicationBranch branch = ApplicationBranch::from(id, "main");
    if (c.uninstall) {
      request(Uninstall{branch});
    } else {
      request(Cancel{branch});
    }
    pump();
    EXPECT_EQ(ops_->last().kind, c.runs);
    if (c.installed) {
      ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2049});
      const tessaron_json::Value report = read_json(host_.errors()[0]);
      EXPECT_EQ(str(at(report, "application_id")), id);
      EXPECT_EQ(str(at(report, "branch_id")), "main");
      EXPECT_EQ(error_description(host_.errors()[0]),
                "Application info save failed. inner=the install directory \"" + dir.string() +
                    "\" does not exist any more; this branch's record is forgotten, and nothing in the directory "
                    "is touched");
    } else {
      EXPECT_TRUE(host_.errors().empty());
    }
    EXPECT_EQ(manager_->applications().count(id), 0u);
    EXPECT_EQ(host_.last_state().applications.count(id), 0u);
    EXPECT_FALSE(manager_->is_uninstalling(id, "main"));
    EXPECT_FALSE(manager_->current_task());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << "the folder was made again";
    EXPECT_EQ(host_.analytics_names(), c.analytics);
  }
}

// Regression: a patch refused because its install folder no longer held the
// branch's record (the user had put a folder of their own, or a link to one,
// in its place) was taken as any failure: the record and its task were
// kept and the engine paused, and each Resume or Repair went there again.
// The record is now forgotten with that one report, saving nothing into the
// folder; its task goes, and an uninstall asked for while it ran with it;
// the next task of another branch starts without a Resume.
TEST_F(EventTest, APatchRefusedInAFolderNoLongerItsOwnForgetsTheRecordAndSaysSoOnce) {
  start();
  start_patch("A", "main").update_exit(installed_manifest(1));
  pump();
  const StartedOperation& a = start_patch("A", "main");
  a.transition(Stage::Patching, 3, 9);
  pump();
  const fs::path dir = record("A", "main").install_path;
  const std::string file_before = tessaron_testing::read_file(dir / "application_info.json");
  target("B", "main");
  set_task("B", "main");  // waits behind A
  request(Uninstall{ApplicationBranch::from("A", "main")});
  ASSERT_TRUE(manager_->is_uninstalling("A", "main"));
  const std::size_t started = ops_->started.size();
  host_.clear();

  const std::string refusal = "the install directory \"" + dir.string() +
                              "\" no longer holds this branch's record (\"application_info.json\"); this branch's "
                              "record is forgotten, and nothing in the directory is touched";
  const Error failure(TessaronError::ApplicationInfoSaveFailed(refusal));
  ASSERT_TRUE(a.sender.send(Message(UpdateExitEvent{"A", "main", failure, true})));
  pump();

  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2049});
  const tessaron_json::Value report = read_json(host_.errors()[0]);
  EXPECT_EQ(str(at(report, "application_id")), "A");
  EXPECT_EQ(str(at(report, "branch_id")), "main");
  EXPECT_EQ(error_description(host_.errors()[0]), "Application info save failed. inner=" + refusal);
  // A's failure, then the start of B's patch.
  EXPECT_EQ(host_.analytics_names(), (std::vector<std::string>{"gl_patch_failed", "gl_patch_started"}));
  EXPECT_EQ(manager_->applications().count("A"), 0u);
  EXPECT_EQ(host_.last_state().applications.count("A"), 0u);
  EXPECT_FALSE(manager_->is_uninstalling("A", "main"));
  EXPECT_FALSE(manager_->post_exit_action());
  EXPECT_FALSE(manager_->paused());
  // No uninstall ran there; B's patch started.
  ASSERT_EQ(ops_->started.size(), started + 1);
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Update);
  EXPECT_EQ(ops_->last().application_id(), "B");
  EXPECT_EQ(manager_->current_task()->application_id, "B");
  EXPECT_EQ(tessaron_testing::read_file(dir / "application_info.json"), file_before);
}

TEST_F(EventTest, CancelDuringAFirstInstallRemovesThePartialInstall) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  request(Cancel{ApplicationBranch::from("A", "main")});
  a.exit_interrupted();
  pump();
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Uninstall);
  EXPECT_TRUE(manager_->is_uninstalling("A", "main"));
}

// Regression: with Stop pending, an update exit whose handling failed early
// never ended the manager.
TEST_F(EventTest, AfterStopTheManagerEndsAfterAnyPatchExit) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  // The record goes while the patch runs.
  ASSERT_TRUE(handle_->send(Message(UninstallExitEvent{"A", "main", exit_success()})));
  pump();
  request(Stop{});
  host_.clear();
  a.update_exit(installed_manifest(1));
  pump();
  EXPECT_TRUE(ended_);
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{101});
  EXPECT_EQ(error_description(host_.errors()[0]),
            "Application not found. application_id=A branch_id=main action=handle_update_exit");
  EXPECT_TRUE(host_.states().empty());
}

// Regression: a failed save after a successful update left the task current
// and unpaused, so the loop started it again at once, forever.
TEST_F(EventTest, AFailedSaveAfterASuccessfulUpdateIsReportedAndTheManagerGoesOn) {
  start();
  target("B", "main");
  const StartedOperation& a = start_patch("A", "main");
  set_task("B", "main");
  fs::remove_all(record("A", "main").install_path);
  host_.clear();
  a.update_exit(installed_manifest(2048));
  pump();
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2081});  // FileNotFound
  EXPECT_EQ(host_.analytics_names(), (std::vector<std::string>{"gl_patch_complete", "gl_patch_started"}));
  // The record in memory is right, and the next task took over.
  EXPECT_TRUE(record("A", "main").is_complete());
  EXPECT_EQ(record("A", "main").installed_size, 2u);
  ASSERT_EQ(ops_->started.size(), 2u);
  EXPECT_EQ(ops_->last().application_id(), "B");
}

// Regression: a patch that failed with an uninstall pending dropped the
// uninstall but left the branch marked, refusing every later uninstall.
TEST_F(EventTest, APendingUninstallStillRunsAfterAFailedPatch) {
  start();
  const StartedOperation& a = start_patch("A", "main");
  request(Uninstall{ApplicationBranch::from("A", "main")});
  host_.clear();
  a.update_exit(Error(TessaronError::ChunkWriteFailed()));
  pump();
  EXPECT_EQ(host_.error_codes().size(), 1u);
  EXPECT_EQ(host_.analytics_names(), (std::vector<std::string>{"gl_patch_failed", "gl_patch_paused"}));
  EXPECT_TRUE(manager_->paused());
  ASSERT_EQ(ops_->started.size(), 2u);
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Uninstall);
  EXPECT_FALSE(manager_->post_exit_action());

  ops_->last().exit(exit_success());
  pump();
  EXPECT_FALSE(manager_->is_uninstalling("A", "main"));
  EXPECT_EQ(manager_->applications().count("A"), 0u);
  EXPECT_FALSE(manager_->current_task());
}

// Regression: a new target set during the branch's own patch was recorded as
// installed when that patch succeeded.
TEST_F(EventTest, ASuccessRecordsTheTargetThePatchStartedWith) {
  start();
  const StartedOperation& a = start_patch("A", "main");  // target build-2
  target("A", "main", "build-3");
  a.update_exit(installed_manifest(1));
  pump();
  const ApplicationInfo& r = record("A", "main");
  EXPECT_EQ(r.build_id, "build-2");
  EXPECT_EQ(r.manifest_ids, std::vector<std::string>{"m-build-2"});
  EXPECT_EQ(r.target_build_id, "build-3");
  EXPECT_EQ(jq("A", "[.build_id, .target_build_id]"), "[\"build-2\",\"build-3\"]");
}

// An operation that cannot start ends as if it had exited with the failure.
TEST_F(EventTest, AStartThatThrowsIsTakenAsTheOperationsExit) {
  class Throwing final : public FakeOperations {
   public:
    void update(PatchOperation) override { throw Error(TessaronError::ApplicationLockFailed()); }
  };
  ops_ = std::make_shared<Throwing>();
  start();
  target("A", "main");
  set_task("A", "main");
  request(Resume{});
  pump();
  EXPECT_EQ(host_.error_codes().size(), 1u);
  EXPECT_TRUE(manager_->paused());
  EXPECT_FALSE(manager_->patch_running());
}

}  // namespace
}  // namespace corvane_tessaron::application_manager::testing
