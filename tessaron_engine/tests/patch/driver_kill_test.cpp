// A patch killed with SIGKILL (in a child process) at a point of its run, then
// run again: the rerun completes with the target's exact tree and writes
// nothing below a file's position that the journal recorded before it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "support/app_sender_probe.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/driver.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::patch::patcher {
namespace {

namespace fs = std::filesystem;
using test_support::AppSenderProbe;
using driver_testing::b2sums;
using driver_testing::DriverWorld;
using driver_testing::JournalRows;
using driver_testing::read_journal;
using driver_testing::RecordingFileSystem;
using driver_testing::run_in_child;
using driver_testing::Release;
using Sums = std::map<std::string, std::string>;

// Where the child dies: in the `write`-th positioned write of the transfer
// (before it is done; 0: none), or when it is told `step` for the
// `occurrence`-th time. A random write takes its number from a printed seed.
struct KillPoint {
  std::string name;
  Release from = Release::None;
  Release to = Release::First;
  std::string_view step;
  int occurrence = 1;
  std::uint64_t write = 0;
  bool random_write = false;
};

std::ostream& operator<<(std::ostream& out, const KillPoint& point) { return out << point.name; }

// Runs the patch in a child process that kills itself at `point`. Returns
// the child's wait status.
int run_killed(const DriverWorld& world, const fs::path& install, const KillPoint& point, std::uint64_t write) {
  return run_in_child([&] {
    AppSenderProbe probe;
    RecordingFileSystem recording;
    recording.on_write = [&](std::uint64_t n) {
      if (n == write) ::raise(SIGKILL);
    };
    auto environment = DriverWorld::default_environment();
    environment.transfer = DriverWorld::small_transfer(recording);
    int seen = 0;
    environment.observer = [&](std::string_view step) {
      if (step == point.step && ++seen == point.occurrence) ::raise(SIGKILL);
    };
    world.patch(install, point.from, point.to, probe.sender, environment);
  });
}

// Nothing written below a recorded position; nothing at all into a file
// recorded as moved.
void expect_no_rewrite(const JournalRows& rows, const fs::path& downloading,
                       const std::vector<RecordingFileSystem::Write>& writes) {
  for (const auto& write : writes) {
    const std::string path = write.path.lexically_relative(downloading).generic_string();
    const auto found = rows.file_intents.find(path);
    if (found == rows.file_intents.end()) continue;
    const auto [committed, position] = found->second;
    EXPECT_FALSE(committed) << path << " was written again after it was moved";
    EXPECT_GE(static_cast<std::int64_t>(write.offset), position)
        << path << " was written at " << write.offset << ", below its recorded position " << position;
  }
}

class KilledPatch : public ::testing::TestWithParam<KillPoint> {};

TEST_P(KilledPatch, RerunCompletesTheSameTreeWithoutRefetchingRecordedBytes) {
  const KillPoint& point = GetParam();
  DriverWorld world;
  tessaron_testing::TempDir dir("tessaron-install");
  const fs::path install = dir / "game";
  fs::create_directories(install);
  AppSenderProbe probe;
  if (point.from != Release::None) world.patch(install, Release::None, point.from, probe.sender);
  const Sums installed = point.from == Release::None ? Sums{} : b2sums(install / "content");

  std::uint64_t write = point.write;
  if (point.random_write) {
    const auto seed = std::random_device{}();
    std::mt19937 random(seed);
    write = std::uniform_int_distribution<std::uint64_t>(1, point.from == Release::None ? 40 : 12)(random);
    RecordProperty("seed", std::to_string(seed));
    std::cout << "kill seed " << seed << ": write " << write << "\n";
  }

  const int status = run_killed(world, install, point, write);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child was not killed at " << point.name << " (status " << status << ")";

  const JournalRows before = read_journal(install);
  RecordingFileSystem recording;
  auto environment = DriverWorld::default_environment();
  environment.transfer = DriverWorld::small_transfer(recording);
  world.patch(install, point.from, point.to, probe.sender, environment);

  EXPECT_EQ(b2sums(install / "content"), world.content_after(point.to, installed));
  EXPECT_FALSE(fs::exists(install / "downloading"));
  const JournalRows after = read_journal(install);
  EXPECT_TRUE(after.file_intents.empty() && after.checkpoints.empty() && after.patch_intents == 0);
  expect_no_rewrite(before, install / "downloading", recording.writes());
}

KillPoint at_step(std::string name, Release from, Release to, std::string_view step, int occurrence = 1) {
  return KillPoint{std::move(name), from, to, step, occurrence, 0, false};
}
KillPoint at_write(std::string name, Release from, Release to, std::uint64_t write) {
  return KillPoint{std::move(name), from, to, {}, 1, write, false};
}
KillPoint at_random_write(std::string name, Release from, Release to) {
  return KillPoint{std::move(name), from, to, {}, 1, 0, true};
}

constexpr Release N = Release::None;
constexpr Release A = Release::First;
constexpr Release B = Release::Second;

INSTANTIATE_TEST_SUITE_P(
    Install, KilledPatch,
    ::testing::Values(at_step("IntentStored", N, A, kStepIntentStored), at_step("Planned", N, A, kStepPlanned),
                      at_step("DiskPrepared", N, A, kStepDiskPrepared), at_write("Write1", N, A, 1),
                      at_write("Write2", N, A, 2), at_write("Write5", N, A, 5), at_write("Write10", N, A, 10),
                      at_write("Write20", N, A, 20), at_random_write("RandomWrite1", N, A),
                      at_random_write("RandomWrite2", N, A), at_step("Downloaded", N, A, kStepDownloaded),
                      at_step("FirstMove", N, A, "moved_file", 1), at_step("FifthMove", N, A, "moved_file", 5),
                      at_step("MovedFiles", N, A, kStepMovedFiles), at_step("Cleaned", N, A, kStepCleaned),
                      at_step("ManifestWritten", N, A, kStepManifestWritten)),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Update, KilledPatch,
    ::testing::Values(at_step("IntentStored", A, B, kStepIntentStored), at_step("Planned", A, B, kStepPlanned),
                      at_step("DiskPrepared", A, B, kStepDiskPrepared), at_write("Write1", A, B, 1),
                      at_write("Write3", A, B, 3), at_write("Write6", A, B, 6),
                      at_random_write("RandomWrite1", A, B), at_random_write("RandomWrite2", A, B),
                      at_step("Downloaded", A, B, kStepDownloaded), at_step("FirstMove", A, B, "moved_file", 1),
                      at_step("ThirdMove", A, B, "moved_file", 3), at_step("MovedFiles", A, B, kStepMovedFiles),
                      at_step("FirstRemoval", A, B, "removed_file", 1),
                      at_step("RemovedFiles", A, B, kStepRemovedFiles), at_step("Cleaned", A, B, kStepCleaned),
                      at_step("ManifestWritten", A, B, kStepManifestWritten)),
    [](const auto& info) { return info.param.name; });

// Killed, then run for another target: the old plan is thrown away and the
// result is the new target, complete.
class KilledThenOtherTarget : public ::testing::Test {
 protected:
  DriverWorld world;
  tessaron_testing::TempDir dir{"tessaron-install"};
  fs::path install = dir / "game";
  AppSenderProbe probe;

  void SetUp() override { fs::create_directories(install); }

  void kill_at(const KillPoint& point) {
    const int status = run_killed(world, install, point, point.write);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  }
  void expect_second_installed() {
    world.patch(install, Release::None, Release::Second, probe.sender);
    EXPECT_EQ(b2sums(install / "content"), world.b2sums_of(Release::Second));
    EXPECT_FALSE(fs::exists(install / "downloading"));
    const JournalRows after = read_journal(install);
    EXPECT_TRUE(after.file_intents.empty() && after.checkpoints.empty() && after.patch_intents == 0);
  }
};

TEST_F(KilledThenOtherTarget, DuringTheTransfer) {
  kill_at(at_write("Write5", N, A, 5));
  expect_second_installed();
}

TEST_F(KilledThenOtherTarget, InsideTheIntentWindow) {
  // A kill between a new plan's clearing of the intents and the intent being
  // stored again leaves the plan without an owner.
  kill_at(at_step("Planned", N, A, kStepPlanned));
  const std::string db = (install / "journal.sqlite").string();
  tessaron_testing::output_of({"sqlite3", db, "DELETE FROM patch_intent"});
  ASSERT_FALSE(read_journal(install).file_intents.empty());
  expect_second_installed();
}

// The move marks each batch of files in the journal before it renames them,
// so that a kill in the moment after a rename, before anything else, leaves
// the placed file known. Killed right there after the move's first rename
// (of a file the update adds, first in the move's order), then the installed
// build targeted again: that file is removed as a file of another build. A
// move that renamed first and marked afterwards would leave it unknown, and
// so in "content" for good.
TEST(KilledRightAfterARename, GoingBackRemovesTheFileTheRenamePlaced) {
  DriverWorld world;
  tessaron_testing::TempDir dir("tessaron-install");
  const fs::path install = dir / "game";
  const fs::path content = install / "content";
  fs::create_directories(install);
  AppSenderProbe probe;
  const std::string first_moved = "0_added.bin";
  const std::string added(24 * 1024, 'a');
  const auto update = world.publish_extra(world.tree_with(Release::Second, "added-first", {{first_moved, added}}), 8,
                                          "added-first");
  ASSERT_EQ(update.published.manifest.files.begin()->first, first_moved);
  world.patch(install, Release::None, Release::First, probe.sender);
  const Sums installed = b2sums(content);

  const std::string into_content = content.string() + "/";
  const int status = run_in_child([&] {
    AppSenderProbe child_probe;
    driver_testing::RenameHookFileSystem renames;
    renames.after_rename = [&](const fs::path&, const fs::path& to) {
      if (to.string().starts_with(into_content)) ::raise(SIGKILL);
    };
    auto environment = DriverWorld::default_environment();
    environment.file_system = &renames;
    world.patch_to(install, world.manifest(Release::First), update.published, *update.store, child_probe.sender,
                   environment);
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  // The one rename is done: the added file is in "content", nothing else
  // there changed.
  Sums left = b2sums(content);
  ASSERT_EQ(left.count(first_moved), 1u) << "the kill came before the first rename";
  left.erase(first_moved);
  ASSERT_EQ(left, installed);

  world.patch(install, Release::First, Release::First, probe.sender);
  EXPECT_FALSE(fs::exists(content / first_moved)) << "going back left " << first_moved << ", which the move placed";
  EXPECT_EQ(b2sums(content), installed);
  EXPECT_FALSE(fs::exists(install / "downloading"));
  const JournalRows after = read_journal(install);
  EXPECT_TRUE(after.file_intents.empty() && after.checkpoints.empty() && after.patch_intents == 0);
}

}  // namespace
}  // namespace tessaron::patch::patcher
