#include "tessaron/patch/update.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "support/fake_patch_driver.hpp"
#include "support/manifest_records.hpp"
#include "support/served_builds_suite.hpp"
#include "api_client/patch_calls_support.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build_store.hpp"

namespace tessaron::patch::patcher {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::Manifest;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_error::Kind;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_testing::FakeAnswer;
using tessaron_testing::PublishedBuild;
using test_support::AppSenderProbe;
using test_support::FakePatchDriver;

using api_client::test_support::kind_of;
using test_support::published_manifest;

std::vector<std::string> patcher_log(Level level) {
  return LogCapture::instance().messages(level, "tessaron::patch::patcher");
}

// The files below `dir` with their bytes: what "nothing changed" compares.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    files[fs::relative(entry.path(), dir).native()] =
        entry.is_regular_file() ? tessaron_testing::read_file(entry.path()) : std::string("<dir>");
  }
  return files;
}

class UpdateTest : public test_support::ServedBuildsSuite<256 * 1024, true> {
 protected:
  UpdateTest() {
    LogCapture::instance().clear();
    fs::create_directories(install_.path());
    target(served().first());
  }

  // Makes `build` the record's target.
  void target(const PublishedBuild& build) { record_ = test_support::record_of(build, install_.path()); }

  Manifest run_update() {
    api_client::ApiClient c = store_client();
    return update(record_, probe_.sender, c, install_, record_.target_manifest_ids, "win64", interrupt::Interrupt(),
                  driver_);
  }

  void install(const Manifest& manifest) { manifest.write(Manifest::path(install_)); }

  tessaron_testing::TempDir tmp_{"tessaron-update"};
  AbsolutePath install_ = AbsolutePath::with_path(tmp_.path() / "install");
  application_info::ApplicationInfo record_;
  AppSenderProbe probe_;
  FakePatchDriver driver_;
};

TEST_F(UpdateTest, AnInstallWithoutAReadableManifestHandsTheWholeTargetToTheDriver) {
  const Manifest expected = published_manifest(served().first());
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"no MANIFEST", [] {}},
      {"MANIFEST of garbage", [&] { tessaron_testing::write_file(Manifest::path(install_).path(), "\x28\xB5\x2F\xFD garbage"); }},
      {"MANIFEST a directory", [&] { fs::create_directory(Manifest::path(install_).path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Manifest::path(install_).path());
    c.prepare();
    FakePatchDriver driver;
    LogCapture::instance().clear();
    api_client::ApiClient api = store_client();
    const Manifest installed = update(record_, probe_.sender, api, install_, record_.target_manifest_ids, "win64",
                                      interrupt::Interrupt(), driver);

    EXPECT_EQ(installed, expected);
    const auto patches = driver.patches();
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].local, Manifest{});
    EXPECT_EQ(patches[0].target, expected);
    EXPECT_EQ(patches[0].install_dir, install_.path().native());
    EXPECT_EQ(patches[0].manifest_label_ids, std::vector<std::string>{served().first().manifests[0].label_id});
    EXPECT_EQ(patches[0].manifests_index.size(), served().first().unique_chunks);
    EXPECT_EQ(patches[0].platform, "win64");

    const auto debug = patcher_log(Level::Debug);
    ASSERT_GE(debug.size(), 3u);
    EXPECT_TRUE(debug[0].starts_with("Patch process started. application_info=ApplicationInfo {")) << debug[0];
    EXPECT_TRUE(debug[1].starts_with("Failed to read local manifest. error=")) << debug[1];
    EXPECT_TRUE(debug.back().starts_with("Patch process exiting. application_info=")) << debug.back();

    // The update's own event: Planning 0 of 1, before the store is asked.
    const auto transitions = probe_.transitions();
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].stage, Stage::Planning);
    EXPECT_EQ(transitions[0].progress, 0u);
    EXPECT_EQ(transitions[0].total, 1u);
  }
}

TEST_F(UpdateTest, ABuildThatForbidsPatchingIsRefusedBeforeAnythingIsSent) {
  Manifest installed = published_manifest(served().first());
  installed.should_patch = false;
  install(installed);
  target(*served().second());

  const Error e = failure_of([&] { run_update(); });
  EXPECT_EQ(kind_of(e), Kind::PatchingDisabled);
  EXPECT_EQ(e.display(), "Application does not support patching.");
  EXPECT_TRUE(probe_.drain().empty());
  EXPECT_EQ(served().store().requests().size(), 0u);
  EXPECT_TRUE(driver_.patches().empty());
}

TEST_F(UpdateTest, AnUpToDateInstallReturnsTheInstalledManifestAndTouchesNothing) {
  Manifest installed = published_manifest(served().first());
  installed.files["only/installed"] = test_support::file_with({});  // the ids decide, not the files
  install(installed);
  fs::create_directories(install_.path() / "content");
  const auto before = snapshot(install_.path());

  EXPECT_EQ(run_update(), installed);
  EXPECT_TRUE(driver_.patches().empty());
  EXPECT_EQ(served().store().count("GET", served().blocks_path() + "*"), 0u);
  EXPECT_EQ(patcher_log(Level::Info), std::vector<std::string>{"Already updated. Exiting."});
  EXPECT_EQ(snapshot(install_.path()), before);
}

// "MANIFEST" describes "content" only while no patch is half done: with one
// in progress (a journal that holds anything, or a plan record), an install
// whose manifest ids are the target's still goes to the driver, which settles
// what that patch left behind.
TEST_F(UpdateTest, AnUpToDateInstallWithAPatchInProgressGoesToTheDriver) {
  const Manifest installed = published_manifest(served().first());
  const tessaron_journal::model::PatchIntent other{"1", "2", "3", {"4"}};
  const struct Case {
    const char* name;
    std::function<void(tessaron_journal::journal::Journal&)> leave;
    bool patched;
  } cases[] = {
      {"an empty journal", [](auto&) {}, false},
      {"another patch whose move began",
       [&](auto& journal) {
         journal.set_patch_intent(other);
         journal.log_file_intents({"bin/game.exe"});
         journal.log_checkpoint("downloaded");
       },
       true},
      {"file intents without an owner", [](auto& journal) { journal.log_file_intents({"bin/game.exe"}); }, true},
      {"a checkpoint alone", [](auto& journal) { journal.log_checkpoint("planned_patch"); }, true},
      {"a plan record alone",
       [&](auto&) {
         plan_record::write_record(disk::get_downloading_dir(install_), plan_record::PlanRecord{other, true, {}},
                                   tessaron_fs::system_file_system());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_.path());
    fs::create_directories(install_.path() / "content");
    install(installed);
    {
      tessaron_journal::journal::Journal journal(install_);
      c.leave(journal);
    }
    FakePatchDriver driver;
    api_client::ApiClient client = store_client();
    EXPECT_EQ(update(record_, probe_.sender, client, install_, record_.target_manifest_ids, "win64",
                     interrupt::Interrupt(), driver),
              installed);
    EXPECT_EQ(driver.patches().size(), c.patched ? 1u : 0u);
  }
}

TEST_F(UpdateTest, AFileThatBecomesADirectoryGoesToTheDriver) {
  // The second version of the test build turns the file "data/extras" into a
  // directory holding two files: the driver removes the obsolete file.
  const Manifest first = published_manifest(served().first());
  ASSERT_TRUE(first.files.contains(std::string(tessaron_testing::kFileBecomingDirectory)));
  install(first);
  target(*served().second());

  run_update();
  EXPECT_EQ(driver_.patches().size(), 1u);
}

TEST(FileDirectoryConflictTest, OnlyAPatchThatCouldNotFinishIsRefused) {
  const auto manifest_with = [](std::vector<std::string> paths) {
    Manifest m;
    for (auto& p : paths) m.files[std::move(p)] = test_support::file_with({});
    m.file_properties.push_back(manifest::FileProperty{"saves/*", {std::string(manifest::kUserDataAttribute)}});
    return m;
  };
  struct Case {
    std::vector<std::string> installed;
    std::vector<std::string> target;
    std::string error;  // empty: no conflict
    std::string path = {};  // the file the error names
  };
  const std::vector<Case> cases = {
      {{}, {"a", "b/c", "b/d/e"}, ""},
      {{"a/b", "a-b", "a.b/c"}, {"a/c", "a-b", "a.b/d", "a.bc"}, ""},
      // Obsolete entries in the way: the driver removes them.
      {{"a"}, {"a-x", "a/b"}, ""},
      {{"x/y/z"}, {"x/y"}, ""},
      // User data in the way: it is kept, so the new file cannot go in.
      {{"saves/1"}, {"saves/1/slot"},
       "the target build's file \"saves/1/slot\" needs \"saves/1\" to be a directory, but it is a user-data file of "
       "the installed build, which is kept",
       "saves/1/slot"},
      {{"saves/1", "saves/2"}, {"saves"},
       "the target build's file \"saves\" is a directory of the installed build, which holds the user-data file "
       "\"saves/1\", which is kept",
       "saves"},
      {{}, {"a", "a-b", "a/b/c"},
       "the target build holds both the file \"a\" and the file \"a/b/c\", which needs \"a\" to be a directory", "a"},
  };
  for (const Case& c : cases) {
    const Manifest installed = manifest_with(c.installed);
    const Manifest target = manifest_with(c.target);
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_file_directory_conflicts(installed, target)) << ::testing::PrintToString(c.target);
    } else {
      // The host hears a bad manifest naming the file, not an unknown error.
      const Error e = failure_of([&] { check_file_directory_conflicts(installed, target); });
      EXPECT_EQ(tessaron_error::code(e), 2084) << e.debug();
      EXPECT_EQ(e.display(), "Manifest read failed. path=" + c.path + " cause=Custom { kind: InvalidData, error: " +
                                 tessaron_error::debug_text::quote(c.error) + " }");
    }
  }
}

TEST_F(UpdateTest, UpdateForEnvironmentMakesARecordForTheBuild) {
  const PublishedBuild& live = *served().second();
  api_client::ApiClient c = store_client();
  const EnvironmentUpdate made = update_for_environment(probe_.sender, c, live.application_id, live.branch_id,
                                                        install_, "win64", "en-US", std::nullopt,
                                                        interrupt::Interrupt(), driver_);
  EXPECT_EQ(made.record.application_id, live.application_id);
  EXPECT_EQ(made.record.branch_id, live.branch_id);
  EXPECT_EQ(made.record.name, "unknown");
  EXPECT_EQ(made.record.icon_hash, "unknown");
  EXPECT_EQ(made.record.build_id, std::nullopt);
  EXPECT_EQ(made.record.target_build_id, live.build_id);
  EXPECT_EQ(made.record.target_manifest_ids, std::vector<std::string>{live.manifests[0].id});
  EXPECT_EQ(made.record.install_path, install_.path().native());
  EXPECT_TRUE(made.record.is_complete());
  EXPECT_EQ(made.manifest, published_manifest(live));

  // With a build id, that build.
  const PublishedBuild& first = served().first();
  const EnvironmentUpdate named = update_for_environment(probe_.sender, c, first.application_id, first.branch_id,
                                                         install_, "win64", "en-US", first.build_id,
                                                         interrupt::Interrupt(), driver_);
  EXPECT_EQ(named.record.target_build_id, first.build_id);
  EXPECT_EQ(named.manifest, published_manifest(first));
}

TEST_F(UpdateTest, UpdateForEnvironmentNeedsABuildWithManifests) {
  const PublishedBuild& first = served().first();
  const std::string branch_path = "/applications/" + first.application_id + "/branches/" + first.branch_id + "/builds/";
  served().store().script("GET", branch_path + "live", {FakeAnswer::status(404)});
  served().store().script("GET", branch_path + "77",
                          {FakeAnswer::json(200, R"({"id":"77","application_id":")" + first.application_id +
                                                     R"(","status":"READY","manifests":[]})")});
  api_client::ApiClient c = store_client();
  const auto run = [&](std::optional<std::string> build) {
    return failure_of([&] {
      update_for_environment(probe_.sender, c, first.application_id, first.branch_id, install_, "win64", "en-US",
                             build, interrupt::Interrupt(), driver_);
    });
  };
  EXPECT_EQ(run(std::nullopt).display(), "Live build not found");
  EXPECT_EQ(kind_of(run(std::nullopt)), Kind::LiveBuildForEnvironmentNotFound);
  EXPECT_EQ(kind_of(run("77")), Kind::ManifestsForEnvironmentNotFound);
  EXPECT_TRUE(driver_.patches().empty());
}

}  // namespace
}  // namespace tessaron::patch::patcher
