// The writer against the real patch journal: the positions it leaves in
// "journal.sqlite", read back with the sqlite3 CLI, after a clean stop and
// after the writer's process is killed at random points.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_parcel/writer/parcel_writer.hpp"
#include "tessaron_testing/forwarding_file_system.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "writer/writer_test_support.hpp"

namespace tessaron_parcel::writer {
namespace {

using testing::pattern;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t kParcel = 64 * KiB;

Config small_config() {
  Config config;
  config.min_shards = config.max_shards = 2;
  config.shard_file_cache_size = 2;  // files get evicted and reopened
  config.autoflush_threshold_bytes = 3 * kParcel;
  return config;
}

// Checks that the first `position` bytes of the file are the source's.
void expect_prefix_is_source(const std::filesystem::path& downloading, const std::string& name,
                             std::uint64_t position) {
  const std::string bytes = testing::read_prefix(downloading / name, position);
  ASSERT_EQ(bytes.size(), position) << name << " is shorter than its stored position";
  EXPECT_TRUE(bytes == pattern(name, 0, position))
      << name << ": the stored position " << position << " is not backed by the source bytes";
}

TEST(ParcelWriterJournalTest, StoredPositionsAreTheContiguousWrittenPrefixes) {
  tessaron_testing::TempDir install;
  const auto downloading = install.path() / "downloading";
  // name -> (size, parcel numbers sent)
  const std::map<std::string, std::pair<std::uint64_t, std::vector<int>>> plan = {
      {"a.bin", {4 * kParcel, {0, 1, 2, 3}}},           // complete
      {"b.bin", {4 * kParcel, {0, 2, 3}}},              // a gap after the first parcel
      {"c.bin", {3 * kParcel, {1, 2}}},                 // nothing from offset 0
      {"d/e.bin", {8 * kParcel, {0, 1, 2, 3, 4, 5}}},  // flushed past the threshold, open at stop
      {"f.bin", {kParcel + 7, {0}}},                    // the first parcel of an odd-sized file
  };
  std::map<std::string, std::uint64_t> sizes;
  for (const auto& [name, entry] : plan) {
    sizes[name] = entry.first;
    testing::allocate(downloading, name, entry.first);
  }
  auto journal = testing::open_journal(install.path(), sizes);
  auto reporter = std::make_shared<testing::ReporterState>();
  ParcelWriter writer(small_config(), std::make_unique<testing::RecordingReporter>(reporter),
                      absolute_path::AbsolutePath::with_path(downloading), journal);
  for (const auto& [name, entry] : plan) {
    const auto path = relative_path::make_shared_path(name);
    for (int n : entry.second) {
      const std::uint64_t offset = n * kParcel;
      const std::uint64_t size = std::min(kParcel, entry.first - offset);
      writer.get_handle().write_parcel(testing::make_parcel(path, offset, pattern(name, offset, size)));
    }
  }
  writer.stop();
  writer.join();
  ASSERT_FALSE(reporter->fatal_error().has_value()) << reporter->fatal_error()->debug();

  // Read while the journal is still open, as the engine keeps it.
  const std::map<std::string, std::uint64_t> expected = {
      {"a.bin", 4 * kParcel}, {"b.bin", kParcel}, {"c.bin", 0}, {"d/e.bin", 6 * kParcel}, {"f.bin", kParcel}};
  EXPECT_EQ(testing::stored_positions(install.path()), expected);
  for (const auto& [name, position] : expected) expect_prefix_is_source(downloading, name, position);
}

// The system's file system, but each fdatasync and each sync of the whole
// file system first writes "s" on `progress` and waits a little, so that a
// kill can land while a flush (and the commits of its group) is in flight.
class FlushSignallingFileSystem final : public tessaron_testing::ForwardingFileSystem {
  class SignallingFile final : public tessaron_testing::ForwardingFile {
   public:
    SignallingFile(std::unique_ptr<tessaron_fs::File> inner, int progress)
        : ForwardingFile(std::move(inner)), progress_(progress) {}
    void sync_data() override {
      (void)!::write(progress_, "s", 1);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      inner().sync_data();
    }

   private:
    int progress_;
  };

 public:
  explicit FlushSignallingFileSystem(int progress) : progress_(progress) {}
  std::unique_ptr<tessaron_fs::FileSystemHandle> open_file_system(const std::filesystem::path& dir) const override {
    class Handle final : public tessaron_testing::ForwardingFileSystemHandle {
     public:
      Handle(std::unique_ptr<tessaron_fs::FileSystemHandle> inner, int progress)
          : ForwardingFileSystemHandle(std::move(inner)), progress_(progress) {}
      int sync() noexcept override {
        (void)!::write(progress_, "s", 1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return inner().sync();
      }

     private:
      int progress_;
    };
    return std::make_unique<Handle>(base().open_file_system(dir), progress_);
  }
  std::unique_ptr<tessaron_fs::File> open(const std::filesystem::path& path,
                                          tessaron_fs::OpenMode mode) const override {
    return std::make_unique<SignallingFile>(base().open(path, mode), progress_);
  }
  // The writer opens its files through this one.
  std::unique_ptr<tessaron_fs::File> open_owned(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                                tessaron_fs::OpenMode mode) const override {
    return std::make_unique<SignallingFile>(base().open_owned(dir, relative, mode), progress_);
  }

 private:
  int progress_;
};

// The child's side of a kill round: resumes from the journal, sends every
// parcel from each file's stored position on, and reports each written
// parcel with one byte on `progress` ("w"; with `signal_flushes`, each
// fdatasync too, "s"). Never returns.
[[noreturn]] void run_writer_child(const std::filesystem::path& install,
                                   const std::map<std::string, std::uint64_t>& sizes, int progress,
                                   const Config& config = small_config(), bool signal_flushes = false) {
  int status = 0;
  try {
    const auto downloading = install / "downloading";
    auto journal = testing::open_journal(install, sizes);
    const auto resume_from = testing::stored_positions(install);
    auto reporter = std::make_shared<testing::ReporterState>();
    reporter->on_report = [progress](const std::string& what) {
      if (what == "written") (void)!::write(progress, "w", 1);
    };
    const FlushSignallingFileSystem signalling(progress);
    ParcelWriter writer(config, std::make_unique<testing::RecordingReporter>(reporter),
                        absolute_path::AbsolutePath::with_path(downloading), journal,
                        signal_flushes ? static_cast<const tessaron_fs::FileSystem&>(signalling)
                                       : tessaron_fs::system_file_system());
    for (const auto& [name, size] : sizes) {
      const auto path = relative_path::make_shared_path(name);
      const auto stored = resume_from.find(name);
      for (std::uint64_t offset = stored == resume_from.end() ? 0 : stored->second; offset < size;
           offset += kParcel) {
        const std::uint64_t length = std::min(kParcel, size - offset);
        writer.get_handle().write_parcel(testing::make_parcel(path, offset, pattern(name, offset, length)));
      }
    }
    writer.stop();
    writer.join();
    if (reporter->fatal_error()) status = 3;
  } catch (...) {
    status = 4;
  }
  ::_exit(status);
}

TEST(ParcelWriterKillTest, EveryStoredPositionIsBackedByTheSourceBytesAfterSigkill) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);

  tessaron_testing::TempDir install;
  const auto downloading = install.path() / "downloading";
  const std::map<std::string, std::uint64_t> sizes = {
      {"a.bin", 32 * kParcel + 1000}, {"b.bin", 24 * kParcel}, {"c/d.bin", 18 * kParcel + 5}, {"e.bin", 40 * kParcel}};
  for (const auto& [name, size] : sizes) testing::allocate(downloading, name, size);
  // The stored positions; none while the journal is missing or was killed
  // before its tables were made (the kill may come that early).
  auto stored_so_far = [&]() -> std::map<std::string, std::uint64_t> {
    if (!std::filesystem::exists(install / "journal.sqlite")) return {};
    const std::string tables = tessaron_testing::output_of(
        {"sqlite3", (install / "journal.sqlite").string(),
         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'file_intents';"});
    if (tables.rfind("0", 0) == 0) return {};
    return testing::stored_positions(install.path());
  };
  // The parcels still to write after the last round.
  auto remaining_parcels = [&] {
    std::map<std::string, std::uint64_t> stored = stored_so_far();
    std::uint64_t parcels = 0;
    for (const auto& [name, size] : sizes) parcels += (size - stored[name] + kParcel - 1) / kParcel;
    return parcels;
  };

  constexpr int kKillRounds = 6;
  for (int round = 0; round <= kKillRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const bool kill_it = round < kKillRounds;
    // Read before the child starts: it holds the journal while it runs.
    const std::uint64_t remaining = remaining_parcels();
    testing::ChildProcess child([&](int out) { run_writer_child(install.path(), sizes, out); });
    if (kill_it) {
      // Let a random share of the remaining parcels be written, then kill
      // the child a random moment later, wherever it is.
      const std::uint64_t wait_for = std::uniform_int_distribution<std::uint64_t>(0, remaining * 2 / 3)(random);
      (void)child.read(wait_for);
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 300)(random)));
      child.kill();
    }
    const int status = child.wait();
    if (!kill_it) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }

    for (const auto& [name, position] : stored_so_far()) {
      expect_prefix_is_source(downloading, name, position);
    }
  }
  // The last round ran to the end: every file is complete and intact.
  EXPECT_EQ(testing::stored_positions(install.path()), sizes);
}

// Flushes, closes and commits run on the shards' helpers, a group at a time
// (closed files waiting together share one sync of the file system), and
// large files are written in regions by several shards: killed while a flush
// or a sync of the file system is in flight, every stored position is still
// backed by the bytes.
TEST(ParcelWriterKillTest, EveryStoredPositionIsBackedAfterSigkillDuringAFlush) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);

  tessaron_testing::TempDir install;
  const auto downloading = install.path() / "downloading";
  std::map<std::string, std::uint64_t> sizes = {{"a.bin", 32 * kParcel + 1000},
                                                {"b.bin", 24 * kParcel},
                                                {"c/d.bin", 18 * kParcel + 5},
                                                {"e.bin", 40 * kParcel},
                                                {"f.bin", kParcel / 2},
                                                {"g.bin", 3}};
  // Small files that close in bursts, while the helpers are slowed by the
  // signalling: they wait together and share syncs of the file system.
  for (int i = 0; i < 24; ++i) sizes["small/" + std::to_string(i) + ".bin"] = kParcel / 3 + static_cast<std::uint64_t>(i);
  for (const auto& [name, size] : sizes) testing::allocate(downloading, name, size);
  Config config = small_config();
  config.min_shards = config.max_shards = 3;
  config.shard_region_bytes = 4 * kParcel;  // every file past 4 parcels is shared by the shards

  constexpr int kKillRounds = 6;
  for (int round = 0; round <= kKillRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const bool kill_it = round < kKillRounds;
    testing::ChildProcess child(
        [&](int out) { run_writer_child(install.path(), sizes, out, config, /*signal_flushes=*/true); });
    if (kill_it) {
      // Kill right as the n-th flush begins (or when the child is done).
      const int flushes = std::uniform_int_distribution<int>(1, 12)(random);
      int seen = 0;
      while (seen < flushes) {
        const std::string got = child.read(1);
        if (got.empty()) break;
        seen += static_cast<int>(std::count(got.begin(), got.end(), 's'));
      }
      child.kill();
    }
    const int status = child.wait();
    if (!kill_it) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
    if (!std::filesystem::exists(install / "journal.sqlite")) continue;
    const std::string tables = tessaron_testing::output_of(
        {"sqlite3", (install / "journal.sqlite").string(),
         "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'file_intents';"});
    if (tables.rfind("0", 0) == 0) continue;
    for (const auto& [name, position] : testing::stored_positions(install.path())) {
      expect_prefix_is_source(downloading, name, position);
    }
  }
  EXPECT_EQ(testing::stored_positions(install.path()), sizes);
}

}  // namespace
}  // namespace tessaron_parcel::writer
