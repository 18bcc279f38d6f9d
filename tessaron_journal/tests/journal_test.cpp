#include "tessaron_journal/journal.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sqlite/sqlite_failure.hpp"
#include "support/faulty_vfs.hpp"
#include "support/test_support.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/maybe_convert_error.hpp"
#include "tessaron_journal/chunk_tracker/chunk_tracker.hpp"
#include "tessaron_journal/damaged_journal.hpp"
#include "tessaron_journal/wal_checkpoint_scope_guard.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"

namespace tessaron_journal::journal {
namespace {

using chunk_tracker::ChunkTrackerError;
using model::FileIntent;
using model::PatchIntent;
using tessaron_error::Error;
using tessaron_logging::testing::LogCapture;
using testing::sqlite_cli;

// The refusal kind of a failed journal write, or none when it succeeded.
template <class Op>
std::optional<ChunkTrackerError::Kind> refusal_of(Op&& op) {
  try {
    op();
    return std::nullopt;
  } catch (const Error& e) {
    const auto* failure = e.as<ChunkTrackerError>();
    if (failure == nullptr) throw;
    return failure->kind();
  }
}

std::vector<FileIntent> sorted_intents(Journal& journal) {
  std::vector<FileIntent> intents = journal.get_file_intents();
  std::sort(intents.begin(), intents.end(),
            [](const FileIntent& a, const FileIntent& b) { return a.relative_path < b.relative_path; });
  return intents;
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::instance().clear(); }

  // A journal with the given files logged and tracked (all of `size` bytes).
  Journal journal_with_files(const std::vector<std::string>& paths, uint64_t size) {
    Journal journal(dir_.absolute());
    journal.log_file_intents(paths);
    FileProgressTrackersTransaction batch;
    for (const std::string& path : paths) batch.track_file(path, size);
    journal.commit_file_progress_trackers_transaction(std::move(batch));
    return journal;
  }

  // The rows as stored in the database file alone, without the write-ahead
  // log: what survives only once a checkpoint has folded the log back.
  std::string rows_in_database_file(const std::string& sql) {
    testing::TempDir copy;
    std::filesystem::copy_file(dir_.journal_file(), copy.journal_file());
    return sqlite_cli(copy.journal_file(), sql);
  }

  testing::TempDir dir_;
};

TEST_F(JournalTest, PathAndExistence) {
  EXPECT_EQ(Journal::path(dir_.absolute()).path(), dir_.journal_file());
  EXPECT_FALSE(Journal::exists(dir_.absolute()));
  Journal journal(dir_.absolute());
  EXPECT_TRUE(Journal::exists(dir_.absolute()));
}

TEST_F(JournalTest, TrackFileWriteAnswersCompletion) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint64_t>> writes;
    std::vector<bool> complete;
  };
  const std::vector<Case> cases = {
      {"in order", {{0, 50}, {50, 50}}, {false, true}},
      {"reverse order", {{50, 50}, {0, 50}}, {false, true}},
      {"one write", {{0, 100}}, {true}},
      {"gap in the middle", {{0, 40}, {60, 40}, {40, 20}}, {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    Journal journal(dir.absolute());
    FileProgressTrackersTransaction batch;
    batch.track_file("data/file.bin", 100);
    journal.commit_file_progress_trackers_transaction(std::move(batch));
    for (size_t i = 0; i < c.writes.size(); ++i) {
      EXPECT_EQ(journal.track_file_write("data/file.bin", c.writes[i].first, c.writes[i].second), c.complete[i]);
    }
  }
}

TEST_F(JournalTest, UntrackedFilesAreRefused) {
  Journal journal = journal_with_files({"tracked.bin"}, 100);
  const std::vector<std::function<void()>> ops = {
      [&] { journal.track_file_write("other.bin", 0, 10); },
      [&] { journal.commit_file_progress("other.bin"); },
      [&] { (void)journal.file_progress("other.bin"); },
      [&] { journal.commit_file_position("other.bin", 0); },
  };
  for (const auto& op : ops) {
    try {
      op();
      ADD_FAILURE() << "expected UntrackedFile";
    } catch (const Error& e) {
      EXPECT_EQ(tessaron_error::code(e), 2060);
      EXPECT_EQ(e.display(), "Attempted to write or commit ranges to an un-tracked file.");
    }
  }
}

TEST_F(JournalTest, RefusedWritesLeaveTheTrackerUnchanged) {
  Journal journal = journal_with_files({"f"}, 100);
  using Kind = ChunkTrackerError::Kind;
  EXPECT_FALSE(journal.track_file_write("f", 0, 50));
  EXPECT_EQ(refusal_of([&] { journal.track_file_write("f", 0, 50); }), Kind::DuplicateRange);
  EXPECT_TRUE(journal.track_file_write("f", 50, 50));
  EXPECT_EQ(refusal_of([&] { journal.track_file_write("f", 0, 50); }), Kind::BelowMinimumOffset);
  journal.commit_file_progress("f");
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"f", false, 100}}));
}

TEST_F(JournalTest, CommittedPositionIsTheContiguousPrefix) {
  Journal journal = journal_with_files({"a", "b"}, 100);
  journal.track_file_write("a", 0, 50);
  journal.track_file_write("a", 70, 30);
  journal.commit_file_progress("a");
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"a", false, 50}, {"b", false, 0}}));
  journal.track_file_write("a", 50, 20);
  journal.commit_file_progress("a");
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"a", false, 100}, {"b", false, 0}}));

  journal.commit_files();
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"a", true, 100}, {"b", true, 0}}));
}

TEST_F(JournalTest, AGivenPositionIsStoredNotTheProgressAtCommitTime) {
  // A flush on another thread takes the progress before it starts; writes
  // tracked meanwhile are not on disk yet and must not be stored.
  Journal journal = journal_with_files({"a"}, 100);
  journal.track_file_write("a", 0, 40);
  const uint64_t flushed = journal.file_progress("a");
  EXPECT_EQ(flushed, 40u);
  journal.track_file_write("a", 40, 30);
  EXPECT_EQ(journal.file_progress("a"), 70u);
  journal.commit_file_position("a", flushed);
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"a", false, 40}}));
}

TEST_F(JournalTest, TrackedFileWithoutIntentRowCommitsNothing) {
  Journal journal(dir_.absolute());
  FileProgressTrackersTransaction batch;
  batch.track_file("no-row.bin", 10);
  journal.commit_file_progress_trackers_transaction(std::move(batch));
  journal.track_file_write("no-row.bin", 0, 10);
  EXPECT_NO_THROW(journal.commit_file_progress("no-row.bin"));
  EXPECT_TRUE(journal.get_file_intents().empty());
}

TEST_F(JournalTest, ResumedTrackerStartsAtItsPosition) {
  Journal journal(dir_.absolute());
  FileProgressTrackersTransaction batch;
  batch.track_file_with_position("resumed.bin", 8192, 4096);
  journal.commit_file_progress_trackers_transaction(std::move(batch));
  using Kind = ChunkTrackerError::Kind;
  EXPECT_EQ(refusal_of([&] { journal.track_file_write("resumed.bin", 0, 4096); }), Kind::DuplicateRange);
  EXPECT_EQ(refusal_of([&] { journal.track_file_write("resumed.bin", 0, 100); }), Kind::BelowMinimumOffset);
  EXPECT_TRUE(journal.track_file_write("resumed.bin", 4096, 4096));
}

TEST_F(JournalTest, TrackerBatchesReplaceOnlyTheirOwnPaths) {
  Journal journal = journal_with_files({"kept", "replaced"}, 100);
  journal.track_file_write("kept", 0, 10);
  journal.track_file_write("replaced", 0, 10);

  FileProgressTrackersTransaction batch;
  batch.track_file("replaced", 50);
  batch.track_file("replaced", 20);  // the later one in a batch wins
  batch.track_file("added", 10);
  journal.commit_file_progress_trackers_transaction(std::move(batch));

  using Kind = ChunkTrackerError::Kind;
  EXPECT_EQ(refusal_of([&] { journal.track_file_write("kept", 0, 10); }), Kind::DuplicateRange);
  EXPECT_FALSE(journal.track_file_write("replaced", 0, 10));  // a fresh tracker
  EXPECT_TRUE(journal.track_file_write("replaced", 10, 10));  // of 20 bytes
  EXPECT_TRUE(journal.track_file_write("added", 0, 10));
}

TEST_F(JournalTest, Checkpoints) {
  Journal journal(dir_.absolute());
  EXPECT_TRUE(journal.get_checkpoints().empty());
  EXPECT_FALSE(journal.has_checkpoint("planned_patch"));
  journal.log_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH);
  journal.log_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH);
  journal.log_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED);
  EXPECT_EQ(journal.get_checkpoints(), (std::set<std::string>{"downloaded", "planned_patch"}));
  EXPECT_TRUE(journal.has_checkpoint("planned_patch"));
  EXPECT_FALSE(journal.has_checkpoint("moved_files"));
  EXPECT_EQ(sqlite_cli(dir_.journal_file(), "SELECT count(*) FROM checkpoints;"), "2\n");
  journal.clear_checkpoints();
  EXPECT_FALSE(journal.has_checkpoint("planned_patch"));
  EXPECT_TRUE(journal.get_checkpoints().empty());
  EXPECT_EQ(LogCapture::instance().messages(tessaron_logging::Level::Debug, "tessaron_journal::journal"),
            (std::vector<std::string>{"Logging checkpoint type=planned_patch", "Logging checkpoint type=planned_patch",
                                      "Logging checkpoint type=downloaded", "clearing checkpoints"}));
}

TEST_F(JournalTest, PatchIntentRoundTrips) {
  Journal journal(dir_.absolute());
  EXPECT_EQ(journal.get_patch_intent(), std::nullopt);
  const std::vector<PatchIntent> intents = {
      {"1", "2", "3", {"7", "8"}},
      {"app", "branch", "build", {"only"}},
      // No manifest ids at all: stored as the empty text and must come back
      // as the empty set, not as a set holding one empty id.
      {"app", "branch", "build", {}},
  };
  for (const PatchIntent& intent : intents) {
    journal.set_patch_intent(intent);
    EXPECT_EQ(journal.get_patch_intent(), intent) << model::debug_string(intent);
    EXPECT_EQ(sqlite_cli(dir_.journal_file(), "SELECT count(*) FROM patch_intent;"), "1\n");
  }
  // A reopened journal reads the same intent.
  journal.set_patch_intent(intents[0]);
  Journal reopened(dir_.absolute());
  EXPECT_EQ(reopened.get_patch_intent(), intents[0]);
}

TEST_F(JournalTest, StoredManifestIdTextsSplitAtEveryComma) {
  struct Case {
    const char* stored;
    std::set<std::string> ids;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"7", {"7"}},
      {"8,7,8", {"7", "8"}},
      {"7,,8", {"7", "", "8"}},
      {",", {""}},
  };
  Journal journal(dir_.absolute());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    sqlite_cli(dir_.journal_file(), std::string("DELETE FROM patch_intent; INSERT INTO patch_intent VALUES ('a', 'b', 'c', '") +
                                        c.stored + "');");
    EXPECT_EQ(journal.get_patch_intent(), (PatchIntent{"a", "b", "c", c.ids}));
  }
}

TEST_F(JournalTest, ClearIntentsKeepsTrackersAndClearRemovesEverything) {
  Journal journal = journal_with_files({"a", "b"}, 100);
  journal.set_patch_intent({"1", "2", "3", {"7"}});
  journal.log_checkpoint("planned_patch");
  journal.track_file_write("a", 0, 10);

  journal.clear_intents();
  EXPECT_TRUE(journal.get_file_intents().empty());
  EXPECT_EQ(journal.get_patch_intent(), std::nullopt);
  EXPECT_TRUE(journal.has_checkpoint("planned_patch"));
  EXPECT_TRUE(journal.track_file_write("a", 10, 90));  // the tracker survived

  journal.log_file_intents({"a"});
  journal.set_patch_intent({"1", "2", "3", {"7"}});
  journal.clear();
  EXPECT_TRUE(journal.get_file_intents().empty());
  EXPECT_EQ(journal.get_patch_intent(), std::nullopt);
  EXPECT_TRUE(journal.get_checkpoints().empty());
}

TEST_F(JournalTest, RepeatedPathsInsertNothing) {
  Journal journal(dir_.absolute());
  journal.log_file_intents({"a", "b"});
  const std::vector<std::vector<std::string>> refused = {{"c", "c"}, {"d", "a"}};
  for (const auto& paths : refused) {
    try {
      journal.log_file_intents(paths);
      ADD_FAILURE() << "expected a primary key failure";
    } catch (const Error& e) {
      ASSERT_NE(e.as<sqlite::SqliteFailure>(), nullptr) << e.debug();
      EXPECT_EQ(e.as<tessaron_error::TessaronError>(), nullptr);
    }
    EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"a"}, {"b"}}));
  }
}

// A new plan replaces the journal in one transaction: a refused plan (a
// repeated path) leaves the old one whole, never an empty journal.
TEST_F(JournalTest, APlanReplacesEverythingOrNothing) {
  Journal journal(dir_.absolute());
  const PatchIntent old_intent{"1", "2", "3", {"7"}};
  journal.start_plan(old_intent, {"a", "b"}, {"planned_patch", "downloaded"});
  journal.commit_files({"b", "not-an-intent"});
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"a"}, {"b", true, 0}}));

  EXPECT_THROW(journal.start_plan(PatchIntent{"1", "2", "4", {"8"}}, {"c", "c"}, {"planned_patch"}), Error);
  EXPECT_EQ(journal.get_patch_intent(), old_intent);
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"a"}, {"b", true, 0}}));
  EXPECT_EQ(journal.get_checkpoints(), (std::set<std::string>{"downloaded", "planned_patch"}));

  journal.start_plan(std::nullopt, {"c"}, {"planned_patch", "inherits_files"});
  EXPECT_EQ(journal.get_patch_intent(), std::nullopt);
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"c"}}));
  EXPECT_EQ(journal.get_checkpoints(), (std::set<std::string>{"inherits_files", "planned_patch"}));
}

TEST_F(JournalTest, CopiesShareOneState) {
  Journal journal = journal_with_files({"f"}, 20);
  Journal copy = journal.clone();
  EXPECT_FALSE(copy.track_file_write("f", 0, 10));
  EXPECT_TRUE(journal.track_file_write("f", 10, 10));
  copy.commit_file_progress("f");
  EXPECT_EQ(sorted_intents(journal), (std::vector<FileIntent>{{"f", false, 20}}));
}

// Rows the journal never writes itself fail the reading operation with a
// clear error and wipe the journal: a resumed patch must never go on without
// the rows it could not read (it would move nothing and still write the new
// "MANIFEST"), and the next run must not fail the same way again.
TEST_F(JournalTest, DamagedRowsFailTheReadAndWipeTheJournal) {
  struct Case {
    const char* sql;
    std::function<void(Journal&)> read;
    const char* cause;
  };
  const auto intents = [](Journal& j) { j.get_file_intents(); };
  const std::vector<Case> cases = {
      {"INSERT INTO file_intents VALUES ('x', 0, NULL);", intents,
       "Invalid column type Null at index: 2, name: position (expected Integer)"},
      {"INSERT INTO file_intents VALUES ('x', 0, 'ten');", intents,
       "Invalid column type Text at index: 2, name: position (expected Integer)"},
      {"INSERT INTO file_intents VALUES ('x', 0, 1e19);", intents,
       "Invalid column type Real at index: 2, name: position (expected Integer)"},
      {"INSERT INTO file_intents VALUES ('x', 0, -1);", intents,
       "Invalid column value at index: 2, name: position: negative position -1"},
      {"INSERT INTO file_intents VALUES ('x', 2, 0);", intents,
       "Invalid column value at index: 1, name: committed: expected 0 or 1, found 2"},
      {"INSERT INTO file_intents VALUES (NULL, 0, 0);", intents,
       "Invalid column type Null at index: 0, name: relative_path (expected Text)"},
      {"INSERT INTO file_intents VALUES ('../../x', 0, 0);", intents,
       "Invalid column value at index: 0, name: relative_path: unsafe path \"../../x\": the path holds a \"..\" "
       "component"},
      {"INSERT INTO file_intents VALUES ('./saves/b.sav', 0, 0);", intents,
       "Invalid column value at index: 0, name: relative_path: unsafe path \"./saves/b.sav\": the path holds a \".\" "
       "component"},
      {"INSERT INTO checkpoints VALUES (X'35');", [](Journal& j) { j.get_checkpoints(); },
       "Invalid column type Blob at index: 0, name: type (expected Text)"},
      {"INSERT INTO patch_intent VALUES ('a', 'b', 'c', NULL);", [](Journal& j) { j.get_patch_intent(); },
       "Invalid column type Null at index: 3, name: manifest_ids (expected Text)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    testing::TempDir dir;
    Journal journal(dir.absolute());
    journal.log_file_intents({"good.bin"});
    journal.log_checkpoint("planned_patch");
    sqlite_cli(dir.journal_file(), c.sql);
    LogCapture::instance().clear();
    try {
      c.read(journal);
      ADD_FAILURE() << "expected a failure";
    } catch (const Error& e) {
      const auto* damaged = e.as<DamagedJournal>();
      ASSERT_NE(damaged, nullptr) << e.debug();
      EXPECT_TRUE(damaged->wiped());
      EXPECT_EQ(e.display(), "Journal damaged, cleared it. path=" + dir.journal_file().string() + " cause=" + c.cause);
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_NE(e.cause()->as<sqlite::SqliteFailure>(), nullptr);
      EXPECT_EQ(tessaron_error::code(e), 9001);
    }
    EXPECT_EQ(LogCapture::instance().messages(tessaron_logging::Level::Warn, "tessaron_journal::journal").size(), 1u);
    // Wiped: the good rows went with the bad, on this handle and on disk.
    EXPECT_TRUE(journal.get_file_intents().empty());
    EXPECT_TRUE(journal.get_checkpoints().empty());
    EXPECT_EQ(journal.get_patch_intent(), std::nullopt);
    journal.log_file_intents({"after.bin"});
    EXPECT_EQ(Journal(dir.absolute()).get_file_intents(), (std::vector<FileIntent>{{"after.bin"}}));
  }
}

// When the damaged journal cannot even be deleted, the operation says so, and
// every later one fails the same way instead of using a closed connection.
TEST_F(JournalTest, AJournalThatCannotBeWipedStaysRefused) {
  Journal journal(dir_.absolute());
  sqlite_cli(dir_.journal_file(), "INSERT INTO checkpoints VALUES (X'37');");
  // A write of our own keeps the log open: a read needs it, and a blocked
  // directory could not make it again.
  journal.log_checkpoint("planned_patch");
  testing::DeletionBlocker blocker(dir_.path());
  if (!blocker.blocked()) GTEST_SKIP() << "this file system cannot make a directory refuse deletions";
  std::string first;
  try {
    journal.get_checkpoints();
    ADD_FAILURE() << "expected a failure";
  } catch (const Error& e) {
    const auto* damaged = e.as<DamagedJournal>();
    ASSERT_NE(damaged, nullptr) << e.debug();
    EXPECT_FALSE(damaged->wiped());
    first = e.display();
    EXPECT_TRUE(first.starts_with("Journal damaged, clearing it failed. path=" + dir_.journal_file().string() +
                                  " cause=Invalid column type Blob at index: 0, name: type (expected Text) error="))
        << first;
  }
  for (const std::function<void()>& op : std::vector<std::function<void()>>{
           [&] { journal.log_checkpoint("x"); }, [&] { journal.get_file_intents(); }, [&] { journal.wal_checkpoint(); }}) {
    try {
      op();
      ADD_FAILURE() << "expected a failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.display(), first);
    }
  }
  blocker.release();
  // The next run's open finds the row again; nothing was lost or half done.
  EXPECT_EQ(sqlite_cli(dir_.journal_file(), "SELECT CAST(type AS TEXT) FROM checkpoints ORDER BY 1;"), "7\nplanned_patch\n");
}

TEST_F(JournalTest, LoggedFileIntentsReachTheDatabaseFile) {
  Journal journal(dir_.absolute());
  journal.log_file_intents({"a", "b"});
  EXPECT_EQ(rows_in_database_file("SELECT relative_path FROM file_intents ORDER BY 1;"), "a\nb\n");
  EXPECT_EQ(LogCapture::instance().messages(tessaron_logging::Level::Debug, "tessaron_journal::journal"),
            (std::vector<std::string>{"[journal] Logging 2 file intents.", "wal checkpoint"}));
}

// Progress lives in the write-ahead log until the guard of the transfer
// checkpoints it into the database file. Reads that stop at their first row
// (has_checkpoint, get_patch_intent) must not hold that checkpoint back.
TEST_F(JournalTest, ScopeGuardFoldsProgressIntoTheDatabaseFile) {
  Journal journal = journal_with_files({"f"}, 100);
  journal.log_checkpoint("planned_patch");
  journal.set_patch_intent({"1", "2", "3", {"7"}});
  {
    WalCheckpointScopeGuard guard = journal.get_wal_checkpoint_scopeguard();
    journal.track_file_write("f", 0, 60);
    journal.commit_file_progress("f");
    EXPECT_TRUE(journal.has_checkpoint("planned_patch"));
    EXPECT_TRUE(journal.get_patch_intent().has_value());
    EXPECT_EQ(rows_in_database_file("SELECT position FROM file_intents;"), "0\n");
  }
  EXPECT_EQ(rows_in_database_file("SELECT position FROM file_intents;"), "60\n");
  EXPECT_EQ(rows_in_database_file("SELECT type FROM checkpoints;"), "planned_patch\n");
  EXPECT_TRUE(LogCapture::instance().messages(tessaron_logging::Level::Error, "tessaron_journal::journal").empty());
}

// Sixteen writer threads, one file each, report writes in their own random
// order and commit after each, while another thread records checkpoints and
// folds the log. Every stored position must be its file's contiguous prefix,
// and no call may fail (no busy or misuse error from the shared connection).
TEST_F(JournalTest, ConcurrentWritersOnDisjointFiles) {
  constexpr int kThreads = 16;
  constexpr uint64_t kChunk = 1000;
  constexpr uint64_t kChunks = 48;
  std::vector<std::string> paths;
  for (int i = 0; i < kThreads; ++i) paths.push_back("dir/file-" + std::to_string(i) + ".bin");
  Journal journal = journal_with_files(paths, kChunk * kChunks);

  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<uint64_t> expected_prefix(kThreads, 0);
  std::vector<std::string> failures(kThreads + 1);
  std::atomic<int> writers_left{kThreads};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, mine = journal.clone()]() mutable {
      try {
        std::mt19937 random(seed + static_cast<uint32_t>(t));
        std::vector<uint64_t> order(kChunks);
        for (uint64_t i = 0; i < kChunks; ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), random);
        // Odd threads stop early so that some files end incomplete.
        const uint64_t count = t % 2 == 0 ? kChunks : random() % kChunks;
        std::vector<bool> written(kChunks, false);
        for (uint64_t n = 0; n < count; ++n) {
          const uint64_t chunk = order[n];
          const bool complete = mine.track_file_write(paths[t], chunk * kChunk, kChunk);
          written[chunk] = true;
          uint64_t prefix = 0;
          while (prefix < kChunks && written[prefix]) ++prefix;
          if (complete != (prefix == kChunks)) throw std::runtime_error("wrong completion answer");
          mine.commit_file_progress(paths[t]);
          expected_prefix[t] = prefix * kChunk;
        }
      } catch (const Error& e) {
        failures[t] = e.debug();
      } catch (const std::exception& e) {
        failures[t] = e.what();
      }
      writers_left.fetch_sub(1);
    });
  }
  int checkpoints_logged = 0;
  threads.emplace_back([&, mine = journal.clone()]() mutable {
    try {
      // Runs while the writers do, and a bounded number of rounds after.
      while (writers_left.load() > 0 || checkpoints_logged < 8) {
        mine.log_checkpoint("step-" + std::to_string(checkpoints_logged++));
        mine.wal_checkpoint();
        (void)mine.get_checkpoints();
      }
    } catch (const Error& e) {
      failures[kThreads] = e.debug();
    }
  });
  for (auto& thread : threads) thread.join();

  for (int t = 0; t <= kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  std::vector<FileIntent> expected;
  for (int t = 0; t < kThreads; ++t) {
    expected.push_back(FileIntent{paths[t], false, static_cast<int64_t>(expected_prefix[t])});
  }
  std::sort(expected.begin(), expected.end(),
            [](const FileIntent& a, const FileIntent& b) { return a.relative_path < b.relative_path; });
  EXPECT_EQ(sorted_intents(journal), expected);
  EXPECT_EQ(journal.get_checkpoints().size(), static_cast<size_t>(checkpoints_logged));
}


// What a journal of a patch in progress holds, as the sqlite3 CLI reads it:
// the rows a wipe would lose.
std::string patch_rows(const std::filesystem::path& db) {
  return sqlite_cli(db,
                    "SELECT application_id, build_id FROM patch_intent;"
                    "SELECT type FROM checkpoints ORDER BY type;"
                    "SELECT relative_path, committed FROM file_intents ORDER BY relative_path;");
}

// Opens the journal of `dir` while `fault` refuses what the machine would:
// the opening fails with `code`, naming the file and saying `says`, and
// leaves what `rows` reads of the file as it was.
void expect_refused_opening_keeps(const testing::TempDir& dir, testing::FaultyVfs::Fault fault, int code,
                                  std::string_view says, const std::function<std::string()>& rows) {
  const std::string before = rows();
  {
    testing::FaultyVfs vfs(fault);
    try {
      Journal journal(dir.absolute());
      ADD_FAILURE() << "the journal opened";
    } catch (const Error& e) {
      EXPECT_EQ(tessaron_error::code(e), code) << e.debug();
      EXPECT_NE(e.display().find(dir.journal_file().native()), std::string::npos) << e.display();
      EXPECT_NE(e.display().find(says), std::string::npos) << e.display();
    }
    EXPECT_GT(vfs.refused(), 0);
  }
  EXPECT_EQ(rows(), before) << "the journal was changed";
}

// A journal the machine cannot read (not one whose content is doubtful) is
// the only record of a patch that may have changed "content": it is kept as
// it is, and the opening fails with a failure the host can act on, naming
// the file. Once the machine is mended, the same journal opens with its rows.
TEST_F(JournalTest, AJournalTheMachineCannotReadIsKeptAndTheFailureNamesIt) {
  using Fault = testing::FaultyVfs::Fault;
  struct Case {
    const char* name;
    Fault fault;
    int code;
    const char* says;
  };
  const Case cases[] = {
      // The journal was closed cleanly, so its "-shm" must be made again: a
      // full disk refuses it.
      {"a full disk", Fault::ShmMap, 2080, "No space left on device (os error 28)"},
      {"a refused open", Fault::Open, 2064, "Permission denied (os error 13)"},
      // A failing disk, as any other file's I/O error.
      {"a read error", Fault::Read, 2021, "disk I/O error"},
      {"a lock held elsewhere", Fault::Lock, 2054, "database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    {
      Journal journal(dir.absolute());
      journal.start_plan(PatchIntent{"app", "branch", "build-2", {"m"}}, {"a.bin", "b.bin"},
                         {model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH});
      journal.log_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED);
      journal.commit_files({"a.bin"});
    }
    ASSERT_EQ(patch_rows(dir.journal_file()), "app|build-2\ndownloaded\nplanned_patch\na.bin|1\nb.bin|0\n");
    expect_refused_opening_keeps(dir, c.fault, c.code, c.says, [&] { return patch_rows(dir.journal_file()); });
    Journal journal(dir.absolute());
    EXPECT_EQ(journal.get_patch_intent(), (PatchIntent{"app", "branch", "build-2", {"m"}}));
    EXPECT_TRUE(journal.has_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED));
  }
}

// Anything but a file at the journal's name is nobody's to remove: it stays,
// and the failure says what stands there and where.
TEST_F(JournalTest, ADirectoryAtTheJournalsNameIsKeptAndNamed) {
  std::filesystem::create_directory(dir_.journal_file());
  std::ofstream(dir_.journal_file() / "inside").put('x');
  try {
    Journal journal(dir_.absolute());
    FAIL() << "the journal opened";
  } catch (const Error& e) {
    EXPECT_EQ(tessaron_error::code(e), 2054) << e.debug();
    EXPECT_EQ(e.display(), "Disk preparation failed. inner=[tessaron_journal::journal] " +
                               dir_.journal_file().native() +
                               ": a directory stands where the patch journal's file goes; it is kept");
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(dir_.journal_file() / "inside"));
}

// A game folder kept on another drive and linked back at the install path
// is the user's own arrangement: the journal behind it is made, used and
// found again through the link. Regression: the opening refused any link in
// the journal's path ("File not found ... unable to open database file"), so
// a Cancel or a patch there failed.
TEST_F(JournalTest, AnInstallDirectoryReachedThroughALinkKeepsItsJournal) {
  testing::TempDir other_drive;
  testing::TempDir library;
  const std::filesystem::path linked = library.path() / "game";
  std::filesystem::create_directory_symlink(other_drive.path(), linked);
  const auto install = absolute_path::AbsolutePath::with_path(linked);
  {
    Journal journal(install);
    journal.start_plan(PatchIntent{"app", "main", "build-2", {"m"}}, {"a.bin"},
                       {model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH});
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(other_drive.journal_file()));
  Journal reopened(install);
  EXPECT_EQ(reopened.get_file_intents().size(), 1u);
  EXPECT_TRUE(reopened.has_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH));
  EXPECT_TRUE(std::filesystem::is_symlink(linked));
}

// The journal's files are this install's own. A symbolic link at any of
// their names (planted, or left by a copy of another install) would make the
// engine read another game's journal as this install's prior and then
// rewrite it, or create a file wherever a dangling link points. Each is
// refused before anything is opened, naming the link, and left as it is.
// Regression: a link at "journal.sqlite" was followed (another install's
// journal emptied; a dangling one made a database outside the directory),
// and links at the side files failed as "Too many levels of symbolic links
// (os error 40)" naming "journal.sqlite".
TEST_F(JournalTest, ALinkAtAnyOfTheJournalsNamesIsRefusedNamingItAndNothingIsWrittenThroughIt) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    for (const bool dangling : {false, true}) {
      SCOPED_TRACE(std::string("a ") + (dangling ? "dangling " : "") + "link at journal.sqlite" + suffix);
      testing::TempDir ours;
      testing::TempDir theirs;
      // Another install's journal, mid-patch, with a file of its own at each
      // side file's name.
      {
        Journal journal(theirs.absolute());
        journal.start_plan(PatchIntent{"other-game", "main", "build-7", {"m"}}, {"dlc/00001.bin"},
                           {model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH,
                            model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED});
      }
      const std::filesystem::path target = theirs.journal_file().native() + suffix;
      if (*suffix != '\0') std::ofstream(target) << "their " << suffix;
      const std::string their_bytes = tessaron_testing::read_file(theirs.journal_file());
      const std::string their_side = *suffix != '\0' ? tessaron_testing::read_file(target) : "";
      // Our own journal is there when only a side file is a link.
      if (*suffix != '\0') Journal{ours.absolute()};
      const std::filesystem::path pointed = dangling ? theirs.path() / "made-through-the-link" : target;
      const std::filesystem::path link = ours.journal_file().native() + suffix;
      std::filesystem::remove(link);
      std::filesystem::create_symlink(pointed, link);

      EXPECT_TRUE(Journal::exists(ours.absolute()));
      try {
        Journal journal(ours.absolute());
        ADD_FAILURE() << "the journal opened";
      } catch (const Error& e) {
        EXPECT_EQ(tessaron_error::code(e), 2054) << e.debug();
        EXPECT_EQ(e.display(), "Disk preparation failed. inner=[tessaron_journal::journal] " + link.native() +
                                   ": a symbolic link to \"" + pointed.native() +
                                   "\" stands where a file of the patch journal goes; it is neither followed nor "
                                   "removed");
      }
      EXPECT_TRUE(std::filesystem::is_symlink(link));
      EXPECT_FALSE(std::filesystem::exists(theirs.path() / "made-through-the-link"));
      EXPECT_EQ(tessaron_testing::read_file(theirs.journal_file()), their_bytes);
      if (*suffix != '\0') {
        EXPECT_EQ(tessaron_testing::read_file(target), their_side);
      }
    }
  }
}

// A write refused for want of room (SQLite's own code for it carries no OS
// error number) reaches the host as a full disk, which the user can mend,
// not as an unknown error: the report path converts a failure by the OS
// error under it. The write is rolled back whole, and the journal works
// again once the disk has room.
TEST_F(JournalTest, AWriteRefusedForWantOfRoomReachesTheHostAsAFullDisk) {
  testing::FaultyVfs vfs(testing::FaultyVfs::Fault::None);
  Journal journal(dir_.absolute());
  journal.start_plan(PatchIntent{"app", "branch", "build-2", {"m"}}, {"a.bin"},
                     {model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH});
  vfs.set(testing::FaultyVfs::Fault::Write);
  try {
    journal.log_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED);
    ADD_FAILURE() << "the write succeeded";
  } catch (const Error& e) {
    const Error reported = tessaron_error::maybe_convert_error(e);
    EXPECT_EQ(tessaron_error::code(reported), 2080) << e.debug();
    EXPECT_TRUE(reported.display().starts_with("Disk is full. cause=")) << reported.display();
    EXPECT_NE(reported.display().find("No space left on device (os error 28)"), std::string::npos)
        << reported.display();
  }
  EXPECT_GT(vfs.refused(), 0);
  vfs.set(testing::FaultyVfs::Fault::None);
  EXPECT_FALSE(journal.has_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED));
  journal.log_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED);
  EXPECT_TRUE(journal.has_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED));
}

// The machine may fail after the version is read too: while an earlier
// version is upgraded (a full disk refuses the upgrade's writes), or while
// the structure of the latest one is checked (a bad sector behind the
// version row). Neither says anything of the file: it is kept with every
// row, and the opening fails naming it; once the machine is mended the same
// journal opens with its rows (upgraded).
TEST_F(JournalTest, MachineFailuresAfterTheVersionIsReadWipeNothing) {
  using Fault = testing::FaultyVfs::Fault;
  const std::string v2_tables =
      "CREATE TABLE journal_version(version TEXT PRIMARY KEY);"
      "CREATE TABLE file_intents(relative_path TEXT PRIMARY KEY, committed BOOL, position BIGINT);"
      "CREATE TABLE checkpoints(type TEXT PRIMARY KEY);";
  const std::string rows =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
      "INSERT INTO file_intents SELECT 'content/file-' || i, i % 2, i FROM n;"
      "INSERT INTO checkpoints VALUES ('downloaded');";
  const struct {
    const char* name;
    std::string fixture;
    Fault fault;
    int code;
    const char* says;
  } cases[] = {
      {"an earlier version, the disk full during its upgrade",
       v2_tables + rows + "INSERT INTO journal_version VALUES ('0002');", Fault::Write, 2080,
       "No space left on device (os error 28)"},
      {"the latest version, a bad sector found by the structure check",
       v2_tables +
           "CREATE TABLE patch_intent(application_id TEXT, branch_id TEXT, build_id TEXT, manifest_ids TEXT);" +
           rows + "INSERT INTO patch_intent VALUES ('app', 'branch', 'build-2', 'm');" +
           "INSERT INTO journal_version VALUES ('0003');",
       Fault::ReadPastFirstPages, 2021, "disk I/O error"},
  };
  const std::string rows_query =
      "SELECT version FROM journal_version; SELECT count(*), sum(committed), sum(position) FROM file_intents;"
      "SELECT type FROM checkpoints;";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    sqlite_cli(dir.journal_file(), c.fixture);
    expect_refused_opening_keeps(dir, c.fault, c.code, c.says,
                                 [&] { return sqlite_cli(dir.journal_file(), rows_query); });
    Journal journal(dir.absolute());
    EXPECT_EQ(journal.get_file_intents().size(), 3000u);
    EXPECT_TRUE(journal.has_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED));
  }
}

}  // namespace
}  // namespace tessaron_journal::journal
