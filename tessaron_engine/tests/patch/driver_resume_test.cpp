// A patch run after another one stopped half-way: "complete" must mean that
// "content" holds the bytes of the manifest written, whatever the stopped run
// left behind. Runs are stopped by a pause, or with SIGKILL in a child
// process, at a chosen point; then the next patch runs in this process.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "support/app_sender_probe.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/driver.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/finalize.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron/uninstaller.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/forwarding_file_system.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build.hpp"

namespace tessaron::patch::patcher {
namespace {

namespace fs = std::filesystem;
using driver_testing::b2sums;
using driver_testing::DriverWorld;
using driver_testing::read_journal;
using driver_testing::RecordingFileSystem;
using driver_testing::Release;
using driver_testing::run_in_child;
using test_support::AppSenderProbe;
using Sums = std::map<std::string, std::string>;

// A copy of `from` in which the first byte of every file is flipped: the same
// paths and sizes, other bytes in the first chunk of every file.
void write_flipped_copy(const fs::path& from, const fs::path& to) {
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / entry.path().lexically_relative(from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.is_regular_file()) {
      std::string bytes = tessaron_testing::read_file(entry.path());
      if (!bytes.empty()) bytes[0] = static_cast<char>(~bytes[0]);
      fs::create_directories(target.parent_path());
      tessaron_testing::write_file(target, bytes);
    }
  }
}

// Steps a patch passes, counted; kills the process at the `kill_at`-th
// occurrence of `kill_step` (none: never).
struct StepCounter {
  std::string_view kill_step;
  int kill_at = 0;
  std::map<std::string, int> seen;

  StepObserver observer() {
    return [this](std::string_view step) {
      const int n = ++seen[std::string(step)];
      if (step == kill_step && n == kill_at) ::raise(SIGKILL);
    };
  }
  int count(std::string_view step) const {
    const auto found = seen.find(std::string(step));
    return found == seen.end() ? 0 : found->second;
  }
};

class DriverResumeTest : public ::testing::Test {
 protected:
  DriverWorld world;  // a tree of 1.5 MiB
  tessaron_testing::TempDir dir{"tessaron-install"};
  fs::path install = dir / "game";
  AppSenderProbe probe;

  void SetUp() override { fs::create_directories(install); }
  fs::path content() const { return install / "content"; }

  // Runs `body` in a child that must die of SIGKILL.
  void kill_in_child(const std::function<void()>& body) {
    const int status = run_in_child(body);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed (status " << status
                                                                    << ")";
  }
  // Runs `patch` (handed the environment and the interrupt to use) while
  // `store` answers slowly, and pauses it right after its `write`-th
  // positioned write: it ends with Interrupted, its written bytes recorded.
  void pause_after_write(tessaron_testing::FakeStore& store, std::uint64_t write,
                         const std::function<void(const DriverEnvironment&, interrupt::Interrupt)>& patch) {
    store.inject(tessaron_testing::Fault::delayed("/apps/*", std::chrono::milliseconds(40)).always());
    interrupt::Interrupt interrupt;
    RecordingFileSystem recording;
    recording.on_write = [&](std::uint64_t n) {
      if (n == write) interrupt.interrupt();
    };
    auto environment = DriverWorld::default_environment();
    environment.transfer = DriverWorld::small_transfer(recording);
    try {
      patch(environment, interrupt);
      ADD_FAILURE() << "the patch was not paused";
    } catch (const tessaron_error::Error& e) {
      const auto* kind = e.as<tessaron_error::TessaronError>();
      EXPECT_TRUE(kind != nullptr && kind->kind() == tessaron_error::Kind::Interrupted) << e.debug();
    }
    store.clear_faults();
  }
  // The files the journal records bytes of.
  std::size_t files_with_recorded_bytes() {
    std::size_t written = 0;
    for (const auto& [path, row] : read_journal(install).file_intents) written += row.second > 0 ? 1 : 0;
    return written;
  }
  // The update operation to `to` killed at the `occurrence`-th `step`.
  void kill_update_at(Release to, std::string_view step, int occurrence) {
    kill_in_child([&] {
      StepCounter steps{step, occurrence, {}};
      auto environment = DriverWorld::default_environment();
      environment.observer = steps.observer();
      world.update(install, to, probe.sender, environment);
    });
  }

  // The installed tree with "bin/game.exe" and "data/pak00.pak" edited in
  // place (same paths, same lengths), published as a build of its own.
  DriverWorld::ExtraRelease publish_edited_in_place(const std::string& name) {
    const fs::path tree = world.root() / ("tree-" + name);
    fs::copy(world.release(Release::First).tree, tree, fs::copy_options::recursive);
    for (const char* edited : {"bin/game.exe", "data/pak00.pak"}) {
      std::fstream file(tree / edited, std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(4096);
      file << "edited in place";
    }
    return world.publish_extra(tree, 5, name);
  }

  // The update to the edited build (publish_edited_in_place) killed once its
  // transfer is done, before the move or after its first rename, then the
  // rebuilt copy of the first file the move has not reached deleted from
  // "downloading" ("bin/game.exe" before the move, the archive after it),
  // and the update run again: it must end with the edited bytes.
  void expect_resume_restores_a_deleted_copy(bool move_begun) {
    world.update(install, Release::First, probe.sender);
    const Sums first = b2sums(content());
    const auto edited = publish_edited_in_place("edited-one");
    // The edited tree, with the installed user data kept.
    Sums expected = b2sums(edited.published.tree);
    for (const auto& [path, sum] : first) {
      if (path.starts_with("config/user/")) expected[path] = sum;
    }
    const std::string deleted = move_begun ? "data/pak00.pak" : "bin/game.exe";
    ASSERT_NE(first.at(deleted), expected.at(deleted));
    ASSERT_EQ(fs::file_size(content() / deleted), fs::file_size(edited.published.tree / deleted));

    kill_in_child([&] {
      StepCounter steps{move_begun ? std::string_view("moved_file") : kStepDownloaded, 1, {}};
      auto environment = DriverWorld::default_environment();
      environment.observer = steps.observer();
      world.patch_to(install, world.manifest(Release::First), edited.published, *edited.store, probe.sender,
                     environment);
    });
    const auto rows = read_journal(install);
    ASSERT_TRUE(rows.checkpoints.contains("downloaded"));
    ASSERT_FALSE(rows.checkpoints.contains("moved_files"));
    ASSERT_TRUE(rows.file_intents.contains(deleted));
    ASSERT_EQ(rows.file_intents.at(deleted).first, move_begun) << deleted << " is not marked as this case needs";
    ASSERT_TRUE(fs::remove(install / "downloading" / deleted)) << deleted << " was moved already";
    ASSERT_EQ(b2sums(content()).at(deleted), first.at(deleted));

    world.patch_to(install, world.manifest(Release::First), edited.published, *edited.store, probe.sender);
    const Sums found = b2sums(content());
    EXPECT_EQ(found.at(deleted), expected.at(deleted)) << deleted << " kept the installed build's bytes";
    EXPECT_EQ(found, expected);
    expect_clean_finish();
  }

  void expect_clean_finish() {
    EXPECT_FALSE(fs::exists(install / "downloading"));
    const auto rows = read_journal(install);
    EXPECT_TRUE(rows.file_intents.empty() && rows.checkpoints.empty() && rows.patch_intents == 0);
  }
};

// An install stopped half-way, whose store then serves other content under
// the same manifest ids (a republished build, a stale cache): the resumed
// install must end with the bytes of the manifest it writes, not the old
// chunks the journal had recorded followed by new ones.
TEST_F(DriverResumeTest, AnInstallResumedAfterItsIdsWereRepublishedEndsWithTheRepublishedBytes) {
  const fs::path tree = world.root() / "tree-republished";
  write_flipped_copy(world.release(Release::First).tree, tree);
  const auto republished = world.publish_extra(tree, 1, "republished");
  ASSERT_EQ(republished.published.build.manifests.at(0).id, world.release(Release::First).build.manifests.at(0).id);

  pause_after_write(world.store(), 12, [&](const DriverEnvironment& environment, interrupt::Interrupt interrupt) {
    world.patch(install, Release::None, Release::First, probe.sender, environment, interrupt);
  });
  const std::size_t written = files_with_recorded_bytes();
  ASSERT_GT(written, 0u) << "the pause came before any position was recorded";

  StepCounter steps;
  auto environment = DriverWorld::default_environment();
  environment.observer = steps.observer();
  world.patch_to(install, world.manifest(Release::None), republished.published, *republished.store, probe.sender,
                 environment);

  EXPECT_EQ(b2sums(content()), b2sums(tree));
  expect_clean_finish();
  // Only the files with recorded bytes were read back.
  EXPECT_EQ(static_cast<std::size_t>(steps.count(kStepCheckedFile)), written);
}

// What a resume reads back: nothing when the plan is the one its record
// describes (a pause and resume of one plan); the recorded bytes of every
// file once, and then never again, when the record is missing (a journal of
// an earlier version).
TEST_F(DriverResumeTest, AResumeReadsBackOnlyWhatNoRecordVouchesForAndOnlyOnce) {
  for (const bool without_record : {false, true}) {
    SCOPED_TRACE(without_record ? "without a record" : "with the plan's record");
    fs::remove_all(install);
    fs::create_directories(install);
    pause_after_write(world.store(), 12, [&](const DriverEnvironment& environment, interrupt::Interrupt interrupt) {
      world.patch(install, Release::None, Release::First, probe.sender, environment, interrupt);
    });
    const std::size_t written = files_with_recorded_bytes();
    ASSERT_GT(written, 0u);
    const fs::path record = install / std::string(plan_record::kRecordName);
    ASSERT_TRUE(fs::is_regular_file(record));
    if (without_record) fs::remove(record);

    // The first resume stops right after planning.
    StepCounter first;
    auto stopping = DriverWorld::default_environment();
    stopping.observer = [&](std::string_view step) {
      first.observer()(step);
      if (step == kStepPlanned) throw std::runtime_error("stopped after planning");
    };
    EXPECT_THROW(world.patch(install, Release::None, Release::First, probe.sender, stopping), std::runtime_error);
    EXPECT_EQ(static_cast<std::size_t>(first.count(kStepCheckedFile)), without_record ? written : 0u);
    EXPECT_TRUE(fs::is_regular_file(record));

    StepCounter second;
    auto environment = DriverWorld::default_environment();
    environment.observer = second.observer();
    world.patch(install, Release::None, Release::First, probe.sender, environment);
    EXPECT_EQ(second.count(kStepCheckedFile), 0);
    EXPECT_EQ(b2sums(content()), world.b2sums_of(Release::First));
    expect_clean_finish();
  }
}

// A build may name any path, the record's own name among them: its files
// are rebuilt like any other, and the record (beside the journal, never in
// "downloading" or "content") still vouches for what was written.
TEST_F(DriverResumeTest, ATargetHoldingTheRecordsNamesKeepsItsRecordAndEndsWithItsBytes) {
  const fs::path tree = world.root() / "tree-named";
  fs::copy(world.release(Release::First).tree, tree, fs::copy_options::recursive);
  std::string bytes(200 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  tessaron_testing::write_file(tree / std::string(plan_record::kRecordName), bytes);
  fs::create_directories(tree / std::string(plan_record::kRecordTempName));
  tessaron_testing::write_file(tree / std::string(plan_record::kRecordTempName) / "inside.bin", bytes.substr(1000));
  const auto named = world.publish_extra(tree, 3, "named");

  pause_after_write(*named.store, 12, [&](const DriverEnvironment& environment, interrupt::Interrupt interrupt) {
    world.patch_to(install, world.manifest(Release::None), named.published, *named.store, probe.sender, environment,
                   interrupt);
  });
  ASSERT_GT(files_with_recorded_bytes(), 0u);
  EXPECT_TRUE(plan_record::read_record(absolute_path::AbsolutePath::with_path(install)));

  StepCounter steps;
  auto environment = DriverWorld::default_environment();
  environment.observer = steps.observer();
  world.patch_to(install, world.manifest(Release::None), named.published, *named.store, probe.sender, environment);

  EXPECT_EQ(b2sums(content()), b2sums(tree));
  EXPECT_EQ(tessaron_testing::read_file(content() / std::string(plan_record::kRecordName)), bytes);
  EXPECT_EQ(steps.count(kStepCheckedFile), 0);
  expect_clean_finish();
  EXPECT_FALSE(fs::exists(install / std::string(plan_record::kRecordName)));
}

// An update stopped while it moved the new build's files into "content" (or
// removed the old one's), then the installed build targeted again (a
// rollback, a branch switch): "MANIFEST" still names the installed build,
// but "content" holds files of the other one. The patch must bring every one
// of them back, not report the installed build as complete at once.
struct StopPoint {
  const char* name;
  std::string_view step;
  int occurrence;
};

std::ostream& operator<<(std::ostream& out, const StopPoint& point) { return out << point.name; }

class UpdateStoppedDuringFinalizing : public DriverResumeTest, public ::testing::WithParamInterface<StopPoint> {};

TEST_P(UpdateStoppedDuringFinalizing, TargetingTheInstalledBuildAgainRestoresItsBytes) {
  world.update(install, Release::First, probe.sender);
  {
    std::ofstream(content() / std::string(tessaron_testing::kUserSettingsFile)) << "volume=3\n";
  }
  const Sums installed = b2sums(content());

  kill_update_at(Release::Second, GetParam().step, GetParam().occurrence);
  ASSERT_FALSE(read_journal(install).checkpoints.empty());
  ASSERT_NE(b2sums(content()), installed) << "the kill came before anything in \"content\" changed";

  const manifest::Manifest result = world.update(install, Release::First, probe.sender);
  EXPECT_EQ(result.build_id, world.manifest(Release::First).build_id);
  EXPECT_EQ(b2sums(content()), installed);
  expect_clean_finish();
}

INSTANTIATE_TEST_SUITE_P(Points, UpdateStoppedDuringFinalizing,
                         ::testing::Values(StopPoint{"FirstMove", "moved_file", 1},
                                           StopPoint{"FifthMove", "moved_file", 5},
                                           StopPoint{"MovedFiles", kStepMovedFiles, 1},
                                           StopPoint{"FirstRemoval", "removed_file", 1},
                                           StopPoint{"RemovedFiles", kStepRemovedFiles, 1},
                                           StopPoint{"Cleaned", kStepCleaned, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The patch that repairs an interrupted move is itself stopped (paused in its
// transfer, or killed) before it is done: what it inherited must not be lost
// to its own resume, nor to a patch of yet another build after it.
TEST_F(DriverResumeTest, APatchThatInheritedAnInterruptedMoveKeepsItsInheritanceWhenItIsStopped) {
  world.update(install, Release::First, probe.sender);
  const Sums first = b2sums(content());

  for (const Release next : {Release::First, Release::Second}) {
    SCOPED_TRACE(next == Release::First ? "then the same build again" : "then the other build");
    kill_update_at(Release::Second, "moved_file", 3);
    // Back to the installed build, stopped right after planning: its
    // journal now holds its own plan, the interrupted one's is gone.
    auto stopping = DriverWorld::default_environment();
    stopping.observer = [](std::string_view step) {
      if (step == kStepPlanned) throw std::runtime_error("stopped after planning");
    };
    EXPECT_THROW(world.update(install, Release::First, probe.sender, stopping), std::runtime_error);

    world.update(install, next, probe.sender);
    EXPECT_EQ(b2sums(content()), next == Release::First ? first : world.content_after(Release::Second, first));
    expect_clean_finish();
  }
}

// ---- what a stopped move left stays known ---------------------------------------

// What the cancel operation does: forget the patch in progress unless it may
// have changed "content". The reason it refuses, or none when it forgot.
std::optional<std::string> cancel_as_the_engine_does(const fs::path& install) {
  const auto dir = absolute_path::AbsolutePath::with_path(install);
  auto why = prior_patch::content_changed_by_patch_in_progress(dir);
  if (!why) disk::cancel(dir);
  return why;
}

// After an update killed in its move, a patch of another target takes over
// what the move left, and is itself stopped. Regression: when "downloading"
// was deleted (a user freeing space), the plan record was damaged, or the
// target held a file at the record's name, nothing said any more that the
// stopped patch had taken over files of another build: a cancel forgot it,
// and the installed build was then reported complete over bytes of the
// update. The same held for a kill in the moment between the interrupted
// update's journal being cleared and the new plan being logged.
TEST_F(DriverResumeTest, WhatAStoppedMoveLeftIsNotForgottenByACancelOrAKill) {
  const fs::path named_tree =
      world.tree_with(Release::First, "named", {{std::string(plan_record::kRecordName), std::string(70000, 'p')}});
  const auto named = world.publish_extra(named_tree, 3, "named");
  enum class Then { DeleteDownloading, CutRecordShort, Nothing };
  const struct {
    const char* name;
    bool named_target;
    std::string_view stop_at;
    bool kill;
    Then then;
  } cases[] = {
      {"downloading deleted", false, kStepDiskPrepared, false, Then::DeleteDownloading},
      {"record cut short", false, kStepDiskPrepared, false, Then::CutRecordShort},
      {"target holding the record's name", true, kStepDiskPrepared, false, Then::Nothing},
      {"target holding the record's name, killed before planning", true, kStepIntentStored, true, Then::Nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::create_directories(install);
    world.update(install, Release::First, probe.sender);
    { std::ofstream(content() / std::string(tessaron_testing::kUserSettingsFile)) << "volume=3\n"; }
    const Sums installed = b2sums(content());
    // Once the move has replaced files the installed build holds.
    kill_update_at(Release::Second, kStepMovedFiles, 1);
    ASSERT_NE(b2sums(content()), installed);

    // The next target, stopped (or killed) at its step.
    const auto next_target = [&](const DriverEnvironment& environment) {
      if (c.named_target) {
        world.patch_to(install, world.manifest(Release::First), named.published, *named.store, probe.sender,
                       environment);
      } else {
        world.update(install, Release::First, probe.sender, environment);
      }
    };
    if (c.kill) {
      kill_in_child([&] {
        StepCounter steps{c.stop_at, 1, {}};
        auto environment = DriverWorld::default_environment();
        environment.observer = steps.observer();
        next_target(environment);
      });
    } else {
      auto stopping = DriverWorld::default_environment();
      stopping.observer = [&](std::string_view step) {
        if (step == c.stop_at) throw std::runtime_error("stopped");
      };
      EXPECT_THROW(next_target(stopping), std::runtime_error);
      for (const fs::path& dir : {install, install / "downloading"}) {
        const fs::path record = dir / std::string(plan_record::kRecordName);
        if (c.then == Then::CutRecordShort && fs::is_regular_file(record)) {
          fs::resize_file(record, fs::file_size(record) / 2);
        }
      }
      if (c.then == Then::DeleteDownloading) fs::remove_all(install / "downloading");
      const auto refused = cancel_as_the_engine_does(install);
      EXPECT_TRUE(refused.has_value()) << "the cancel forgot a patch that took over files of another build";
    }

    world.update(install, Release::First, probe.sender);
    EXPECT_EQ(b2sums(content()), installed);
    expect_clean_finish();
  }
}

// An update killed once its move was done, then the installed build
// targeted: its plan takes over the files the move left ("inherits_files").
// That plan, stopped once allocated, cannot be resumed after "downloading"
// was deleted: it starts over, and the new plan must take the same files
// over. Were that forgotten, the journal would prove that the plan inherited
// nothing: a cancel would forget a patch that still has files of the other
// build to restore, and "MANIFEST" would be trusted over them.
TEST_F(DriverResumeTest, APlanThatTookOverFilesKeepsThemWhenItStartsOver) {
  world.update(install, Release::First, probe.sender);
  { std::ofstream(content() / std::string(tessaron_testing::kUserSettingsFile)) << "volume=3\n"; }
  const Sums installed = b2sums(content());
  kill_update_at(Release::Second, kStepMovedFiles, 1);
  const auto back_to_first_stopped_at = [&](std::string_view stop_at) {
    auto stopping = DriverWorld::default_environment();
    stopping.observer = [stop_at](std::string_view step) {
      if (step == stop_at) throw std::runtime_error("stopped");
    };
    EXPECT_THROW(world.update(install, Release::First, probe.sender, stopping), std::runtime_error);
  };
  back_to_first_stopped_at(kStepDiskPrepared);
  ASSERT_TRUE(read_journal(install).checkpoints.contains("inherits_files"));
  ASSERT_TRUE(read_journal(install).checkpoints.contains("disk_prepared"));
  fs::remove_all(install / "downloading");

  back_to_first_stopped_at(kStepPlanned);
  const auto rows = read_journal(install);
  ASSERT_FALSE(rows.checkpoints.contains("disk_prepared")) << "the plan did not start over";
  EXPECT_TRUE(rows.checkpoints.contains("inherits_files"));
  EXPECT_FALSE(rows.checkpoints.contains("inherits_nothing"));
  // The journal's own verdict: the content witness the killed move left
  // would refuse a cancel by itself, with another reason.
  EXPECT_EQ(prior_patch::content_changed_by_patch_in_progress(absolute_path::AbsolutePath::with_path(install)),
            std::optional<std::string>("it inherited files it could not trust"));

  world.update(install, Release::First, probe.sender);
  EXPECT_EQ(b2sums(content()), installed);
  expect_clean_finish();
}

// A user moved "content/mods" to another drive and linked it back. The update
// that adds "mods/new.bin" places it where the link leads; killed once its
// move is done, then the installed build targeted again: going back removes
// what the move placed, but never through a link. The other drive is not the
// install's: its files stay, byte for byte, and so does the link.
TEST_F(DriverResumeTest, GoingBackAfterAStoppedMoveNeverRemovesThroughALink) {
  std::string base(48 * 1024, '\0');
  std::string added(40 * 1024, '\0');
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (std::size_t i = 0; i < added.size(); ++i) added[i] = static_cast<char>((i * 40503u) >> 7);
  const auto with_mods = world.publish_extra(world.tree_with(Release::First, "mods", {{"mods/base.bin", base}}), 6,
                                             "mods");
  const auto more_mods = world.publish_extra(
      world.tree_with(Release::First, "more-mods", {{"mods/base.bin", base}, {"mods/new.bin", added}}), 7,
      "more-mods");
  const manifest::Manifest& installed = with_mods.published.manifest;
  world.patch_to(install, world.manifest(Release::None), with_mods.published, *with_mods.store, probe.sender);

  const fs::path elsewhere = dir / "other-drive" / "mods";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(content() / "mods", elsewhere);
  fs::create_directory_symlink(elsewhere, content() / "mods");
  kill_in_child([&] {
    StepCounter steps{kStepMovedFiles, 1, {}};
    auto environment = DriverWorld::default_environment();
    environment.observer = steps.observer();
    world.patch_to(install, installed, more_mods.published, *more_mods.store, probe.sender, environment);
  });
  ASSERT_EQ(b2sums(elsewhere).size(), 2u) << "the move did not place its file where the link leads";

  world.patch_to(install, installed, with_mods.published, *with_mods.store, probe.sender);
  EXPECT_TRUE(fs::is_symlink(content() / "mods"));
  ASSERT_TRUE(fs::is_regular_file(elsewhere / "new.bin")) << "a file was removed through the link";
  EXPECT_EQ(tessaron_testing::read_file(elsewhere / "new.bin"), added);
  EXPECT_EQ(tessaron_testing::read_file(elsewhere / "base.bin"), base);
  Sums expected = b2sums(with_mods.published.tree);
  expected.erase("mods/base.bin");
  EXPECT_EQ(b2sums(content()), expected);  // "mods" is a link: not walked
  expect_clean_finish();
}

// A stopped move removes nothing it never reached, and nothing that is user
// data. Regression: a game's own "zz_settings.ini", at a path the installed
// build does not list but the update ships (sorting last, so the killed move
// never reached it), was deleted when the installed build, or a third one,
// was targeted after the kill. The game's "bin/zz_local.cfg" lies among the
// first files the move marks: the move marks it only right before it
// replaces it, so a deleted "downloading" cannot make it count as placed.
TEST_F(DriverResumeTest, GoingBackAfterAStoppedMoveRemovesOnlyWhatTheMovePlacedAndNeverUserData) {
  world.update(install, Release::First, probe.sender);
  const Sums first = b2sums(content());
  const std::vector<std::string> games_own = {"bin/zz_local.cfg", "zz_settings.ini"};
  const std::string user_config = "config/user/new.cfg";
  const fs::path tree = world.tree_with(
      Release::Second, "with-settings",
      {{games_own[0], "shipped\n"}, {games_own[1], "[defaults]\nvolume=7\n"}, {user_config, "shipped\n"}});
  const auto shipped = world.publish_extra(tree, 4, "with-settings");
  const std::string shipped_config = b2sums(tree).at(user_config);

  const struct {
    const char* name;
    std::string_view kill_step;
    bool delete_downloading;
    Release back_to;
    bool games_own_kept;  // else gone: the move had replaced them
    bool config_kept;     // the shipped user data, placed by the move
  } cases[] = {
      {"first move, back to the installed build", "moved_file", false, Release::First, true, false},
      {"first move, downloading deleted", "moved_file", true, Release::First, true, false},
      {"first move, on to a third build", "moved_file", false, Release::Second, true, false},
      {"every move done, back to the installed build", kStepMovedFiles, false, Release::First, false, true},
      {"every move done, downloading deleted", kStepMovedFiles, true, Release::First, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install);
    fs::create_directories(install);
    world.update(install, Release::First, probe.sender);
    for (const std::string& path : games_own) tessaron_testing::write_file(content() / path, "mine: " + path);
    kill_in_child([&] {
      StepCounter steps{c.kill_step, 1, {}};
      auto environment = DriverWorld::default_environment();
      environment.observer = steps.observer();
      world.patch_to(install, world.manifest(Release::First), shipped.published, *shipped.store, probe.sender,
                     environment);
    });
    if (c.delete_downloading) fs::remove_all(install / "downloading");

    world.update(install, c.back_to, probe.sender);
    Sums expected = c.back_to == Release::First ? first : world.content_after(Release::Second, first);
    Sums found = b2sums(content());
    for (const std::string& path : games_own) {
      if (!c.games_own_kept) continue;
      EXPECT_TRUE(fs::is_regular_file(content() / path)) << "the game's own " << path << " was removed";
      if (fs::is_regular_file(content() / path)) {
        EXPECT_EQ(tessaron_testing::read_file(content() / path), "mine: " + path);
      }
      found.erase(path);
    }
    if (c.config_kept) {
      EXPECT_EQ(found[user_config], shipped_config);
      found.erase(user_config);
    }
    EXPECT_EQ(found, expected);
    expect_clean_finish();
  }
}

// An update whose transfer was done, resumed after "downloading" was deleted:
// a file of the installed build with its new length (edited in place)
// stands where the move would have put the new one. The plan record
// outlives "downloading" and still matches the plan: the journal's marks
// (none before the move; a batch ahead of the renames during it) and the
// missing folder tell that the move may not have placed it, and its bytes
// are checked instead of the new "MANIFEST" being written over them.
TEST_F(DriverResumeTest, AFinishedTransferWhoseDownloadingWasDeletedIsNotTakenAsMoved) {
  world.update(install, Release::First, probe.sender);
  const Sums first = b2sums(content());
  // The move takes "bin/game.exe" first; a kill right after it leaves the
  // archive marked (its batch) but not moved.
  const auto edited = publish_edited_in_place("edited");
  const fs::path& tree = edited.published.tree;
  for (const int moved : {0, 1}) {
    SCOPED_TRACE(moved == 0 ? "before the first move" : "after the first move");
    fs::remove_all(install);
    fs::create_directories(install);
    world.update(install, Release::First, probe.sender);
    kill_in_child([&] {
      StepCounter steps{moved == 0 ? kStepDownloaded : std::string_view("moved_file"), 1, {}};
      auto environment = DriverWorld::default_environment();
      environment.observer = steps.observer();
      world.patch_to(install, world.manifest(Release::First), edited.published, *edited.store, probe.sender,
                     environment);
    });
    fs::remove_all(install / "downloading");

    world.patch_to(install, world.manifest(Release::First), edited.published, *edited.store, probe.sender);
    Sums expected = b2sums(tree);
    for (const auto& [path, sum] : first) {
      if (path.starts_with("config/user/")) expected[path] = sum;
    }
    EXPECT_EQ(b2sums(content()), expected);
    expect_clean_finish();
  }
}

// An update whose transfer was done, resumed after the rebuilt copy of the
// file its move takes first, edited in place, was deleted from "downloading",
// the rest of the folder kept: the installed copy in "content" has the new
// length, no file before it is still waiting, and only the journal (the move
// had not begun: nothing is marked) tells that the move never reached it. It
// must be checked, not taken as moved: "MANIFEST" would otherwise name the
// edited build over the installed bytes.
TEST_F(DriverResumeTest, AnUnmarkedFileWhoseRebuiltCopyAloneWasDeletedIsNotTakenAsMoved) {
  expect_resume_restores_a_deleted_copy(/*move_begun=*/false);
}

// The same after the move's first rename ("bin/game.exe"): the archive, next
// in the move's order, was marked with its batch ahead of its own rename,
// and its rebuilt copy was then deleted. Marked and gone from "downloading",
// it looks like a moved file; its installed copy must still not pass for the
// new one.
TEST_F(DriverResumeTest, AMarkedFileWhoseRebuiltCopyAloneWasDeletedIsNotTakenAsMoved) {
  expect_resume_restores_a_deleted_copy(/*move_begun=*/true);
}

// An uninstall after an update (or a first install) stopped in its move
// removes the files the move had placed along with the build; user data and
// the user's own files stay.
TEST_F(DriverResumeTest, AnUninstallAfterAStoppedMoveLeavesNoFileOfEitherBuild) {
  for (const Release from : {Release::First, Release::None}) {
    SCOPED_TRACE(from == Release::First ? "an update" : "a first install");
    fs::remove_all(install);
    fs::create_directories(install);
    if (from == Release::First) world.update(install, Release::First, probe.sender);
    fs::create_directories(content());
    tessaron_testing::write_file(content() / "notes.txt", "mine");
    tessaron_testing::write_file(install / "application_info.json", "{}");
    kill_in_child([&] {
      StepCounter steps{"moved_file", 5, {}};
      auto environment = DriverWorld::default_environment();
      environment.observer = steps.observer();
      world.patch(install, from, Release::Second, probe.sender, environment);
    });

    uninstaller::uninstall(world.release(Release::Second).build.application_id,
                           absolute_path::AbsolutePath::with_path(install));

    std::vector<std::string> left;
    for (const auto& [path, sum] : b2sums(content())) {
      if (path != "notes.txt" && !path.starts_with("config/user/")) left.push_back(path);
    }
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_EQ(tessaron_testing::read_file(content() / "notes.txt"), "mine");
  }
}

// A file system that records, in order, the directories it makes and
// flushes.
class DirectoryLog final : public tessaron_testing::ForwardingFileSystem {
 public:
  void create_directories(const fs::path& path) const override {
    note("mkdir " + path.string());
    base().create_directories(path);
  }
  void sync_directory(const fs::path& dir) const override {
    note("sync " + dir.string());
    base().sync_directory(dir);
  }
  void note(std::string line) const {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> lines_;
};

// Every directory the move makes in "content" is an entry of its parent: the
// parent is flushed before the journal records the moves as done, or a power
// cut could take the directory (and every file moved into it) away from a
// patch the journal calls moved.
TEST_F(DriverResumeTest, TheParentOfEveryDirectoryTheMoveMakesIsFlushedBeforeTheMovesAreRecorded) {
  DirectoryLog log;
  auto environment = DriverWorld::default_environment();
  environment.file_system = &log;
  environment.observer = [&](std::string_view step) {
    if (step == kStepMovedFiles) log.note("journal moved_files");
  };
  world.patch(install, Release::None, Release::First, probe.sender, environment);

  const std::vector<std::string> lines = log.lines();
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  const auto recorded = at("journal moved_files");
  ASSERT_LT(recorded, static_cast<std::ptrdiff_t>(lines.size()));
  std::size_t directories = 0;
  for (const auto& entry : fs::recursive_directory_iterator(content())) {
    if (!entry.is_directory()) continue;
    ++directories;
    EXPECT_LT(at("sync " + entry.path().parent_path().string()), recorded)
        << "the parent of " << entry.path() << " was not flushed before the moves were recorded";
  }
  EXPECT_GT(directories, 1u);
}

// A file system that kills the process right before its `n`-th rename into
// "content" (the move's renames run in order on one thread).
class KillBeforeRenameIntoContent final : public tessaron_testing::ForwardingFileSystem {
 public:
  KillBeforeRenameIntoContent(fs::path content, int n) : content_(std::move(content)), n_(n) {}
  void rename(const fs::path& from, const fs::path& to) const override {
    if (to.parent_path().native().starts_with(content_.native()) && ++renames_ == n_) ::raise(SIGKILL);
    base().rename(from, to);
  }

 private:
  fs::path content_;
  int n_;
  mutable int renames_ = 0;
};

// A move marks each batch of files before it renames them. Killed right
// after marking the second batch, before its first rename, it leaves a whole
// batch marked and unmoved; a user freeing space then deletes their rebuilt
// copies. The resume must read back every one of that batch in "content":
// here "content" already holds the new bytes of all of them but the first
// (the target cuts the same bytes into other chunks, its first file edited),
// so leaving that one out would call the move done over its old bytes.
TEST_F(DriverResumeTest, AResumedMoveReadsBackTheWholeLastMarkedBatch) {
  const auto name = [](std::size_t i) { return fmt::format("batch/f{:02}.bin", i); };
  const fs::path tree = world.root() / "tree-batches";
  for (std::size_t i = 0; i < 2 * kMoveMarkBatch; ++i) {
    std::string bytes(6 * 1024, '\0');
    for (std::size_t j = 0; j < bytes.size(); ++j) {
      bytes[j] = static_cast<char>(((i + 1) * 2654435761u * (j + 7)) >> 11);
    }
    fs::create_directories((tree / name(i)).parent_path());
    tessaron_testing::write_file(tree / name(i), bytes);
  }
  const auto installed = world.publish_extra(tree, 8, "batches");  // one chunk per file
  const std::string oldest = name(kMoveMarkBatch);                 // the first file of the second batch
  const fs::path target_tree = world.root() / "tree-batches-rechunked";
  fs::copy(tree, target_tree, fs::copy_options::recursive);
  {
    std::fstream file(target_tree / oldest, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file << "edited";
  }
  auto options = tessaron_testing::release_options(9);
  options.chunk_size = 4096;
  options.threads = 2;
  const fs::path out = world.root() / "out-batches-rechunked";
  driver_testing::PublishedRelease target{target_tree, tessaron_testing::publish_build(target_tree, out, options), {}};
  target.manifest = manifest::Manifest::read(absolute_path::AbsolutePath::with_path(target.build.manifests.at(0).file));
  const tessaron_testing::FakeStore store(out);

  world.patch_to(install, world.manifest(Release::None), installed.published, *installed.store, probe.sender);
  ASSERT_EQ(b2sums(content()), b2sums(tree));
  kill_in_child([&] {
    const KillBeforeRenameIntoContent killing(content(), static_cast<int>(kMoveMarkBatch) + 1);
    auto environment = DriverWorld::default_environment();
    environment.file_system = &killing;
    world.patch_to(install, installed.published.manifest, target, store, probe.sender, environment);
  });
  const auto rows = read_journal(install);
  ASSERT_TRUE(rows.file_intents.at(oldest).first) << "the second batch was not marked";
  ASSERT_TRUE(fs::exists(install / "downloading" / oldest)) << oldest << " was moved";
  for (std::size_t i = kMoveMarkBatch; i < 2 * kMoveMarkBatch; ++i) {
    ASSERT_TRUE(fs::remove(install / "downloading" / name(i)));
  }

  world.patch_to(install, installed.published.manifest, target, store, probe.sender);
  const Sums found = b2sums(content());
  const Sums expected = b2sums(target_tree);
  EXPECT_EQ(found.at(oldest), expected.at(oldest)) << oldest << " kept the installed bytes";
  EXPECT_EQ(found, expected);
  expect_clean_finish();
}

}  // namespace
}  // namespace tessaron::patch::patcher
