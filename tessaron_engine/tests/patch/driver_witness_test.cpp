// The patch journal lost after an update was killed in its move: whatever way
// it goes, "content" (a mix of two builds under the old "MANIFEST") is never
// taken for the installed build. The content witness the move leaves in the
// install directory makes a Cancel refuse and the next patch check every
// file; and what the move's trust rests on is on the disk before its first
// rename.
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "support/app_sender_probe.hpp"
#include "tessaron/patch/content_witness.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/driver.hpp"
#include "tessaron/patch/prior_patch.hpp"
#include "tessaron/uninstaller.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::patch::patcher {
namespace {

namespace fs = std::filesystem;
using driver_testing::b2sums;
using driver_testing::DriverWorld;
using driver_testing::read_journal;
using driver_testing::Release;
using driver_testing::run_in_child;
using test_support::AppSenderProbe;
using Sums = std::map<std::string, std::string>;

class DriverWitnessTest : public ::testing::Test {
 public:
  DriverWorld world;  // a tree of 1.5 MiB
  tessaron_testing::TempDir dir{"tessaron-install"};
  fs::path install = dir / "game";
  AppSenderProbe probe;

  void SetUp() override { fs::create_directories(install); }
  fs::path content() const { return install / "content"; }
  fs::path journal() const { return install / "journal.sqlite"; }
  absolute_path::AbsolutePath install_dir() const { return absolute_path::AbsolutePath::with_path(install); }
  bool witnessed() const { return content_witness::present(install_dir()); }

  // Release 1 installed with a file of the user's, then the update to
  // release 2 killed in its move, after its fifth file: "content" holds
  // files of release 2 under release 1's "MANIFEST". The sums installed.
  // (Later in the move, release 2 turns a file into a folder with a file in
  // it: with the journal lost, nothing tells that file from one of the
  // user's, and going back to release 1 is refused (2084) rather than
  // removing it.)
  Sums install_then_kill_the_update_in_its_move() {
    fs::remove_all(install);
    fs::create_directories(install);
    world.update(install, Release::First, probe.sender);
    tessaron_testing::write_file(content() / "my_notes.txt", "mine\n");
    const Sums installed = b2sums(content());
    const int status = run_in_child([&] {
      auto environment = DriverWorld::default_environment();
      int moved = 0;
      environment.observer = [&](std::string_view step) {
        if (step == "moved_file" && ++moved == 5) ::raise(SIGKILL);
      };
      world.update(install, Release::Second, probe.sender, environment);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_NE(b2sums(content()), installed);
    return installed;
  }

  // The cancel operation's verdict: the reason it refuses, or none (and then
  // it forgets the patch, as the engine does).
  std::optional<std::string> cancel() {
    auto why = prior_patch::content_changed_by_patch_in_progress(install_dir());
    if (!why) disk::cancel(install_dir());
    return why;
  }

  // Every file of `installed` holds its bytes again; what else is there
  // can only be a file release 2 added that the lost journal knew of.
  void expect_installed_again(const Sums& installed) {
    Sums found = b2sums(content());
    const Sums second = world.b2sums_of(Release::Second);
    const Sums first = world.b2sums_of(Release::First);
    for (auto it = found.begin(); it != found.end();) {
      const bool stray = !installed.contains(it->first) && second.contains(it->first) && !first.contains(it->first);
      it = stray ? found.erase(it) : std::next(it);
    }
    EXPECT_EQ(found, installed);
    EXPECT_FALSE(witnessed());
    const auto rows = read_journal(install);
    EXPECT_TRUE(rows.file_intents.empty() && rows.checkpoints.empty() && rows.patch_intents == 0);
  }
};

// Regression: each of these made the engine forget the killed update (the
// journal cleared, replaced or rolled back), after which a Cancel was
// accepted and the installed build was called complete over release 2's
// bytes, or a patch back to release 1 trusted "MANIFEST" and changed
// nothing.
TEST_F(DriverWitnessTest, ALostJournalNeverMakesAKilledMoveTrusted) {
  const struct {
    const char* name;
    std::function<void(DriverWitnessTest&)> lose;
  } ways[] = {
      {"deleted",
       [](DriverWitnessTest& t) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(t.journal().native() + suffix);
       }},
      {"cut to 0 bytes", [](DriverWitnessTest& t) { fs::resize_file(t.journal(), 0); }},
      {"overwritten",
       [](DriverWitnessTest& t) {
         fs::remove(t.journal().native() + "-wal");
         fs::remove(t.journal().native() + "-shm");
         tessaron_testing::write_file(t.journal(), std::string(8192, 'x'));
       }},
      {"of a later version",
       [](DriverWitnessTest& t) {
         (void)tessaron_testing::output_of({"sqlite3", t.journal().native(), "UPDATE journal_version SET version='0004';"});
       }},
      {"of another branch",
       [](DriverWitnessTest& t) {
         for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(t.journal().native() + suffix);
         tessaron_journal::journal::Journal other(t.install_dir());
         other.start_plan(tessaron_journal::model::PatchIntent{"other-app", "other-branch", "9", {"m"}}, {"x.bin"},
                          {tessaron_journal::model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH,
                           tessaron_journal::model::checkpoint_types::CHECKPOINT_TYPE_INHERITS_NOTHING});
       }},
      {"its log lost in a power cut",
       [](DriverWitnessTest& t) {
         fs::remove(t.journal().native() + "-wal");
         fs::remove(t.journal().native() + "-shm");
       }},
  };
  for (const auto& way : ways) {
    for (const bool by_cancel : {true, false}) {
      SCOPED_TRACE(std::string(way.name) + (by_cancel ? ", then Cancel" : ", then back to release 1"));
      const Sums installed = install_then_kill_the_update_in_its_move();
      ASSERT_TRUE(witnessed());
      way.lose(*this);
      if (by_cancel) {
        const Sums before = b2sums(content());
        EXPECT_TRUE(cancel().has_value()) << "the cancel forgot a move that changed \"content\"";
        EXPECT_EQ(b2sums(content()), before);
        EXPECT_TRUE(witnessed());
      }
      world.update(install, Release::First, probe.sender);
      expect_installed_again(installed);
    }
  }
}

// The move's trust rests on "downloaded" and on the witness; both must be on
// the disk, not only in the journal's log, when the first file is renamed
// into "content", since a power cut may keep the renames and lose the log.
TEST_F(DriverWitnessTest, WhatTheMovesTrustRestsOnIsOnTheDiskBeforeItsFirstRename) {
  world.update(install, Release::First, probe.sender);
  driver_testing::RenameHookFileSystem hooked;
  std::optional<std::set<std::string>> durable;
  bool witness_at_first_rename = false;
  hooked.after_rename = [&](const fs::path&, const fs::path& to) {
    if (durable || to.native().rfind(content().native(), 0) != 0) return;
    witness_at_first_rename = witnessed();
    // The journal's file alone, as a power cut would leave it.
    tessaron_testing::TempDir copy{"tessaron-journal-copy"};
    fs::copy_file(journal(), copy / "journal.sqlite");
    durable = read_journal(copy.path()).checkpoints;
  };
  auto environment = DriverWorld::default_environment();
  environment.file_system = &hooked;
  world.update(install, Release::Second, probe.sender, environment);
  ASSERT_TRUE(durable.has_value()) << "nothing was renamed into \"content\"";
  EXPECT_TRUE(durable->contains("downloaded"));
  EXPECT_TRUE(witness_at_first_rename);
  EXPECT_FALSE(witnessed());
}

// A directory at the journal's name is nobody's to remove: a patch fails
// before it changes anything, naming the path, and a cancel does too.
TEST_F(DriverWitnessTest, ADirectoryAtTheJournalsNameStopsAPatchAndACancelNamingIt) {
  world.update(install, Release::First, probe.sender);
  const Sums installed = b2sums(content());
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(journal().native() + suffix);
  fs::create_directory(journal());
  const auto expect_named = [&](const std::function<void()>& operation) {
    try {
      operation();
      ADD_FAILURE() << "no failure";
    } catch (const tessaron_error::Error& e) {
      EXPECT_EQ(tessaron_error::code(e), 2054) << e.debug();
      EXPECT_NE(e.display().find(journal().native()), std::string::npos) << e.display();
    }
  };
  expect_named([&] { world.update(install, Release::Second, probe.sender); });
  expect_named([&] { (void)cancel(); });
  EXPECT_EQ(b2sums(content()), installed);
  EXPECT_TRUE(fs::is_directory(journal()));
}

// An uninstall after a killed move whose journal cannot be opened removes the
// build's listed files (freeing space) but keeps what still knows of the
// files the move placed, and fails saying why; run again once the journal
// can be read, it removes those files too.
TEST_F(DriverWitnessTest, AnUninstallKeepsAJournalItCannotOpenAndFinishesOnceItCan) {
  install_then_kill_the_update_in_its_move();
  tessaron_testing::write_file(install / "application_info.json", "{}");
  const fs::path kept = install / "journal-kept";
  fs::rename(journal(), kept);
  fs::create_directory(journal());
  try {
    uninstaller::uninstall("app", install_dir());
    ADD_FAILURE() << "the uninstall ended as though it were done";
  } catch (const tessaron_error::Error& e) {
    EXPECT_NE(e.display().find(journal().native()), std::string::npos) << e.display();
  }
  for (const char* still : {"application_info.json", "MANIFEST", "journal-kept"}) {
    EXPECT_TRUE(fs::exists(install / still)) << still;
  }
  EXPECT_TRUE(witnessed());
  EXPECT_FALSE(b2sums(content()).empty());

  fs::remove(journal());
  fs::rename(kept, journal());
  uninstaller::uninstall("app", install_dir());
  Sums left = b2sums(content());
  std::erase_if(left, [](const auto& entry) { return entry.first.starts_with("config/user/"); });
  EXPECT_EQ(left, (Sums{{"my_notes.txt", left["my_notes.txt"]}}));
  EXPECT_EQ(tessaron_testing::read_file(content() / "my_notes.txt"), "mine\n");
  EXPECT_FALSE(witnessed());
  EXPECT_FALSE(fs::exists(journal()));
}

}  // namespace
}  // namespace tessaron::patch::patcher
