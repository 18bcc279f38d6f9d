/*
 * Checks when a patch run may resume the journal and downloading directory that an earlier run
 * left behind, and that both are wiped when it may not. Leftovers are made by SQL rows written
 * from outside or through Journal itself. A journal opened on that state is then compared with the
 * wanted patch; reconcile_journal returns true when it cleaned up. Inner scopes close one Journal
 * before the next opens the same file, standing for the end of one run and the start of another.
 */
#include "tessaron/patch/plan_journal.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/plan.hpp"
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

// The manifests {"11", "12"} must match the text '11,12' in kStoreIntent; changing one without the
// other turns the cases meant to resume into mismatches.
const PatchIntent kIntent{"app", "branch", "build-1", {"11", "12"}};
const PatchIntent kOtherBuild{"app", "branch", "build-2", {"21"}};

// The helpers are public because the setup functions of Case call them from outside the class.
class PlanJournalTest : public ::testing::Test {
 public:
  // Runs SQL on the journal file with the sqlite3 tool.
  void sql(const std::string& statements) {
    tessaron_testing::output_of({"sqlite3", journal_file().native(), statements});
  }
  fs::path journal_file() const { return tmp_.path() / "journal.sqlite"; }
  void put_download(const std::string& relative, std::size_t length) {
    fs::create_directories((downloading_.path() / relative).parent_path());
    tessaron_testing::write_file(downloading_.path() / relative, std::string(length, 'x'));
  }

 protected:
  // The capture is one instance for the whole process; uncleared, messages of earlier tests would
  // join the exact list compared in AnotherPatchIsNamedInTheLog.
  void SetUp() override { LogCapture::instance().clear(); }

  tessaron_testing::TempDir tmp_{"tessaron-plan-journal"};
  const AbsolutePath install_ = AbsolutePath::with_path(tmp_.path());
  const AbsolutePath downloading_ = disk::get_downloading_dir(install_);
};

// What a journal and its "downloading" directory hold before a run, and
// whether the run may resume them.
struct Case {
  const char* what;
  std::function<void(PlanJournalTest&)> setup;
  bool mismatch;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class ReconcileTest : public PlanJournalTest, public ::testing::WithParamInterface<Case> {};

// The stored patch intent as the journal keeps it.
const char* const kStoreIntent =
    "INSERT INTO patch_intent VALUES ('app', 'branch', 'build-1', '11,12');";

TEST_P(ReconcileTest, KeepsOnlyAJournalOfThisPatchWhoseFilesAreInPlace) {
  SCOPED_TRACE(GetParam().what);
  { Journal create(install_); }
  // The block above created the tables and closed the journal, so a separate process can insert
  // rows before it is opened again.
  GetParam().setup(*this);
  // Makes downloading exist in each case, so its absence later can only come from the cleaning.
  // The cases that resume also show that a file no intent names is not a mismatch.
  put_download("keep-me-unless-cleaned", 1);

  Journal journal(install_);
  const bool cleaned = reconcile_journal(journal, kIntent, install_);
  EXPECT_EQ(cleaned, GetParam().mismatch);
  EXPECT_EQ(fs::exists(downloading_.path()), !GetParam().mismatch);
  if (cleaned) {
    EXPECT_EQ(journal.get_patch_intent(), std::nullopt);
    EXPECT_TRUE(journal.get_file_intents().empty());
    EXPECT_TRUE(journal.get_checkpoints().empty());
  }
}

// A file_intents row holds path, committed and position: ('d/a.bin', 0, 100) is an uncommitted
// file of which 100 bytes count as written. The checkpoints decide how strictly a row is held
// against the disk, so neighbouring cases may differ in a single checkpoint, flag or byte.
INSTANTIATE_TEST_SUITE_P(
    Journals, ReconcileTest,
    ::testing::Values(
        Case{"an empty journal", [](auto&) {}, false},
        Case{"this patch, nothing planned yet", [](auto& t) { t.sql(kStoreIntent); }, false},
        Case{"another build's patch",
             [](auto& t) { t.sql("INSERT INTO patch_intent VALUES ('app', 'branch', 'build-2', '21');"); }, true},
        Case{"another set of manifests of the same build",
             [](auto& t) { t.sql("INSERT INTO patch_intent VALUES ('app', 'branch', 'build-1', '11');"); }, true},
        Case{"file intents without a patch intent (killed between planning and storing the intent)",
             [](auto& t) {
               t.sql("INSERT INTO file_intents VALUES ('a.bin', 0, 0); "
                     "INSERT INTO checkpoints VALUES ('planned_patch');");
             },
             true},
        Case{"a checkpoint without a patch intent",
             [](auto& t) { t.sql("INSERT INTO checkpoints VALUES ('disk_prepared');"); }, true},
        Case{"this patch, a written prefix whose file is long enough",
             [](auto& t) {
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('d/a.bin', 0, 100); "
                     "INSERT INTO checkpoints VALUES ('planned_patch'), ('disk_prepared');");
               // 100 bytes on disk for position 100 are exactly enough; the later case with 99 is
               // one short and must start over.
               t.put_download("d/a.bin", 100);
             },
             false},
        Case{"this patch, a written prefix whose file was deleted",
             [](auto& t) {
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('d/a.bin', 0, 100); "
                     "INSERT INTO checkpoints VALUES ('planned_patch'), ('disk_prepared');");
             },
             true},
        Case{"this patch, a written prefix whose file was cut short",
             [](auto& t) {
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('d/a.bin', 0, 100); "
                     "INSERT INTO checkpoints VALUES ('planned_patch'), ('disk_prepared');");
               t.put_download("d/a.bin", 99);
             },
             true},
        Case{"this patch, allocated, a file with nothing written deleted",
             [](auto& t) {
               // Position 0 needs no bytes, yet once disk_prepared is logged the file itself must
               // exist. The next case has the same row without that checkpoint, and there the
               // missing file is accepted.
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('a.bin', 0, 0); "
                     "INSERT INTO checkpoints VALUES ('planned_patch'), ('disk_prepared');");
             },
             true},
        Case{"this patch, not yet allocated, a file with nothing written missing",
             [](auto& t) {
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('a.bin', 0, 0); "
                     "INSERT INTO checkpoints VALUES ('planned_patch');");
             },
             false},
        Case{"this patch, downloaded, a file already moved into content",
             [](auto& t) {
               // With downloaded logged, a file absent from downloading is accepted even at
               // position 100, since it may have been moved on already.
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('a.bin', 0, 100); "
                     "INSERT INTO checkpoints VALUES ('planned_patch'), ('disk_prepared'), ('downloaded');");
             },
             false},
        Case{"this patch, a committed file gone from downloading",
             [](auto& t) {
               // Committed is 1 here; with 0 and the same checkpoints, the missing file is a
               // mismatch in the deleted-file case above.
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('a.bin', 1, 100); "
                     "INSERT INTO checkpoints VALUES ('planned_patch'), ('disk_prepared');");
             },
             false},
        Case{"this patch, a negative position",
             [](auto& t) {
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('a.bin', 0, -1); "
                     "INSERT INTO checkpoints VALUES ('planned_patch');");
               // The file is there with 10 bytes, so its absence cannot be what rejects this
               // journal. A signed length check alone would accept it, as 10 is more than -1.
               t.put_download("a.bin", 10);
             },
             true},
        Case{"this patch, an intent path that leaves downloading",
             [](auto& t) {
               t.sql(std::string(kStoreIntent) +
                     "INSERT INTO file_intents VALUES ('../content/a.bin', 0, 10); "
                     "INSERT INTO checkpoints VALUES ('planned_patch');");
             },
             true}));

TEST_F(PlanJournalTest, AnotherPatchIsNamedInTheLog) {
  {
    Journal journal(install_);
    journal.set_patch_intent(kOtherBuild);
  }
  Journal journal(install_);
  EXPECT_TRUE(reconcile_journal(journal, kIntent, install_));
  // Compares the whole list, so a second Info message under this target would fail too. The stored
  // patch comes first in the text, the wanted one second.
  EXPECT_EQ(LogCapture::instance().messages(Level::Info, "tessaron::patch::plan"),
            std::vector<std::string>{
                "This patch does not match the patch in progress on disk. Cleaning up and restarting. " +
                tessaron_journal::model::debug_string(kOtherBuild) + " != " +
                tessaron_journal::model::debug_string(kIntent)});
}

// find_journal_mismatch only gives the reason and leaves the wiping to reconcile_journal, so the
// checkpoint and the file must outlive the call.
TEST_F(PlanJournalTest, FindingAMismatchChangesNothing) {
  Journal journal(install_);
  journal.log_checkpoint("planned_patch");
  put_download("a.bin", 1);
  EXPECT_EQ(find_journal_mismatch(journal, kIntent, downloading_, tessaron_fs::system_file_system()),
            "the journal holds checkpoints but no patch intent");
  EXPECT_TRUE(journal.has_checkpoint("planned_patch"));
  EXPECT_TRUE(fs::exists(downloading_.path() / "a.bin"));
}

// The sqlite3 tool creates the database here before any Journal has touched it, so opening one has
// to upgrade the old schema.
TEST_F(PlanJournalTest, AJournalUpgradedFromASchemaWithoutTheIntentTableStartsOver) {
  // A version "0002" journal (no patch intent table) of a patch in progress.
  sql("CREATE TABLE journal_version(version TEXT PRIMARY KEY); INSERT INTO journal_version VALUES ('0002');"
      "CREATE TABLE file_intents(relative_path TEXT PRIMARY KEY, committed BOOL, position BIGINT);"
      "CREATE TABLE checkpoints(type TEXT PRIMARY KEY);"
      "INSERT INTO file_intents VALUES ('a.bin', 0, 5); INSERT INTO checkpoints VALUES ('planned_patch');");
  // Five bytes for position 5: the file fits its row, which leaves the absent patch intent as the
  // reason to start over.
  put_download("a.bin", 5);
  Journal journal(install_);
  ASSERT_EQ(journal.get_file_intents().size(), 1u);  // the upgrade kept the rows
  EXPECT_TRUE(reconcile_journal(journal, kIntent, install_));
  EXPECT_TRUE(journal.get_file_intents().empty());
  EXPECT_FALSE(fs::exists(downloading_.path()));
}

// The driver's road through the intent window: reconcile, store the intent,
// plan (a new plan clears the stored intent), store it again. A run killed
// before the last step leaves a planned journal without an intent; the next
// run, for another target, must start over instead of resuming the old plan.
TEST_F(PlanJournalTest, ARunKilledInsideTheIntentWindowIsNotResumedForAnotherTarget) {
  // The two targets share no file name, so the names in the second plan tell which target it was
  // made from.
  const std::map<std::string, manifest::File> old_files = {{"old.bin", manifest::File{0, 4, false, {{0x1, 4, 4}}}}};
  const std::map<std::string, manifest::File> new_files = {{"new.bin", manifest::File{0, 8, false, {{0x2, 8, 8}}}}};
  {
    test_support::AppSenderProbe probe;
    Journal journal(install_);
    EXPECT_FALSE(reconcile_journal(journal, kIntent, install_));
    // Stored before planning, in the driver's order; plan_patch then drops it, so the journal
    // closes with a plan but no intent.
    journal.set_patch_intent(kIntent);
    (void)plan_patch(probe.sender, journal, downloading_, old_files);
    put_download("old.bin", 4);
    // Killed here, before the intent is stored again.
  }
  test_support::AppSenderProbe probe;
  Journal journal(install_);
  // No intent is left to compare with kOtherBuild; a plan without one is itself the mismatch. Were
  // it kept, the old rows could be resumed for the wrong target.
  EXPECT_TRUE(reconcile_journal(journal, kOtherBuild, install_));
  journal.set_patch_intent(kOtherBuild);
  const Plan plan = plan_patch(probe.sender, journal, downloading_, new_files);
  EXPECT_FALSE(plan.resumed);
  ASSERT_EQ(plan.move_records.size(), 1u);
  EXPECT_EQ(plan.move_records[0].relative_path->native(), "new.bin");
  EXPECT_EQ(plan.read_requests.size(), 1u);
  EXPECT_FALSE(fs::exists(downloading_.path() / "old.bin"));
}

}  // namespace
}  // namespace tessaron::patch::plan
