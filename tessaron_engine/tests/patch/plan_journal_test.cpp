/*
 * Checks how a run decides between resuming the patch a journal describes and starting over. Each
 * test prepares a journal in a temporary directory, through Journal or by raw SQL, and some add
 * files under "downloading" before calling reconcile_journal or find_journal_mismatch with the
 * wanted intent. On a mismatch reconcile_journal returns true and removes "downloading" but keeps
 * the journal's rows, which plan_patch then replaces; find_journal_mismatch only returns the
 * reason as text. Journals opened for setup sit in their own scope, so they are closed before the
 * next step opens the same file.
 */
#include "tessaron/patch/plan_journal.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "support/planted_link.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/plan.hpp"
#include "tessaron_journal/damaged_journal.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::patch::plan {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_journal::journal::Journal;
using tessaron_journal::model::PatchIntent;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;

const PatchIntent kIntent{"app", "branch", "build-1", {"11", "12"}};
const PatchIntent kOtherBuild{"app", "branch", "build-2", {"21"}};

class PlanJournalTest : public ::testing::Test {
 public:
  // Runs SQL on the journal file with the sqlite3 tool.
  void sql(const std::string& statements) {
    tessaron_testing::output_of({"sqlite3", journal_file().native(), statements});
  }
  // install_ is the temporary directory itself, so this is the very file that Journal(install_)
  // opens.
  fs::path journal_file() const { return tmp_.path() / "journal.sqlite"; }
  // Makes the parent directories first, so nested paths work and a removed "downloading" comes
  // back. The path must be relative: joining an absolute one would drop the downloading directory.
  void put_download(const std::string& relative, std::size_t length) {
    fs::create_directories((downloading_.path() / relative).parent_path());
    tessaron_testing::write_file(downloading_.path() / relative, std::string(length, 'x'));
  }

 protected:
  // The log capture is one instance for the whole process; without clearing it, messages of an
  // earlier test would break the exact comparison in AnotherPatchIsNamedInTheLog.
  void SetUp() override { LogCapture::instance().clear(); }

  // Declared first because members are initialised in this order: install_ needs the directory's
  // path, and downloading_ needs install_.
  tessaron_testing::TempDir tmp_{"tessaron-plan-journal"};
  const AbsolutePath install_ = AbsolutePath::with_path(tmp_.path());
  const AbsolutePath downloading_ = disk::get_downloading_dir(install_);
};

// What a journal and its "downloading" directory hold before a run, and
// whether the run may resume them.
struct Case {
  const char* what;
  const char* stored_intent;  // VALUES of the patch_intent row, or null
  const char* file_intents;   // VALUES of file_intents rows, or null
  std::vector<const char*> checkpoints;
  std::vector<std::pair<const char*, std::size_t>> downloads;  // files in "downloading" and their lengths
  bool mismatch;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case; a
// failure then shows the sentence instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base.
class ReconcileTest : public PlanJournalTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ReconcileTest, KeepsOnlyAJournalOfThisPatchWhoseFilesAreInPlace) {
  const Case& c = GetParam();
  { Journal create(install_); }
  // The scope above has already created the tables. Null and empty parts add nothing, so the case
  // of an empty journal runs no SQL, while the one with only a checkpoint yields INSERT INTO
  // checkpoints VALUES ('disk_prepared');
  std::string statements;
  if (c.stored_intent) statements += std::string("INSERT INTO patch_intent VALUES ") + c.stored_intent + ";";
  if (c.file_intents) statements += std::string("INSERT INTO file_intents VALUES ") + c.file_intents + ";";
  for (const char* name : c.checkpoints) statements += std::string("INSERT INTO checkpoints VALUES ('") + name + "');";
  if (!statements.empty()) sql(statements);
  for (const auto& [path, length] : c.downloads) put_download(path, length);
  // No intent names this file. It makes "downloading" exist in every case, so its absence at the
  // end can only mean that the call removed it.
  put_download("keep-me-unless-cleaned", 1);

  Journal journal(install_);
  const auto intents_before = journal.get_file_intents();
  const auto checkpoints_before = journal.get_checkpoints();
  const bool cleaned = reconcile_journal(journal, kIntent, install_);
  EXPECT_EQ(cleaned, c.mismatch);
  EXPECT_EQ(fs::exists(downloading_.path()), !c.mismatch);
  // The journal is left for the new plan to replace whole: until then it
  // still tells what the thrown-away plan worked on.
  EXPECT_EQ(journal.get_file_intents(), intents_before);
  EXPECT_EQ(journal.get_checkpoints(), checkpoints_before);
}

// The stored form of kIntent.
const char* const kThisPatch = "('app', 'branch', 'build-1', '11,12')";
const std::vector<const char*> kPlanned = {"planned_patch"};
// Once "disk_prepared" is stored, even a file with nothing written must exist; with
// "planned_patch" alone it may still be missing.
const std::vector<const char*> kPrepared = {"planned_patch", "disk_prepared"};

// A file_intents row is path, committed flag and position, the bytes written so far. With position
// 100 a file of 100 bytes passes and one of 99 does not. A committed row, or the "downloaded"
// checkpoint, excuses a missing file because it may already have been moved.
INSTANTIATE_TEST_SUITE_P(
    Journals, ReconcileTest,
    ::testing::Values(
        Case{"an empty journal", nullptr, nullptr, {}, {}, false},
        Case{"this patch, nothing planned yet", kThisPatch, nullptr, {}, {}, false},
        Case{"another build's patch", "('app', 'branch', 'build-2', '21')", nullptr, {}, {}, true},
        Case{"another set of manifests of the same build", "('app', 'branch', 'build-1', '11')", nullptr, {}, {},
             true},
        Case{"file intents without a patch intent (killed between planning and storing the intent)", nullptr,
             "('a.bin', 0, 0)", kPlanned, {}, true},
        Case{"a checkpoint without a patch intent", nullptr, nullptr, {"disk_prepared"}, {}, true},
        Case{"a written prefix whose file is long enough", kThisPatch, "('d/a.bin', 0, 100)", kPrepared,
             {{"d/a.bin", 100}}, false},
        Case{"a written prefix whose file was deleted", kThisPatch, "('d/a.bin', 0, 100)", kPrepared, {}, true},
        Case{"a written prefix whose file was cut short", kThisPatch, "('d/a.bin', 0, 100)", kPrepared,
             {{"d/a.bin", 99}}, true},
        Case{"allocated, a file with nothing written deleted", kThisPatch, "('a.bin', 0, 0)", kPrepared, {}, true},
        Case{"not yet allocated, a file with nothing written missing", kThisPatch, "('a.bin', 0, 0)", kPlanned, {},
             false},
        Case{"downloaded, a file already moved into content", kThisPatch, "('a.bin', 0, 100)",
             {"planned_patch", "disk_prepared", "downloaded"}, {}, false},
        Case{"a committed file gone from downloading", kThisPatch, "('a.bin', 1, 100)", kPrepared, {}, false}));

// Nothing in "downloading" is reached through a symbolic link: a link
// planted there (to an outside file just as long as the journal's position)
// is no file the writer wrote. The patch in progress starts over, the link
// goes with "downloading", and what it pointed at stays as it was.
TEST_F(PlanJournalTest, ALinkInDownloadingCountsAsAMissingFile) {
  // The second string is where the link goes below the install directory, the third what it points
  // at below the outside directory. Followed through any of these links, d/a.bin would be found.
  const test_support::PlantedLink cases[] = {
      {"a link in place of the file", "downloading/d/a.bin", "d/a.bin"},
      {"a link in place of its directory", "downloading/d", "d"},
      {"\"downloading\" itself a link", "downloading", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    tessaron_testing::TempDir tmp("tessaron-plan-journal-link");
    const AbsolutePath install = AbsolutePath::with_path(tmp.path() / "install");
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(outside / "d");
    tessaron_testing::write_file(outside / "d" / "a.bin", std::string(100, 'o'));
    test_support::plant(c, install.path(), outside);
    {
      Journal journal(install);
      journal.set_patch_intent(kIntent);
      journal.log_file_intents({"d/a.bin"});
      // Both checkpoints are needed: before "disk_prepared" a missing file with nothing written
      // would be no mismatch.
      for (const char* name : kPrepared) journal.log_checkpoint(name);
    }
    Journal journal(install);
    EXPECT_TRUE(reconcile_journal(journal, kIntent, install));
    // symlink_status looks at the link itself; a plain exists would follow it and call a dangling
    // link gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install.path() / "downloading")));
    EXPECT_EQ(tessaron_testing::read_file(outside / "d" / "a.bin"), std::string(100, 'o'));
  }
}

// Rows the journal cannot trust fail the run with the journal already wiped,
// so the next run plans from scratch instead of resuming without them.
TEST_F(PlanJournalTest, DamagedRowsFailTheRunAndLeaveNothingToResume) {
  // One row has a negative position, the other a path that climbs out of "downloading". The second
  // round reuses the journal that the first left wiped.
  for (const char* rows : {"('a.bin', 0, -1)", "('../content/a.bin', 0, 10)"}) {
    SCOPED_TRACE(rows);
    { Journal create(install_); }
    sql(std::string("INSERT INTO patch_intent VALUES ") + kThisPatch + "; INSERT INTO file_intents VALUES " + rows +
        "; INSERT INTO checkpoints VALUES ('planned_patch');");
    Journal journal(install_);
    try {
      reconcile_journal(journal, kIntent, install_);
      ADD_FAILURE() << "expected a failure";
    } catch (const tessaron_error::Error& e) {
      const auto* damaged = e.as<tessaron_journal::journal::DamagedJournal>();
      ASSERT_NE(damaged, nullptr) << e.debug();
      EXPECT_TRUE(damaged->wiped());
    }
    // A new Journal for each check reads what the next run would find, not the state held by the
    // open one.
    EXPECT_EQ(Journal(install_).get_patch_intent(), std::nullopt);
    EXPECT_TRUE(Journal(install_).get_file_intents().empty());
  }
}

TEST_F(PlanJournalTest, AmongManyFilesTheFirstChangedOneInJournalOrderIsNamed) {
  // Enough files that they are checked in slices; the changed ones lie in
  // later slices, the shorter one after the missing one.
  constexpr int kFiles = 20'000;
  std::vector<std::string> paths;
  // For example, index 15001 gives "d1/f15001" and 17500 gives "d0/f17500". The second sorts first
  // by name, so naming the first shows that journal order counts, not path order.
  for (int i = 0; i < kFiles; ++i) paths.push_back("d" + std::to_string(i % 10) + "/f" + std::to_string(i));
  {
    Journal journal(install_);
    journal.set_patch_intent(kIntent);
    journal.log_file_intents(paths);
    journal.log_checkpoint("planned_patch");
    journal.log_checkpoint("disk_prepared");
  }
  sql("UPDATE file_intents SET position = 2");
  for (const auto& path : paths) put_download(path, 2);
  fs::remove(downloading_.path() / paths[15'001]);
  fs::resize_file(downloading_.path() / paths[17'500], 1);

  Journal journal(install_);
  EXPECT_EQ(find_journal_mismatch(journal, kIntent, downloading_, tessaron_fs::system_file_system()),
            "\"" + paths[15'001] + "\" is missing from " + downloading_.debug() + " (position 2)");
  // With both files back at 2 bytes the same open journal gives no mismatch: the disk is looked at
  // anew on each call.
  fs::remove(downloading_.path() / paths[17'500]);
  put_download(paths[15'001], 2);
  put_download(paths[17'500], 2);
  EXPECT_EQ(find_journal_mismatch(journal, kIntent, downloading_, tessaron_fs::system_file_system()), std::nullopt);
}

TEST_F(PlanJournalTest, AnotherPatchIsNamedInTheLog) {
  {
    Journal journal(install_);
    journal.set_patch_intent(kOtherBuild);
  }
  Journal journal(install_);
  EXPECT_TRUE(reconcile_journal(journal, kIntent, install_));
  // The stored intent comes first, the wanted one second; comparing the whole vector also rules
  // out further messages at this level.
  EXPECT_EQ(LogCapture::instance().messages(Level::Info, "tessaron::patch::plan"),
            std::vector<std::string>{
                "This patch does not match the patch in progress on disk. Cleaning up and restarting. " +
                tessaron_journal::model::debug_string(kOtherBuild) + " != " +
                tessaron_journal::model::debug_string(kIntent)});
}

TEST_F(PlanJournalTest, FindingAMismatchChangesNothing) {
  Journal journal(install_);
  journal.log_checkpoint("planned_patch");
  put_download("a.bin", 1);
  EXPECT_EQ(find_journal_mismatch(journal, kIntent, downloading_, tessaron_fs::system_file_system()),
            "the journal holds checkpoints but no patch intent");
  EXPECT_TRUE(journal.has_checkpoint("planned_patch"));
  EXPECT_TRUE(fs::exists(downloading_.path() / "a.bin"));
}

TEST_F(PlanJournalTest, AJournalUpgradedFromASchemaWithoutTheIntentTableStartsOver) {
  // A version "0002" journal (no patch intent table) of a patch in progress.
  sql("CREATE TABLE journal_version(version TEXT PRIMARY KEY); INSERT INTO journal_version VALUES ('0002');"
      "CREATE TABLE file_intents(relative_path TEXT PRIMARY KEY, committed BOOL, position BIGINT);"
      "CREATE TABLE checkpoints(type TEXT PRIMARY KEY);"
      "INSERT INTO file_intents VALUES ('a.bin', 0, 5); INSERT INTO checkpoints VALUES ('planned_patch');");
  // The length equals the stored position 5, so the file itself gives no reason to start over;
  // only the absent patch intent does.
  put_download("a.bin", 5);
  Journal journal(install_);
  ASSERT_EQ(journal.get_file_intents().size(), 1u);  // the upgrade kept the rows
  EXPECT_TRUE(reconcile_journal(journal, kIntent, install_));
  EXPECT_FALSE(fs::exists(downloading_.path()));
}

// A plan thrown away for another target is never resumed, and the journal
// never stands empty in between: the new plan replaces it in one step.
TEST_F(PlanJournalTest, APlanThrownAwayIsReplacedWholeByTheNewOne) {
  const std::map<std::string, manifest::File> old_files = {{"old.bin", manifest::File{0, 4, false, {{0x1, 4, 4}}}}};
  const std::map<std::string, manifest::File> new_files = {{"new.bin", manifest::File{0, 8, false, {{0x2, 8, 8}}}}};
  {
    // This scope is the first run; leaving it closes the journal with its plan unfinished.
    test_support::AppSenderProbe probe;
    Journal journal(install_);
    EXPECT_FALSE(reconcile_journal(journal, kIntent, install_));
    const RecordOptions options{kIntent, false, false, install_, std::nullopt, {}, {}};
    (void)plan_patch(probe.sender, journal, downloading_, old_files, tessaron_fs::system_file_system(), &options);
    put_download("old.bin", 4);
  }
  test_support::AppSenderProbe probe;
  Journal journal(install_);
  EXPECT_TRUE(reconcile_journal(journal, kOtherBuild, install_));
  EXPECT_FALSE(fs::exists(downloading_.path() / "old.bin"));
  EXPECT_EQ(journal.get_file_intents(), std::vector<tessaron_journal::model::FileIntent>{{"old.bin"}});
  // The third field makes plan_patch start over. The journal still holds the old plan's
  // checkpoint, which would otherwise have it resumed.
  const RecordOptions options{kOtherBuild, false, true, install_, std::nullopt, {}, {}};
  const Plan plan = plan_patch(probe.sender, journal, downloading_, new_files, tessaron_fs::system_file_system(), &options);
  EXPECT_FALSE(plan.resumed);
  ASSERT_EQ(plan.move_records.size(), 1u);
  EXPECT_EQ(plan.move_records[0].relative_path->native(), "new.bin");
  EXPECT_EQ(journal.get_file_intents(), std::vector<tessaron_journal::model::FileIntent>{{"new.bin"}});
  EXPECT_EQ(journal.get_patch_intent(), kOtherBuild);
}

}  // namespace
}  // namespace tessaron::patch::plan
