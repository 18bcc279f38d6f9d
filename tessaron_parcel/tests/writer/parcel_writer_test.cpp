#include "tessaron_parcel/writer/parcel_writer.hpp"

#include <linux/magic.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/maybe_convert_error.hpp"
#include "tessaron_error/testing/crash_recorder.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_journal/chunk_tracker/chunk_tracker.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "writer/writer_test_support.hpp"

namespace tessaron_parcel::writer {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using tessaron_error::Error;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_testing::FsOp;
using testing::Event;
using testing::pattern;

constexpr std::string_view kManagerTarget = "tessaron_parcel::writer::shard_manager";

// Every position committed for a file is backed by a flush: each write of
// that file below the position returned before an fdatasync of the file, or
// a sync of the whole file system, began, and that flush returned (and
// succeeded) before the commit. (Flushes run on other threads than the
// writes: a write may come between a flush's start and its commit, and must
// then lie above the committed position.)
void expect_every_commit_follows_a_flush(const std::vector<Event>& events) {
  std::map<std::string, std::vector<const Event*>> writes;      // in log order
  std::map<std::pair<std::string, std::thread::id>, std::size_t> flushing;  // writes done when it began
  std::map<std::thread::id, std::map<std::string, std::size_t>> syncing;   // the same, for each file
  std::map<std::string, std::size_t> covered;                    // the first n writes are on disk
  for (const Event& e : events) {
    switch (e.kind) {
      case Event::Kind::Write: writes[e.file].push_back(&e); break;
      case Event::Kind::SyncStart: flushing[{e.file, e.thread}] = writes[e.file].size(); break;
      case Event::Kind::Sync:
        covered[e.file] = std::max(covered[e.file], flushing[{e.file, e.thread}]);
        break;
      case Event::Kind::FileSystemSyncStart:
        syncing[e.thread].clear();
        for (const auto& [file, list] : writes) syncing[e.thread][file] = list.size();
        break;
      case Event::Kind::FileSystemSync:
        if (e.length != 0) break;  // it failed: it covers nothing
        for (const auto& [file, done] : syncing[e.thread]) covered[file] = std::max(covered[file], done);
        break;
      case Event::Kind::Commit:
        for (std::size_t i = covered[e.file]; i < writes[e.file].size(); ++i) {
          EXPECT_GE(writes[e.file][i]->offset, e.length)
              << "commit " << e.length << " of " << e.file << " covers the write at " << writes[e.file][i]->offset
              << " before a flush";
        }
        break;
      default: break;
    }
  }
}

class ParcelWriterTest : public ::testing::Test {
 protected:
  // The writer runs as on a local file system whose sync stores every file
  // (as ext4 does), whatever holds the temporary directory; the tests of
  // other file systems present theirs.
  ParcelWriterTest() : recording_(events_), faulty_(recording_) {
    faulty_.present_file_system_type(EXT4_SUPER_MAGIC);
    logs_.clear();
  }
  ~ParcelWriterTest() override { expect_every_commit_follows_a_flush(events_.all()); }

  static Config shards(std::uint64_t n) {
    Config config;
    config.min_shards = config.max_shards = n;
    return config;
  }

  ParcelWriter start(Config config, bool with_journal = true) {
    return ParcelWriter(config, std::make_unique<testing::RecordingReporter>(reporter_),
                        absolute_path::AbsolutePath::with_path(dir_.path()),
                        with_journal ? journal_ : nullptr, faulty_);
  }

  // A file of `size` bytes, allocated and tracked by the journal.
  types::SharedPath add_file(const std::string& name, std::uint64_t size) {
    testing::allocate(dir_.path(), name, size);
    journal_->track(name, size);
    return relative_path::make_shared_path(name);
  }

  // Sends parcels of the given sizes, back to back from offset 0.
  static void send_run(const ParcelWriter& writer, const types::SharedPath& path,
                       const std::vector<std::uint64_t>& sizes, std::uint64_t offset = 0) {
    for (std::uint64_t size : sizes) {
      writer.get_handle().write_parcel(testing::make_parcel(path, offset, pattern(path->string(), offset, size)));
      offset += size;
    }
  }

  // Holds the shard's helper in the first file's fdatasync while the shard
  // completes `paths`' other files, then lets it go on: those wait for it
  // together.
  void complete_while_the_helper_flushes_the_first(const ParcelWriter& writer, testing::Gate& flushes,
                                                   const std::vector<types::SharedPath>& paths) {
    const auto flushing = [&](const std::string& name) {
      const std::vector<Event> all = events_.all();
      return std::any_of(all.begin(), all.end(),
                         [&](const Event& e) { return e.kind == Event::Kind::SyncStart && e.file == name; });
    };
    send_run(writer, paths.front(), {10});
    ASSERT_TRUE(events_.wait_for([&] { return flushing(paths.front()->string()); }));
    for (std::size_t i = 1; i < paths.size(); ++i) send_run(writer, paths[i], {10});
    ASSERT_TRUE(events_.wait_for([&] { return events_.of(paths.back()->string()).size() == 2; }));  // written, tracked
    flushes.open();
  }

  // Whether an event of `kind` of the file `name` ("" for a sync of the
  // whole file system) was logged.
  bool logged(Event::Kind kind, const std::string& name) const {
    const std::vector<Event> all = events_.all();
    return std::any_of(all.begin(), all.end(), [&](const Event& e) { return e.kind == kind && e.file == name; });
  }

  // Waits until the writer has reported its fatal error.
  Error fatal_error() {
    EXPECT_TRUE(reporter_->wait_for([&] { return reporter_->fatal.has_value(); })) << "no fatal error";
    return reporter_->fatal_error().value_or(Error(tessaron_error::TessaronError::UnknownError()));
  }

  bool wait_for_log(const std::string& message) {
    for (int i = 0; i < 20000; ++i) {
      for (const std::string& m : logs_.messages(Level::Debug, kManagerTarget)) {
        if (m == message) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::string contents(const std::string& name) { return tessaron_testing::read_file(dir_ / name); }

  tessaron_logging::testing::LogCapture& logs_ = tessaron_logging::testing::LogCapture::instance();
  tessaron_testing::TempDir dir_;
  testing::EventLog events_;
  testing::RecordingFileSystem recording_;
  tessaron_testing::FaultInjectingFileSystem faulty_;
  std::shared_ptr<testing::MemoryJournal> journal_ = std::make_shared<testing::MemoryJournal>(&events_);
  std::shared_ptr<testing::ReporterState> reporter_ = std::make_shared<testing::ReporterState>();
};

TEST_F(ParcelWriterTest, FlushesOnceMoreThanTheThresholdIsUnsyncedNeverAtIt) {
  // Flushes run on the shard's helper, beside the next writes: what a file
  // shows is how often it was flushed and committed (each threshold flush
  // commits, and so does the close at stop), not their order with the writes.
  struct Case {
    std::vector<std::uint64_t> parcels;
    std::size_t syncs;
    std::size_t commits;
  };
  const std::vector<Case> cases = {
      {{64}, 1, 1},          // at the threshold: only the close flushes
      {{32, 32}, 1, 1},
      {{65}, 1, 2},          // past it: flushed and committed, then closed clean
      {{64, 1}, 1, 2},
      {{40, 40, 40}, 2, 2},  // flushed at 80, the last 40 at the close
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Config config = shards(1);
    config.autoflush_threshold_bytes = 64;
    const std::string name = "file" + std::to_string(i);
    const auto path = add_file(name, 1000);
    ParcelWriter writer = start(config);
    send_run(writer, path, cases[i].parcels);
    writer.stop();
    writer.join();
    const std::vector<std::string> seen = events_.of(name);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "sync"), static_cast<std::ptrdiff_t>(cases[i].syncs));
    EXPECT_EQ(journal_->commits(name), cases[i].commits);
    std::uint64_t total = 0;
    for (std::uint64_t size : cases[i].parcels) total += size;
    EXPECT_EQ(journal_->committed(name), total);
    EXPECT_EQ(seen.back(), "commit " + std::to_string(total));
  }
}

TEST_F(ParcelWriterTest, ACompletedFileIsFlushedClosedAndCommittedWithoutWaitingForTheStop) {
  const auto path = add_file("dir/done.bin", 10);
  ParcelWriter writer = start(shards(2));
  send_run(writer, path, {6, 4});
  ASSERT_TRUE(reporter_->wait_for([&] { return reporter_->written.size() == 2; }));
  // The commit of a closed file is the shard helper's, and may follow the
  // parcel's report.
  ASSERT_TRUE(events_.wait_for([&] { return events_.of("done.bin").size() >= 7; }));
  EXPECT_THAT(events_.of("done.bin"),
              ElementsAre("write 0+6", "track 0+6", "write 6+4", "track 6+4", "sync", "close", "commit 10"));
  writer.stop();
  writer.join();
  EXPECT_EQ(events_.of("done.bin").size(), 7u);  // nothing more at stop
  EXPECT_EQ(contents("dir/done.bin"), pattern("dir/done.bin", 0, 10));

  const types::ParcelWriteSummary& last = reporter_->written.back();
  EXPECT_EQ(last.relative_path, path);
  EXPECT_EQ(last.uncompressed_size, 4u);
  EXPECT_EQ(last.compressed_size, 2u);
  EXPECT_EQ(last.num_chunks, 1u);
}

TEST_F(ParcelWriterTest, WithoutAJournalAFileStaysOpenUntilStopAndNothingIsCommitted) {
  const auto path = add_file("a", 10);
  ParcelWriter writer = start(shards(1), /*with_journal=*/false);
  send_run(writer, path, {10});
  ASSERT_TRUE(reporter_->wait_for([&] { return reporter_->written.size() == 1; }));
  EXPECT_THAT(events_.of("a"), ElementsAre("write 0+10"));
  writer.stop();
  writer.join();
  EXPECT_THAT(events_.of("a"), ElementsAre("write 0+10", "sync", "close"));
  EXPECT_EQ(journal_->commits("a"), 0u);
}

TEST_F(ParcelWriterTest, AThirteenthFileFlushesClosesAndCommitsTheLeastRecentlyUsed) {
  std::vector<types::SharedPath> paths;
  for (int i = 0; i < 13; ++i) paths.push_back(add_file("f" + std::to_string(i), 100));
  ParcelWriter writer = start(shards(1));
  for (int i = 0; i < 12; ++i) send_run(writer, paths[i], {10});
  ASSERT_TRUE(reporter_->wait_for([&] { return reporter_->written.size() == 12; }));
  EXPECT_THAT(events_.of("f0"), ElementsAre("write 0+10", "track 0+10"));
  send_run(writer, paths[12], {10});
  ASSERT_TRUE(reporter_->wait_for([&] { return reporter_->written.size() == 13; }));
  // The shard's helper flushes, closes and commits the evicted file.
  ASSERT_TRUE(events_.wait_for([&] { return events_.of("f0").size() == 5; }));
  EXPECT_THAT(events_.of("f0"), ElementsAre("write 0+10", "track 0+10", "sync", "close", "commit 10"));
  EXPECT_THAT(events_.of("f1"), ElementsAre("write 0+10", "track 0+10"));

  // Written again after its eviction, f0 is opened again.
  send_run(writer, paths[0], {5}, 10);
  writer.stop();
  writer.join();
  // At the stop the shard closes its twelve open files at once: one sync of
  // the file system may cover them instead of an fdatasync each.
  std::vector<std::string> seen = events_.of("f0");
  if (seen.size() > 7 && seen[7] == "sync") seen.erase(seen.begin() + 7);
  EXPECT_THAT(seen, ElementsAre("write 0+10", "track 0+10", "sync", "close", "commit 10", "write 10+5", "track 10+5",
                                "close", "commit 15"));
}

TEST_F(ParcelWriterTest, ClosedFilesWaitingForTheHelperShareOneSyncOfTheFileSystem) {
  auto flushes = std::make_shared<testing::Gate>();
  recording_.hold_flushes_at(flushes);
  std::vector<types::SharedPath> paths;
  for (int i = 0; i < 10; ++i) paths.push_back(add_file("f" + std::to_string(i), 10));
  ParcelWriter writer = start(shards(1));
  complete_while_the_helper_flushes_the_first(writer, *flushes, paths);
  writer.stop();
  writer.join();
  EXPECT_THAT(events_.of("f0"), ElementsAre("write 0+10", "track 0+10", "sync", "close", "commit 10"));
  for (int i = 1; i < 10; ++i) {
    const std::string name = "f" + std::to_string(i);
    SCOPED_TRACE(name);
    // No fdatasync of its own: the sync of the file system covers it (the
    // check after every test sees it begin after the write and end before
    // the commit).
    EXPECT_THAT(events_.of(name), ElementsAre("write 0+10", "track 0+10", "close", "commit 10"));
    EXPECT_EQ(journal_->committed(name), 10u);
  }
  const std::vector<Event> all = events_.all();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Event& e) { return e.kind == Event::Kind::FileSystemSync; }),
            1);
}

TEST_F(ParcelWriterTest, ClosedFilesShareASyncOfTheFileSystemOnlyWhereItStoresEveryFile) {
  // A sync of a FUSE file system succeeds without reaching a daemon that has
  // no handler for it, while an fdatasync always reaches the daemon: there,
  // and on any file system not known to store every file on such a sync,
  // each closed file gets its own fdatasync.
  struct Case {
    tessaron_fs::FileSystemType type;
    bool shared;
  };
  const std::vector<Case> cases = {
      {EXT4_SUPER_MAGIC, true}, {XFS_SUPER_MAGIC, true},       {TMPFS_MAGIC, true},   {FUSE_SUPER_MAGIC, false},
      {NFS_SUPER_MAGIC, false}, {OVERLAYFS_SUPER_MAGIC, false}, {0x1234abcd, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(tessaron_fs::file_system_type_name(c.type));
    faulty_.present_file_system_type(c.type);
    auto flushes = std::make_shared<testing::Gate>();
    recording_.hold_flushes_at(flushes);
    std::vector<types::SharedPath> paths;
    for (int k = 0; k < 5; ++k) paths.push_back(add_file(fmt::format("t{}-f{}", i, k), 10));
    const std::size_t before = events_.all().size();
    logs_.clear();
    {
      ParcelWriter writer = start(shards(1));
      complete_while_the_helper_flushes_the_first(writer, *flushes, paths);
      writer.stop();
      writer.join();
    }
    ASSERT_FALSE(reporter_->fatal_error().has_value()) << reporter_->fatal_error()->debug();
    const std::vector<Event> all = events_.all();
    EXPECT_EQ(std::count_if(all.begin() + static_cast<std::ptrdiff_t>(before), all.end(),
                            [](const Event& e) { return e.kind == Event::Kind::FileSystemSyncStart; }),
              c.shared ? 1 : 0);
    for (std::size_t k = 1; k < paths.size(); ++k) {
      const std::string name = paths[k]->string();
      SCOPED_TRACE(name);
      if (c.shared) {
        EXPECT_THAT(events_.of(name), ElementsAre("write 0+10", "track 0+10", "close", "commit 10"));
      } else {
        EXPECT_THAT(events_.of(name), ElementsAre("write 0+10", "track 0+10", "sync", "close", "commit 10"));
      }
    }
    // Said once, with the type in hexadecimal.
    EXPECT_THAT(logs_.messages(Level::Info, "tessaron_parcel::writer::file_system_sync"),
                ElementsAre(AllOf(HasSubstr(c.shared ? "share one sync of the whole file system"
                                                     : "closed files are flushed one by one"),
                                  HasSubstr(fmt::format("type {:#x} ({})", c.type,
                                                        tessaron_fs::file_system_type_name(c.type))))));
  }
}

TEST_F(ParcelWriterTest, AFlushCommitsOnlyTheLengthWrittenBeforeItsFdatasyncBegan) {
  // The helper holds a file's fdatasync while one more parcel of the file is
  // written and tracked; that parcel's bytes may not be covered by the
  // fdatasync, so the commit after it names only the length taken before.
  struct Case {
    std::string what;
    std::uint64_t cache_size;
    std::uint64_t first;  // bytes of the file written before its flush
    bool evict;           // the flush is the file's retirement when another file evicts it
  };
  const std::vector<Case> cases = {
      {"a flush past the threshold of a file kept open", 12, 65, false},
      {"the retirement of an evicted file written again", 1, 10, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    Config config = shards(1);
    config.shard_file_cache_size = c.cache_size;
    config.autoflush_threshold_bytes = 64;
    const std::string name = fmt::format("held{}", i);
    const auto path = add_file(name, 1000);
    const auto other = add_file(fmt::format("other{}", i), 1000);
    auto flushes = std::make_shared<testing::Gate>();
    recording_.hold_flushes_at(flushes);
    {
      ParcelWriter writer = start(config);
      send_run(writer, path, {c.first});
      if (c.evict) send_run(writer, other, {10});
      ASSERT_TRUE(events_.wait_for([&] { return logged(Event::Kind::SyncStart, name); }));
      send_run(writer, path, {10}, c.first);
      const std::string late = fmt::format("track {}+10", c.first);
      ASSERT_TRUE(events_.wait_for([&] {
        const std::vector<std::string> seen = events_.of(name);
        return !seen.empty() && seen.back() == late;
      }));
      flushes->open();
      writer.stop();
      writer.join();
    }
    EXPECT_THAT(events_.of(name),
                ElementsAre(fmt::format("write 0+{}", c.first), fmt::format("track 0+{}", c.first),
                            fmt::format("write {}+10", c.first), fmt::format("track {}+10", c.first), "sync",
                            fmt::format("commit {}", c.first), "sync", "close", fmt::format("commit {}", c.first + 10)));
  }
}

TEST_F(ParcelWriterTest, ASyncOfTheFileSystemCommitsOnlyTheLengthsWrittenBeforeItBegan) {
  // Closed files waiting together take their positions before the sync of
  // the file system that covers them begins: an evicted file is opened and
  // written again while that sync runs, and its commit after the sync names
  // only the length written before it.
  auto flushes = std::make_shared<testing::Gate>();
  auto file_system_syncs = std::make_shared<testing::Gate>();
  recording_.hold_flushes_at(flushes);
  recording_.hold_file_system_syncs_at(file_system_syncs);
  Config config = shards(1);
  config.shard_file_cache_size = 1;
  const auto x = add_file("x", 10), a = add_file("a", 100), b = add_file("b", 100), c = add_file("c", 100);
  ParcelWriter writer = start(config);
  // x completes and its fdatasync holds the helper while a and b are evicted:
  // their retirements wait together.
  send_run(writer, x, {10});
  ASSERT_TRUE(events_.wait_for([&] { return logged(Event::Kind::SyncStart, "x"); }));
  send_run(writer, a, {10});
  send_run(writer, b, {10});
  send_run(writer, c, {10});
  ASSERT_TRUE(events_.wait_for([&] { return events_.of("c").size() == 2; }));  // b's retirement is handed over
  flushes->open();
  // Their sync of the file system holds the helper while a is written again.
  ASSERT_TRUE(events_.wait_for([&] { return logged(Event::Kind::FileSystemSyncStart, ""); }));
  send_run(writer, a, {10}, 10);
  ASSERT_TRUE(events_.wait_for([&] { return events_.of("a").size() == 4; }));  // written and tracked
  file_system_syncs->open();
  writer.stop();
  writer.join();
  EXPECT_THAT(events_.of("a"), ElementsAre("write 0+10", "track 0+10", "write 10+10", "track 10+10", "commit 10",
                                           "sync", "close", "commit 20"));
  EXPECT_THAT(events_.of("b"), ElementsAre("write 0+10", "track 0+10", "close", "commit 10"));
}

TEST_F(ParcelWriterTest, StoppingFlushesClosesAndCommitsEachOpenFileOnce) {
  std::vector<types::SharedPath> paths;
  for (int i = 0; i < 5; ++i) paths.push_back(add_file("open" + std::to_string(i), 100));
  ParcelWriter writer = start(shards(2));
  for (const auto& path : paths) send_run(writer, path, {30, 20});
  ASSERT_TRUE(reporter_->wait_for([&] { return reporter_->written.size() == 10; }));
  writer.stop();
  writer.join();
  for (const auto& path : paths) {
    SCOPED_TRACE(path->string());
    EXPECT_EQ(journal_->commits(*path), 1u);
    EXPECT_EQ(journal_->committed(*path), 50u);
    // The files a shard closes at once share one sync of the file system
    // (the check after every test sees it cover them) or each has its own.
    std::vector<std::string> seen = events_.of(path->string());
    EXPECT_LE(std::erase(seen, "sync"), 1u);
    EXPECT_THAT(seen, ElementsAre("write 0+30", "track 0+30", "write 30+20", "track 30+20", "close", "commit 50"));
    EXPECT_EQ(contents(path->string()), pattern(path->string(), 0, 50) + std::string(50, '\0'));
  }
  EXPECT_THAT(logs_.messages(Level::Debug, "tessaron_parcel::writer"),
              ElementsAre("[parcel-writer] sending stop request to shard manager thread.",
                          "[parcel-writer] waiting for shard manager to stop.",
                          "[parcel-writer] shard manager has stopped successfully."));
  EXPECT_THAT(logs_.messages(Level::Debug, kManagerTarget),
              ElementsAre("Spawning 2 parcel-writer shards.", "[parcel-writer] shard manager is stopping 2 shards.",
                          "[parcel-writer] stopping shard 0", "[parcel-writer] stopping shard 1",
                          "[parcel-writer] waiting for shard 0 to stop", "[parcel-writer] waiting for shard 1 to stop",
                          "[parcel-writer] has stopped."));
}

TEST_F(ParcelWriterTest, ALargeFileIsWrittenInRegionsBySeveralShardsAndCommittedWhole) {
  Config config = shards(4);
  config.shard_region_bytes = 20;
  config.autoflush_threshold_bytes = 30;
  const auto path = add_file("large", 200);
  ParcelWriter writer = start(config);
  send_run(writer, path, std::vector<std::uint64_t>(20, 10));
  writer.stop();
  writer.join();
  ASSERT_FALSE(reporter_->fatal_error().has_value()) << reporter_->fatal_error()->debug();
  std::set<std::thread::id> writers;
  for (const Event& e : events_.all()) {
    if (e.kind == Event::Kind::Write) writers.insert(e.thread);
  }
  EXPECT_EQ(writers.size(), 4u);
  EXPECT_EQ(contents("large"), pattern("large", 0, 200));
  EXPECT_EQ(journal_->committed("large"), 200u);
  // Closed only flushed (it may close and open again when every shard let
  // go of it between parcels).
  const std::vector<std::string> seen = events_.of("large");
  bool flushed = false;
  for (const std::string& e : seen) {
    if (e == "sync") flushed = true;
    if (e.starts_with("write")) flushed = false;
    if (e == "close") {
      EXPECT_TRUE(flushed) << "closed without a flush after its last write";
    }
  }
}

TEST_F(ParcelWriterTest, EveryParcelOfAFileIsWrittenByOneShard) {
  std::vector<types::SharedPath> paths;
  for (int i = 0; i < 40; ++i) paths.push_back(add_file("d" + std::to_string(i % 3) + "/f" + std::to_string(i), 30));
  ParcelWriter writer = start(shards(8));
  for (int part = 0; part < 3; ++part) {
    for (const auto& path : paths) send_run(writer, path, {10}, 10 * part);
  }
  writer.stop();
  writer.join();
  std::map<std::string, std::set<std::thread::id>> writers_of;
  std::set<std::thread::id> all;
  for (const Event& e : events_.all()) {
    if (e.kind != Event::Kind::Write) continue;
    writers_of[e.file].insert(e.thread);
    all.insert(e.thread);
  }
  ASSERT_EQ(writers_of.size(), 40u);
  for (const auto& [file, threads] : writers_of) EXPECT_EQ(threads.size(), 1u) << file;
  EXPECT_GT(all.size(), 1u);
  for (const auto& path : paths) EXPECT_EQ(journal_->committed(*path), 30u) << *path;
}

TEST_F(ParcelWriterTest, ParcelsWaitingInShardQueuesAtStopAreWrittenButNotReported) {
  auto gate = std::make_shared<testing::Gate>();
  recording_.hold_writes_at(gate);
  const auto a = add_file("a", 60), b = add_file("b", 60);
  ParcelWriter writer = start(shards(2));
  send_run(writer, a, {20, 20, 20});
  send_run(writer, b, {20, 20, 20});
  writer.stop();
  ASSERT_TRUE(wait_for_log("[parcel-writer] shard manager is stopping 2 shards."));
  gate->open();
  writer.join();
  EXPECT_EQ(contents("a"), pattern("a", 0, 60));
  EXPECT_EQ(contents("b"), pattern("b", 0, 60));
  EXPECT_EQ(journal_->committed("a"), 60u);
  EXPECT_EQ(reporter_->written_count(), 0u);
  EXPECT_FALSE(reporter_->fatal_error().has_value());
}

TEST_F(ParcelWriterTest, ReportsTheHighWatermarkOnceAndTheLowOneWhenTheBacklogDrains) {
  auto gate = std::make_shared<testing::Gate>();
  recording_.hold_writes_at(gate);
  Config config = shards(1);
  config.enqueued_write_bytes_high_watermark = 30;
  config.enqueued_write_bytes_low_watermark = 20;
  const auto path = add_file("a", 100);
  ParcelWriter writer = start(config);
  send_run(writer, path, {10, 10, 10, 10});
  ASSERT_TRUE(reporter_->wait_for([&] { return !reporter_->watermarks.empty(); }));
  gate->open();
  ASSERT_TRUE(reporter_->wait_for([&] { return reporter_->written.size() == 4; }));
  writer.stop();
  writer.join();
  // Backlog 10, 20, 30 (high), 40; then 30, 20, 10 (low, before the third
  // written report), 0.
  EXPECT_THAT(reporter_->watermarks, ElementsAre("high@0", "low@2"));
  EXPECT_THAT(logs_.messages(Level::Debug, kManagerTarget),
              ::testing::IsSupersetOf({"[backpressure] high watermark hit, pausing downloader.",
                                       "[backpressure] low watermark hit, resuming downloader."}));
}

TEST_F(ParcelWriterTest, AQueuedParcelIsWrittenWhenTheOwnerDropsTheWriterWithoutStopping) {
  const auto path = add_file("a", 10);
  {
    ParcelWriter writer = start(shards(2));
    send_run(writer, path, {10});
  }
  EXPECT_EQ(contents("a"), pattern("a", 0, 10));
  EXPECT_EQ(journal_->committed("a"), 10u);
}

// Failures: each ends the writer, reaches the failure reporter once, and
// leaves `join` succeeding; the handle and `stop` then fail.
class ParcelWriterFailureTest : public ParcelWriterTest {
 protected:
  // Runs the writer over `send` and gives the error it ended with.
  template <class Send>
  Error run_to_failure(Config config, Send&& send) {
    ParcelWriter writer = start(config);
    send(writer);
    const Error error = fatal_error();
    if (!reporter_->fatal_error()) writer.stop();  // no failure came (the test fails): end the writer all the same
    writer.join();  // the manager has ended: no stop needed, and join succeeds
    EXPECT_EQ(failure_of([&] { writer.get_handle().write_parcel(testing::make_parcel(relative_path::make_shared_path("x"), 0, "x")); }).display(),
              "sending on a closed channel");
    EXPECT_EQ(failure_of([&] { writer.stop(); }).display(), "sending on a closed channel");
    return error;
  }

  bool logged_shard_crash() const {
    for (const std::string& m : logs_.messages(Level::Error, kManagerTarget)) {
      if (m.starts_with("Shard crashed with error: ")) return true;
    }
    return false;
  }
};

TEST_F(ParcelWriterFailureTest, AParcelForAMissingFileEndsTheWriterWithThePathAnnotatedFailure) {
  const auto ok = add_file("ok", 10);
  const auto missing = relative_path::make_shared_path("sub/missing.bin");
  journal_->track("sub/missing.bin", 10);
  const Error e = run_to_failure(shards(1), [&](const ParcelWriter& w) {
    send_run(w, ok, {4});
    send_run(w, missing, {10});
  });
  EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:152] " + (dir_ / "sub/missing.bin").string() +
                             ": No such file or directory (os error 2)");
  EXPECT_TRUE(logged_shard_crash());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sub"));
  // What was written before the failure is still flushed and committed.
  EXPECT_EQ(journal_->committed("ok"), 4u);
}

TEST_F(ParcelWriterFailureTest, AParcelReachingPastItsFileEndsTheWriterAndNothingIsWritten) {
  const auto path = add_file("short.bin", 10);
  const Error e = run_to_failure(shards(2), [&](const ParcelWriter& w) { send_run(w, path, {6, 6}); });
  EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:188] " + (dir_ / "short.bin").string() +
                             ": parcel of 6 bytes at offset 6 reaches past the end of the file (10 bytes); the "
                             "writer never extends a file");
  EXPECT_EQ(contents("short.bin"), pattern("short.bin", 0, 6) + std::string(4, '\0'));
  EXPECT_EQ(journal_->committed("short.bin"), 6u);
}

TEST_F(ParcelWriterFailureTest, AnUntrackedFileEndsTheWriterWithTheJournalsRefusal) {
  testing::allocate(dir_.path(), "untracked", 10);
  const Error e = run_to_failure(shards(1), [&](const ParcelWriter& w) {
    send_run(w, relative_path::make_shared_path("untracked"), {10});
  });
  EXPECT_EQ(tessaron_error::code(e), 2060);
}

TEST_F(ParcelWriterFailureTest, BytesAlreadyRecordedAreRefusedAndNothingIsCommittedForThem) {
  const auto path = add_file("a", 100);
  const Error e = run_to_failure(shards(1), [&](const ParcelWriter& w) {
    send_run(w, path, {40});
    send_run(w, path, {30}, 20);  // overlaps 20..40
  });
  const auto* refusal = e.as<tessaron_journal::chunk_tracker::ChunkTrackerError>();
  ASSERT_NE(refusal, nullptr) << e.debug();
  EXPECT_EQ(e.display(), "Range (start=20, stop=50) overlaps existing range.");
  EXPECT_EQ(journal_->committed("a"), 40u);
}

TEST_F(ParcelWriterFailureTest, AFullDiskEndsTheWriterAsDiskFullAndCommitsOnlyFlushedBytes) {
  Config config = shards(1);
  config.autoflush_threshold_bytes = 64;
  const auto path = add_file("big", 1000);
  faulty_.fail_writes_after(170, ENOSPC);  // the fourth parcel of 50 bytes fills the disk
  const Error e = run_to_failure(config, [&](const ParcelWriter& w) { send_run(w, path, {50, 50, 50, 50, 50}); });
  EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:188] " + (dir_ / "big").string() +
                             ": No space left on device (os error 28)");
  EXPECT_EQ(tessaron_error::code(tessaron_error::maybe_convert_error(e)), 2080);
  // The flush past 64 bytes runs on the shard's helper beside the next
  // writes; the part of the fourth parcel that fit is flushed, not committed.
  std::vector<std::string> writes;
  for (const std::string& e : events_.of("big")) {
    if (e.starts_with("write") || e.starts_with("track")) writes.push_back(e);
  }
  EXPECT_THAT(writes, ElementsAre("write 0+50", "track 0+50", "write 50+50", "track 50+50", "write 100+50",
                                  "track 100+50", "write 150+20"));
  const std::vector<std::string> seen = events_.of("big");
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "sync"), 2);
  EXPECT_EQ(seen.back(), "commit 150");
  EXPECT_EQ(journal_->committed("big"), 150u);
}

TEST_F(ParcelWriterFailureTest, AFileWhoseFlushFailedIsNeverCommittedAgain) {
  Config config = shards(1);
  config.autoflush_threshold_bytes = 64;
  const auto a = add_file("a", 1000), b = add_file("b", 1000);
  faulty_.fail_nth(FsOp::SyncData, 1, EIO);
  const Error e = run_to_failure(config, [&](const ParcelWriter& w) {
    send_run(w, b, {10});
    send_run(w, a, {100});
  });
  EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:214] " + (dir_ / "a").string() +
                             ": Input/output error (os error 5)");
  EXPECT_EQ(journal_->commits("a"), 0u);
  EXPECT_EQ(journal_->committed("b"), 10u);
}

TEST_F(ParcelWriterFailureTest, ClosedFilesWaitingTogetherAreFlushedOneByOneWhenTheFileSystemFails) {
  // A disk that fails a file's write-back fails the file system's sync too:
  // the sync cannot say whose bytes were lost, so each file is flushed on
  // its own, and the failing one is named and never committed.
  auto flushes = std::make_shared<testing::Gate>();
  recording_.hold_flushes_at(flushes);
  std::vector<types::SharedPath> paths;
  for (int i = 0; i < 10; ++i) paths.push_back(add_file("f" + std::to_string(i), 10));
  faulty_.fail_nth(FsOp::SyncData, 4, EIO);  // f0 is the first fdatasync, f1-f3 follow
  const Error e = run_to_failure(shards(1), [&](const ParcelWriter& w) {
    complete_while_the_helper_flushes_the_first(w, *flushes, paths);
  });
  EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:214] " + (dir_ / "f3").string() +
                             ": Input/output error (os error 5)");
  EXPECT_EQ(journal_->commits("f3"), 0u);
  for (const char* name : {"f0", "f1", "f2", "f4", "f9"}) EXPECT_EQ(journal_->committed(name), 10u) << name;
  for (int i = 1; i < 10; ++i) EXPECT_THAT(events_.of("f" + std::to_string(i)), ::testing::Contains("close"));
}

TEST_F(ParcelWriterFailureTest, AFlushThatFailsWhileStoppingStillReachesTheOwner) {
  const auto path = add_file("a", 100);
  faulty_.fail_nth(FsOp::SyncData, 1, EIO);
  ParcelWriter writer = start(shards(2));
  send_run(writer, path, {10});
  writer.stop();
  writer.join();
  const auto fatal = reporter_->fatal_error();
  ASSERT_TRUE(fatal.has_value()) << "a lost flush passed as success";
  EXPECT_EQ(fatal->display(), "[tessaron_parcel::writer::file_cache:214] " + (dir_ / "a").string() +
                                  ": Input/output error (os error 5)");
  EXPECT_TRUE(logged_shard_crash());
  EXPECT_EQ(journal_->commits("a"), 0u);
}

TEST_F(ParcelWriterFailureTest, AFailedCommitIsOnlyLogged) {
  const auto path = add_file("a", 10);
  journal_->fail_commits(true);
  ParcelWriter writer = start(shards(1));
  send_run(writer, path, {10});
  ASSERT_TRUE(reporter_->wait_for([&] { return reporter_->written.size() == 1; }));
  writer.stop();
  writer.join();
  EXPECT_FALSE(reporter_->fatal_error().has_value());
  EXPECT_THAT(logs_.messages(Level::Warn, "tessaron_parcel::writer::flush_helper"),
              ElementsAre("[shard=0] Failed to commit file progress during file sync callback. error=Busy"));
}

TEST_F(ParcelWriterFailureTest, AShardCrashEndsTheWriterWithAThreadPanicNamingTheShard) {
  tessaron_error::testing::CrashRecorder crashes;
  const auto path = add_file("a", 10);
  journal_->crash_on_track("tracker exploded");
  const Error e = run_to_failure(shards(1), [&](const ParcelWriter& w) { send_run(w, path, {10}); });
  EXPECT_EQ(e.display(), "Thread panic. name=parcel-writer-shard-0 inner=tracker exploded");
  EXPECT_THAT(crashes.messages(), ElementsAre("tracker exploded"));
}

TEST_F(ParcelWriterFailureTest, AFailedReportEndsTheWriterAfterStoppingTheShards) {
  const auto path = add_file("a", 100);
  reporter_->on_report = [](const std::string& what) {
    if (what == "written") throw Error(tessaron_error::ForeignFailure("SendError", "sending on a closed channel", ""));
  };
  // Both parcels reach the shard before the first report can fail.
  auto gate = std::make_shared<testing::Gate>();
  recording_.hold_writes_at(gate);
  const Error e = run_to_failure(shards(2), [&](const ParcelWriter& w) {
    send_run(w, path, {10, 10});
    gate->open();
  });
  EXPECT_EQ(e.display(), "sending on a closed channel");
  EXPECT_FALSE(logged_shard_crash());
  EXPECT_EQ(journal_->committed("a"), 20u);  // the parcel already queued was still written
}

}  // namespace
}  // namespace tessaron_parcel::writer
