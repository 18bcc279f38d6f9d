#include "tessaron/patch/plan.hpp"

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "tessaron/manifest/chunk_hash.hpp"
#include "tessaron/patch/chunk_check.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_journal/damaged_journal.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_parcel/utils.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/tools.hpp"

namespace tessaron::patch::plan {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::Chunk;
using manifest::File;
using tessaron_journal::journal::Journal;
using tessaron_journal::model::FileIntent;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_parcel::relative_path::make_shared_path;
using test_support::AppSenderProbe;

using Files = std::map<std::string, File>;

File file_of(std::vector<Chunk> chunks) {
  File file;
  for (const Chunk& c : chunks) file.size += c.size;
  file.chunks = std::move(chunks);
  return file;
}

PatchChunk chunk_request(manifest::ChunkHash hash, const char* path, std::uint64_t offset, std::uint64_t size,
                   std::uint64_t compressed) {
  return PatchChunk{hash, make_shared_path(path), offset, size, compressed};
}

std::vector<std::string> move_paths(const Plan& plan) {
  std::vector<std::string> paths;
  for (const MoveRecord& record : plan.move_records) paths.push_back(record.relative_path->native());
  return paths;
}

std::vector<std::string> plan_log() { return LogCapture::instance().messages(Level::Debug, "tessaron::patch::plan"); }

// Three files: one whose chunks include a zero-size one and a chunk without a
// compressed size, one small file in a folder, one empty file.
const Files kPlanFiles = {
    {"a.bin", file_of({Chunk{0xA0, 0, 0}, Chunk{0xA1, 100, 40}, Chunk{0xA2, 50, 0}})},
    {"dir/b.bin", file_of({Chunk{0xB0, 10, 5}})},
    {"empty.bin", File{}},
};

class PlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    fs::create_directories(downloading_.path());
  }

  // Runs SQL on the journal file with the sqlite3 tool, the journal closed.
  void sql(const std::string& statements) {
    tessaron_testing::output_of({"sqlite3", (tmp_.path() / "journal.sqlite").native(), statements});
  }

  tessaron_testing::TempDir tmp_{"tessaron-plan"};
  const AbsolutePath install_ = AbsolutePath::with_path(tmp_.path());
  const AbsolutePath downloading_ = disk::get_downloading_dir(install_);
  AppSenderProbe probe_;
};

TEST_F(PlanTest, ANewPlanRequestsEveryChunkAndRecordsItsFilesInTheJournal) {
  Journal journal(install_);
  journal.set_patch_intent({"1", "2", "3", {"4"}});
  journal.log_file_intents({"left-over.bin"});
  const Plan plan = plan_patch(probe_.sender, journal, downloading_, kPlanFiles);

  EXPECT_FALSE(plan.resumed);
  EXPECT_EQ(move_paths(plan), (std::vector<std::string>{"a.bin", "dir/b.bin", "empty.bin"}));
  EXPECT_EQ(plan.read_requests, (std::vector<PatchChunk>{
                                    chunk_request(0xA1, "a.bin", 0, 100, 40),
                                    chunk_request(0xA2, "a.bin", 100, 50, 50),
                                    chunk_request(0xB0, "dir/b.bin", 0, 10, 5),
                                }));
  stats::PatchStats expected;
  expected.total_uncompressed_bytes = 160;
  expected.total_compressed_bytes = 95;
  expected.total_chunks = 3;
  EXPECT_EQ(plan.stats, expected) << stats::debug_string(plan.stats);
  EXPECT_EQ(plan.disk_space_required, 160u);

  // One path object per file, shared by its move record and its chunks.
  EXPECT_EQ(plan.read_requests[0].relative_path, plan.move_records[0].relative_path);
  EXPECT_EQ(plan.read_requests[1].relative_path, plan.move_records[0].relative_path);

  // The journal: the earlier intents (the stored patch intent with them) are
  // replaced, one uncommitted intent per file, then the checkpoint.
  EXPECT_EQ(journal.get_file_intents(), (std::vector<FileIntent>{{"a.bin"}, {"dir/b.bin"}, {"empty.bin"}}));
  EXPECT_EQ(journal.get_patch_intent(), std::nullopt);
  EXPECT_EQ(journal.get_checkpoints(), std::set<std::string>{"planned_patch"});
  // Trackers start empty for every file with bytes; an empty file has none.
  EXPECT_FALSE(journal.track_file_write("a.bin", 0, 100));
  EXPECT_TRUE(journal.track_file_write("a.bin", 100, 50));
  EXPECT_TRUE(journal.track_file_write("dir/b.bin", 0, 10));
  EXPECT_FALSE(tessaron_error::testing::failure_of([&] { journal.track_file_write("empty.bin", 0, 0); })
                   .display()
                   .empty());

  for (const auto& t : probe_.transitions()) EXPECT_EQ(t.stage, Stage::Planning);
  EXPECT_EQ(plan_log(), (std::vector<std::string>{
                            "[new_plan] Starting new plan, given 3 patch files.",
                            "[plan_patch] plan complete: writes=3 (C: 95 B, U: 160 B), skips=0 (C: 0 B, U: 0 B)",
                        }));
}

TEST_F(PlanTest, ANewPlanSendsItsThreeMilestones) {
  Journal journal(install_);
  (void)plan_patch(probe_.sender, journal, downloading_, kPlanFiles);
  EXPECT_EQ(probe_.progress_steps(), (AppSenderProbe::Steps{{0, 2}, {1, 2}, {2, 2}}));
}

TEST_F(PlanTest, ANewPlanOfNoFilesStillRecordsTheCheckpoint) {
  Journal journal(install_);
  const Plan plan = plan_patch(probe_.sender, journal, downloading_, {});
  EXPECT_TRUE(plan.move_records.empty());
  EXPECT_TRUE(plan.read_requests.empty());
  EXPECT_EQ(plan.stats, stats::PatchStats{});
  EXPECT_EQ(plan.disk_space_required, 0u);
  EXPECT_TRUE(journal.get_file_intents().empty());
  EXPECT_TRUE(journal.has_checkpoint("planned_patch"));
  EXPECT_EQ(probe_.progress_steps(), (AppSenderProbe::Steps{{0, 2}, {1, 2}, {2, 2}}));
}

TEST_F(PlanTest, AResumedPlanFetchesOnlyWhatTheJournalDoesNotHold) {
  const Files files = {
      // Written up to 100: the zero-size chunk at 0 and the chunk [0, 100) are done.
      {"a.bin", file_of({Chunk{0xA0, 0, 0}, Chunk{0xA1, 100, 40}, Chunk{0xA2, 50, 0}})},
      // Written whole, but missing from "downloading" (it counts as space to allocate).
      {"b.bin", file_of({Chunk{0xB0, 10, 5}})},
      // Committed: its move may have happened; it is moved, never written.
      {"c.bin", file_of({Chunk{0xC0, 10, 10}})},
      {"e.bin", File{}},
      {"no-intent.bin", file_of({Chunk{0xD0, 10, 10}})},
  };
  { Journal create(install_); }
  sql("INSERT INTO file_intents VALUES ('a.bin', 0, 100), ('b.bin', 0, 10), ('c.bin', 1, 0), "
      "('gone.bin', 0, 0), ('e.bin', 0, 0); INSERT INTO checkpoints VALUES ('planned_patch');");
  tessaron_testing::write_file(downloading_.path() / "a.bin", std::string(150, 'a'));
  tessaron_testing::write_file(downloading_.path() / "e.bin", "");

  Journal journal(install_);
  probe_.tick_on_every_reading(std::chrono::milliseconds(300));
  const Plan plan = plan_patch(probe_.sender, journal, downloading_, files);

  EXPECT_TRUE(plan.resumed);
  EXPECT_EQ(move_paths(plan), (std::vector<std::string>{"a.bin", "b.bin", "c.bin", "e.bin"}));
  EXPECT_EQ(plan.read_requests, std::vector<PatchChunk>{chunk_request(0xA2, "a.bin", 100, 50, 50)});
  stats::PatchStats expected;
  expected.skipped_compressed_bytes = 55;
  expected.skipped_uncompressed_bytes = 120;
  expected.skipped_chunks = 4;
  expected.total_uncompressed_bytes = 170;
  expected.total_compressed_bytes = 105;
  expected.total_chunks = 5;
  EXPECT_EQ(plan.stats, expected) << stats::debug_string(plan.stats);
  EXPECT_EQ(plan.disk_space_required, 10u);

  // The tracker of a.bin starts with its first 100 bytes written; b.bin is
  // complete and has none. Nothing was cleared or logged.
  EXPECT_TRUE(journal.track_file_write("a.bin", 100, 50));
  EXPECT_FALSE(tessaron_error::testing::failure_of([&] { journal.track_file_write("b.bin", 0, 10); })
                   .display()
                   .empty());
  EXPECT_EQ(journal.get_file_intents().size(), 5u);

  // Forced at 0 and at the end; throttled after each planned file.
  EXPECT_EQ(probe_.progress_steps(), (AppSenderProbe::Steps{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {5, 5}, {5, 5}}));
  EXPECT_EQ(plan_log(), (std::vector<std::string>{
                            "[resume_plan] Resuming plan, given 5 patch files.",
                            "[resume_plan] Loaded 5 file intents from journal.",
                            "[plan_patch] plan complete: writes=5 (C: 105 B, U: 170 B), skips=4 (C: 55 B, U: 120 B)",
                        }));
}

TEST_F(PlanTest, AResumedPlanOfAPreparedDiskAllocatesNothingAndAsksTheDiskNothing) {
  { Journal create(install_); }
  sql("INSERT INTO file_intents VALUES ('a.bin', 0, 0), ('dir/b.bin', 0, 0); "
      "INSERT INTO checkpoints VALUES ('planned_patch'), ('disk_prepared');");
  Journal journal(install_);
  tessaron_testing::FaultInjectingFileSystem counting;
  const Plan plan = plan_patch(probe_.sender, journal, downloading_, kPlanFiles, counting);
  EXPECT_EQ(plan.disk_space_required, 0u);
  EXPECT_EQ(counting.calls(tessaron_testing::FsOp::Status), 0u);
  EXPECT_EQ(plan.read_requests.size(), 3u);
}

TEST_F(PlanTest, AResumedPlanWhoseFilesAreAllCommittedOnlyMovesThem) {
  { Journal create(install_); }
  sql("INSERT INTO file_intents VALUES ('a.bin', 1, 150), ('dir/b.bin', 1, 10); "
      "INSERT INTO checkpoints VALUES ('planned_patch');");
  Journal journal(install_);
  const Plan plan = plan_patch(probe_.sender, journal, downloading_, kPlanFiles);
  EXPECT_TRUE(plan.resumed);
  EXPECT_EQ(move_paths(plan), (std::vector<std::string>{"a.bin", "dir/b.bin"}));
  EXPECT_TRUE(plan.read_requests.empty());
  EXPECT_EQ(probe_.progress_steps(), (AppSenderProbe::Steps{{0, 2}, {2, 2}}));
}

TEST_F(PlanTest, ANegativePositionFailsPlanningWithTheJournalWiped) {
  { Journal create(install_); }
  sql("INSERT INTO file_intents VALUES ('dir/b.bin', 0, -5); INSERT INTO checkpoints VALUES ('planned_patch');");
  Journal journal(install_);
  const auto e = tessaron_error::testing::failure_of(
      [&] { (void)plan_patch(probe_.sender, journal, downloading_, kPlanFiles); });
  const auto* damaged = e.as<tessaron_journal::journal::DamagedJournal>();
  ASSERT_NE(damaged, nullptr) << e.debug();
  EXPECT_TRUE(damaged->wiped());
  EXPECT_TRUE(journal.get_file_intents().empty());
}

TEST_F(PlanTest, JournalFailuresEndPlanning) {
  Journal journal(install_);
  sql("DROP TABLE checkpoints;");
  const auto e = tessaron_error::testing::failure_of(
      [&] { (void)plan_patch(probe_.sender, journal, downloading_, kPlanFiles); });
  EXPECT_NE(e.display().find("no such table"), std::string::npos) << e.display();
}

// A manifest from the store sets the chunk sizes the transfer allocates
// buffers for: a chunk no real build has fails planning, naming its file,
// before the journal or the host hears of the plan.
TEST_F(PlanTest, ChunksNoBuildCanHoldFailPlanningBeforeAnythingIsRecorded) {
  const File fine = file_of({Chunk{0x01, kMaxChunkSize, kMaxChunkSize}});  // the largest accepted
  File past_end = file_of({Chunk{0x02, 100, 40}, Chunk{0x03, 50, 0}});
  past_end.size = 120;
  const struct Case {
    const char* name;
    File file;
    const char* reason;
  } cases[] = {
      {"a chunk reaching past its file's end", past_end,
       "its chunk at offset 100 of 50 bytes reaches past the end of the file (120 bytes)"},
      {"a chunk of 16 GiB", file_of({Chunk{0x04, std::uint64_t{16} << 30, 1000}}),
       "its chunk at offset 0 declares 17179869184 bytes (1000 compressed), more than the 67108864 bytes any chunk "
       "may have"},
      {"a chunk one byte above the limit", file_of({Chunk{0x05, kMaxChunkSize + 1, 0}}),
       "its chunk at offset 0 declares 67108865 bytes (0 compressed), more than the 67108864 bytes any chunk may "
       "have"},
      {"a compressed size above the limit", file_of({Chunk{0x06, 10, kMaxChunkSize + 1}}),
       "its chunk at offset 0 declares 10 bytes (67108865 compressed), more than the 67108864 bytes any chunk may "
       "have"},
      {"a file larger than its chunks with a chunk past it", [] {
         File f = file_of({Chunk{0x07, 10, 0}});
         f.size = 5;
         return f;
       }(), "its chunk at offset 0 of 10 bytes reaches past the end of the file (5 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessaron_testing::TempDir tmp("tessaron-plan-hostile");
    const AbsolutePath install = AbsolutePath::with_path(tmp.path());
    Journal journal(install);
    journal.log_file_intents({"earlier.bin"});
    AppSenderProbe probe;
    const Files files = {{"a/fine.bin", fine}, {"b/hostile.bin", c.file}};
    const auto e = tessaron_error::testing::failure_of(
        [&] { (void)plan_patch(probe.sender, journal, disk::get_downloading_dir(install), files); });
    // A bad manifest naming its file, not an unknown error.
    EXPECT_EQ(tessaron_error::code(e), 2084) << e.debug();
    EXPECT_EQ(e.display(), std::string("Manifest read failed. path=b/hostile.bin cause=Custom { kind: InvalidData, "
                                       "error: \"the file cannot be planned: ") +
                               c.reason + "\" }")
        << e.debug();
    // Neither the journal nor the host heard of a plan.
    EXPECT_EQ(journal.get_file_intents(), std::vector<FileIntent>{{"earlier.bin"}});
    EXPECT_TRUE(journal.get_checkpoints().empty());
    EXPECT_TRUE(probe.transitions().empty());
  }
}

// Sizes near the top of the range must not wrap into a requirement that
// passes the disk check.
TEST_F(PlanTest, TheDiskSpaceRequiredSaturatesAndFailsTheDiskCheck) {
  File huge;
  huge.size = std::uint64_t{1} << 63;
  const Files files = {{"a.bin", huge}, {"b.bin", huge}};
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed plan" : "new plan");
    tessaron_testing::TempDir tmp("tessaron-plan-huge");
    const AbsolutePath install = AbsolutePath::with_path(tmp.path());
    Journal journal(install);
    if (resumed) {
      journal.log_file_intents({"a.bin", "b.bin"});
      journal.log_checkpoint("planned_patch");
    }
    AppSenderProbe probe;
    const Plan plan = plan_patch(probe.sender, journal, disk::get_downloading_dir(install), files);
    EXPECT_EQ(plan.resumed, resumed);
    EXPECT_EQ(plan.disk_space_required, std::numeric_limits<std::uint64_t>::max());
    const auto e = tessaron_error::testing::failure_of(
        [&] { disk::check_disk_space(install, plan.disk_space_required, sysinfo::system_drive_query()); });
    const auto* kind = e.as<tessaron_error::TessaronError>();
    ASSERT_NE(kind, nullptr) << e.debug();
    EXPECT_EQ(kind->kind(), tessaron_error::Kind::DiskSpaceLow) << e.debug();
  }
}

TEST_F(PlanTest, ReadRequestsAreWhatParcelPlanningTakes) {
  Journal journal(install_);
  const Plan plan = plan_patch(probe_.sender, journal, downloading_, kPlanFiles);
  const auto parcels = tessaron_parcel::utils::compute_parcels(plan.read_requests, 4u << 20);
  ASSERT_EQ(parcels.size(), 2u);
  EXPECT_EQ(parcels[0].relative_path, plan.move_records[0].relative_path);
  EXPECT_EQ(parcels[0].uncompressed_size, 150u);
  EXPECT_EQ(parcels[0].compressed_size, 90u);
  EXPECT_EQ(parcels[1].chunks, (std::vector<tessaron_parcel::types::ChunkInfo>{{0xB0, 0, 10, 5, 0}}));
}

// The plan record: which chunks the journal's positions are positions of.
class PlanRecordResumeTest : public PlanTest {
 protected:
  // A chunk of `bytes`, hashed by b2sum.
  Chunk chunk_of(const std::string& bytes) {
    tessaron_testing::write_file(tmp_.path() / "chunk", bytes);
    const auto hash = manifest::chunk_hash::parse(tessaron_testing::b2sum_128(tmp_.path() / "chunk"));
    EXPECT_TRUE(hash.has_value());
    return Chunk{hash.value_or(0), bytes.size(), 0};
  }

  RecordOptions options(bool inherits = false, bool start_over = false) {
    RecordOptions record{intent_, inherits, start_over, install_, plan_record::read_record(install_), {}, {}};
    if (record.found && record.found->intent != intent_) record.found.reset();
    record.observer = [this](std::string_view step) {
      if (step == chunk_check::kStepCheckedFile) ++checked_;
    };
    return record;
  }

  // Plans `files` with the record options; the number of files read back.
  Plan plan(const Files& files, bool inherits = false, bool start_over = false) {
    Journal journal(install_);
    checked_ = 0;
    const RecordOptions record = options(inherits, start_over);
    return plan_patch(probe_.sender, journal, downloading_, files, tessaron_fs::system_file_system(), &record);
  }

  // The record of `files`, as the driver writes it for a new plan.
  void write_record(const Files& files) {
    plan_record::write_record(install_, plan_record::make_record(intent_, false, files),
                              tessaron_fs::system_file_system());
  }

  std::map<std::string, std::int64_t> positions() {
    Journal journal(install_);
    std::map<std::string, std::int64_t> out;
    for (const auto& intent : journal.get_file_intents()) out[intent.relative_path] = intent.position;
    return out;
  }

  const tessaron_journal::model::PatchIntent intent_{"1", "2", "3", {"4"}};
  int checked_ = 0;
  const std::string a0_ = std::string(100, 'x');
  const std::string a1_ = std::string(60, 'y');
  const std::string b0_ = std::string(40, 'z');
};

// Nothing of a new plan is written yet: its record is the driver's to write,
// once the disk check has passed, and planning leaves "downloading" alone.
TEST_F(PlanRecordResumeTest, ANewPlanWritesNoRecord) {
  fs::remove_all(downloading_.path());
  (void)plan({{"a.bin", file_of({chunk_of(a0_)})}});
  EXPECT_FALSE(fs::exists(downloading_.path()));
}

TEST_F(PlanRecordResumeTest, APositionStandsOnlyWhereTheRecordVouchesForItsChunks) {
  const Chunk a0 = chunk_of(a0_);
  const Chunk a1 = chunk_of(a1_);
  const Chunk b0 = chunk_of(b0_);
  const Files files = {{"a.bin", file_of({a0, a1})}, {"b.bin", file_of({b0})}, {"c.bin", file_of({chunk_of("c")})}};
  (void)plan(files);
  write_record(files);
  // a.bin is written whole, b.bin whole, c.bin not at all.
  tessaron_testing::write_file(downloading_.path() / "a.bin", a0_ + a1_);
  tessaron_testing::write_file(downloading_.path() / "b.bin", b0_);
  sql("UPDATE file_intents SET position = 160 WHERE relative_path = 'a.bin';"
      "UPDATE file_intents SET position = 40 WHERE relative_path = 'b.bin';");

  // The same plan again: the record vouches for every position.
  Plan again = plan(files);
  EXPECT_EQ(checked_, 0);
  EXPECT_EQ(again.stats.skipped_chunks, 3u);

  // The store now serves another a.bin under the same ids: its first chunk is
  // what was written, its second is not. Only a.bin is read back, and only
  // its first chunk stays.
  const Chunk a1_new = chunk_of(std::string(60, 'w'));
  Files changed = files;
  changed["a.bin"] = file_of({a0, a1_new});
  {
    Journal journal(install_);
    checked_ = 0;
    const RecordOptions record = options();
    const Plan resumed =
        plan_patch(probe_.sender, journal, downloading_, changed, tessaron_fs::system_file_system(), &record);
    EXPECT_EQ(checked_, 1);
    EXPECT_EQ(resumed.read_requests.front(), chunk_request(a1_new.hash, "a.bin", 100, 60, 60));
    // The tracker starts at the position kept.
    EXPECT_TRUE(journal.track_file_write("a.bin", 100, 60));
  }
  EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"a.bin", 100}, {"b.bin", 40}, {"c.bin", 0}}));
  EXPECT_EQ(plan_record::read_record(install_), plan_record::make_record(intent_, false, changed));

  // Checked once: the next resume trusts the lowered position.
  (void)plan(changed);
  EXPECT_EQ(checked_, 0);
}

TEST_F(PlanRecordResumeTest, WithoutARecordTheWrittenBytesAreCheckedOnceAndThenRecorded) {
  const Chunk a0 = chunk_of(a0_);
  const Files files = {{"a.bin", file_of({a0, chunk_of(a1_)})}, {"b.bin", file_of({chunk_of(b0_)})}};
  {
    Journal journal(install_);
    journal.log_file_intents({"a.bin", "b.bin"});
    journal.log_checkpoint("planned_patch");
  }
  // A journal of an earlier version: positions, no record. a.bin holds its
  // first chunk and junk where the second goes; b.bin holds other bytes.
  sql("UPDATE file_intents SET position = 160 WHERE relative_path = 'a.bin';"
      "UPDATE file_intents SET position = 40 WHERE relative_path = 'b.bin';");
  tessaron_testing::write_file(downloading_.path() / "a.bin", a0_ + std::string(60, '?'));
  tessaron_testing::write_file(downloading_.path() / "b.bin", std::string(40, '?'));

  (void)plan(files);
  EXPECT_EQ(checked_, 2);
  EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"a.bin", 100}, {"b.bin", 0}}));
  EXPECT_EQ(plan_record::read_record(install_), plan_record::make_record(intent_, false, files));

  (void)plan(files);
  EXPECT_EQ(checked_, 0);
}

// A new plan replaces whatever the journal held in one transaction, and says
// whether it took over files it may not trust; a plan made to start over
// does so even though the journal holds a plan.
TEST_F(PlanRecordResumeTest, ANewPlanReplacesTheJournalWholeAndRecordsWhatItTookOver) {
  const Files files = {{"a.bin", file_of({chunk_of(a0_)})}, {"b.bin", file_of({chunk_of(b0_)})}};
  {
    Journal journal(install_);
    journal.set_patch_intent({"9", "9", "9", {"9"}});
    journal.log_file_intents({"old.bin"});
    journal.log_checkpoint("downloaded");
  }
  for (const bool inherits : {true, false}) {
    SCOPED_TRACE(inherits ? "taking over files" : "taking over nothing");
    (void)plan(files, inherits, /*start_over=*/true);
    Journal journal(install_);
    EXPECT_EQ(journal.get_patch_intent(), intent_);
    EXPECT_EQ(journal.get_checkpoints(),
              (std::set<std::string>{"planned_patch", inherits ? "inherits_files" : "inherits_nothing"}));
    EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"a.bin", 0}, {"b.bin", 0}}));
  }
}

// A file whose move may have begun (committed: the transfer is done) is moved
// again, never written: its rebuilt copy may still wait in "downloading".
TEST_F(PlanRecordResumeTest, ACommittedFileIsMovedAndNeverWritten) {
  const Files files = {{"a.bin", file_of({chunk_of(a0_), chunk_of(a1_)})}, {"b.bin", file_of({chunk_of(b0_)})}};
  (void)plan(files);
  write_record(files);
  sql("UPDATE file_intents SET position = 160, committed = 1 WHERE relative_path = 'a.bin';"
      "UPDATE file_intents SET position = 40 WHERE relative_path = 'b.bin';");
  const Plan resumed = plan(files);
  EXPECT_EQ(move_paths(resumed), (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_TRUE(resumed.read_requests.empty());
  EXPECT_EQ(resumed.stats.skipped_chunks, 3u);
  EXPECT_EQ(checked_, 0);
}

TEST_F(PlanRecordResumeTest, AFileTheJournalHasNoIntentForIsPlannedWhole) {
  const Files files = {{"a.bin", file_of({chunk_of(a0_)})}};
  (void)plan(files);
  write_record(files);
  Files more = files;
  more.emplace("new.bin", file_of({chunk_of(b0_)}));
  const Plan resumed = plan(more);
  EXPECT_EQ(move_paths(resumed), (std::vector<std::string>{"a.bin", "new.bin"}));
  EXPECT_EQ(resumed.read_requests.back(), chunk_request(chunk_of(b0_).hash, "new.bin", 0, 40, 40));
  EXPECT_EQ(resumed.disk_space_required, 100u + 40u);
  EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"a.bin", 0}, {"new.bin", 0}}));
}

// A power loss keeps what the journal's database file holds, not what only
// its write-ahead log does. The rewritten record vouches for the positions
// the journal keeps, so the lowered ones must be in the file itself by the
// time the record takes its place; the record's rename is failed here to
// look at the file at that moment.
TEST_F(PlanRecordResumeTest, LoweredPositionsReachTheJournalFileBeforeTheRecordVouchesForThem) {
  const Chunk a0 = chunk_of(a0_);
  const Files files = {{"a.bin", file_of({a0, chunk_of(a1_)})}};
  (void)plan(files);
  write_record(files);
  tessaron_testing::write_file(downloading_.path() / "a.bin", a0_ + a1_);
  sql("UPDATE file_intents SET position = 160;");
  const Files changed = {{"a.bin", file_of({a0, chunk_of(std::string(60, 'w'))})}};

  const fs::path snapshot = tmp_.path() / "snapshot.sqlite";
  {
    Journal journal(install_);
    const RecordOptions record = options();
    tessaron_testing::FaultInjectingFileSystem faulty;
    faulty.fail_nth(tessaron_testing::FsOp::Rename, 1, EIO);
    EXPECT_THROW((void)plan_patch(probe_.sender, journal, downloading_, changed, faulty, &record),
                 tessaron_error::Error);
    // The database file alone, while the journal is still open (closing it
    // folds the log in).
    fs::copy_file(Journal::path(install_).path(), snapshot);
  }
  EXPECT_EQ(tessaron_testing::output_of({"sqlite3", snapshot.native(), "SELECT position FROM file_intents;"}),
            "100\n");
  EXPECT_EQ(plan_record::read_record(install_), plan_record::make_record(intent_, false, files));
}

TEST_F(PlanRecordResumeTest, BytesThatMakeAWholeSmallerFileAreKept) {
  // The new a.bin is its old first chunk alone: the bytes written already
  // make it whole, and the journal says so.
  const Chunk a0 = chunk_of(a0_);
  const Files files = {{"a.bin", file_of({a0, chunk_of(a1_)})}};
  (void)plan(files);
  write_record(files);
  tessaron_testing::write_file(downloading_.path() / "a.bin", a0_ + a1_);
  sql("UPDATE file_intents SET position = 160;");
  const Plan resumed = plan({{"a.bin", file_of({a0})}});
  EXPECT_EQ(checked_, 1);
  EXPECT_TRUE(resumed.read_requests.empty());
  EXPECT_EQ(resumed.stats.skipped_chunks, 1u);
  EXPECT_EQ(positions(), (std::map<std::string, std::int64_t>{{"a.bin", 100}}));
}

TEST(PlanDebugTest, RecordsNameTheirFieldsInOrder) {
  const PatchChunk chunk = chunk_request(0x10, "a/b.bin", 4, 8, 2);
  EXPECT_EQ(debug_string(chunk),
            "PatchChunk { hash: 16, relative_path: \"a/b.bin\", offset: 4, size: 8, compressed_size: 2 }");
  EXPECT_EQ(static_cast<tessaron_parcel::types::ChunkInfo>(chunk),
            (tessaron_parcel::types::ChunkInfo{0x10, 4, 8, 2, 0}));
  Plan plan;
  plan.move_records.push_back(MoveRecord{chunk.relative_path});
  plan.read_requests.push_back(chunk);
  plan.disk_space_required = 8;
  EXPECT_EQ(debug_string(plan), "Plan { stats: " + stats::debug_string(plan.stats) +
                                    ", move_records: [MoveRecord { relative_path: \"a/b.bin\" }], read_requests: [" +
                                    debug_string(chunk) + "], disk_space_required: 8, resumed: false }");
}

}  // namespace
}  // namespace tessaron::patch::plan
