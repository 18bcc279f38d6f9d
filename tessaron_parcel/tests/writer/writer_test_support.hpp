// Stateful fakes and helpers for the parcel writer's tests.
//
//   EventLog            one ordered record of what the writer did to files
//                       and to the journal, from every thread;
//   RecordingFileSystem passes every call to another file system and logs
//                       writes, flushes, closes and syncs of the whole file
//                       system (optionally holding writes, flushes or syncs
//                       of the file system at a gate until the test opens it);
//   MemoryJournal       a FileJournal on the real range tracker, keeping the
//                       committed positions in memory;
//   RecordingReporter   the writer's progress reporter, its reports and its
//                       fatal error kept in a state the test holds.
//
// Thread rule: every fake is safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fs/file_system.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_journal/chunk_tracker/chunk_tracker.hpp"
#include "tessaron_journal/file_journal.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_parcel/traits.hpp"
#include "tessaron_parcel/types.hpp"

namespace tessaron_parcel::writer::testing {

constexpr std::chrono::seconds kWait{20};

struct Event {
  // SyncStart is logged as an fdatasync begins, Sync once it returned; `of`
  // shows only the second. FileSystemSyncStart and FileSystemSync, the same
  // for a sync of the whole file system, name no file.
  enum class Kind { Write, SyncStart, Sync, Close, Track, Commit, FileSystemSyncStart, FileSystemSync };
  Kind kind;
  std::string file;  // the file name (last component), for readable checks
  std::uint64_t offset = 0;  // Write, Track
  std::uint64_t length = 0;  // Write, Track; Commit: the committed position
  std::thread::id thread;
};

class EventLog {
 public:
  void add(Event event);
  std::vector<Event> all() const;
  // The events of one file, as short texts: "write 0+4", "sync", "close",
  // "track 0+4", "commit 4".
  std::vector<std::string> of(const std::string& file) const;
  // Waits until `done` (called without the log's lock) holds after an
  // event, at most `limit`; whether it held.
  bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable added_;
  std::vector<Event> events_;
};

// Holds writes until `open` (or forever: the test's bounded waits end it).
class Gate {
 public:
  void open();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RecordingFileSystem final : public tessaron_fs::FileSystem {
 public:
  RecordingFileSystem(EventLog& log, const tessaron_fs::FileSystem& base = tessaron_fs::system_file_system())
      : log_(log), base_(base) {}
  // Every write waits at `gate` first.
  void hold_writes_at(std::shared_ptr<Gate> gate) { gate_ = std::move(gate); }
  // Every fdatasync waits at `gate` once it is logged as begun.
  void hold_flushes_at(std::shared_ptr<Gate> gate) { sync_gate_ = std::move(gate); }
  // Every sync of the whole file system waits at `gate` once it is logged
  // as begun (through handles opened after this call).
  void hold_file_system_syncs_at(std::shared_ptr<Gate> gate) { file_system_sync_gate_ = std::move(gate); }

  std::unique_ptr<tessaron_fs::File> open(const std::filesystem::path& path,
                                          tessaron_fs::OpenMode mode) const override;
  std::optional<tessaron_fs::FileStatus> status(const std::filesystem::path& path) const override {
    return base_.status(path);
  }
  void rename(const std::filesystem::path& from, const std::filesystem::path& to) const override {
    base_.rename(from, to);
  }
  void unlink(const std::filesystem::path& path) const override { base_.unlink(path); }
  void create_directories(const std::filesystem::path& path) const override { base_.create_directories(path); }
  void sync_directory(const std::filesystem::path& dir) const override { base_.sync_directory(dir); }
  sysinfo::disk::Drive get_drive(const std::filesystem::path& path) const override { return base_.get_drive(path); }
  std::unique_ptr<tessaron_fs::File> open_owned(const std::filesystem::path& dir, const std::filesystem::path& relative,
                                                tessaron_fs::OpenMode mode) const override;
  void create_directories_owned(const std::filesystem::path& dir,
                                const std::filesystem::path& relative) const override {
    base_.create_directories_owned(dir, relative);
  }
  std::optional<tessaron_fs::FileStatus> status_no_follow(const std::filesystem::path& dir,
                                                          const std::filesystem::path& relative) const override {
    return base_.status_no_follow(dir, relative);
  }
  tessaron_fs::Unlinked unlink_no_follow(const std::filesystem::path& dir,
                                         const std::filesystem::path& relative) const override {
    return base_.unlink_no_follow(dir, relative);
  }
  std::unique_ptr<tessaron_fs::FileSystemHandle> open_file_system(const std::filesystem::path& dir) const override;

 private:
  class RecordingFile;
  class RecordingHandle;
  EventLog& log_;
  const tessaron_fs::FileSystem& base_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Gate> sync_gate_;
  std::shared_ptr<Gate> file_system_sync_gate_;
};

class MemoryJournal final : public tessaron_journal::FileJournal {
 public:
  explicit MemoryJournal(EventLog* log = nullptr) : log_(log) {}

  void track(const std::filesystem::path& relative_path, std::uint64_t file_size, std::uint64_t position = 0);
  // Throws this (not an Error: a crash) from the next track_file_write.
  void crash_on_track(std::string message);
  // The next commits fail with an Error.
  void fail_commits(bool fail);

  bool track_file_write(const std::filesystem::path& relative_path, std::uint64_t offset,
                        std::uint64_t length) override;
  void commit_file_progress(const std::filesystem::path& relative_path) override;
  std::uint64_t file_progress(const std::filesystem::path& relative_path) override;
  void commit_file_position(const std::filesystem::path& relative_path, std::uint64_t position) override;

  // The committed position, or none before the first commit.
  std::optional<std::uint64_t> committed(const std::filesystem::path& relative_path) const;
  std::size_t commits(const std::filesystem::path& relative_path) const;

 private:
  struct File {
    std::uint64_t size = 0;
    tessaron_journal::chunk_tracker::ChunkTracker tracker;
    std::optional<std::uint64_t> committed;
    std::size_t commits = 0;
  };
  // Requires: mu_ held.
  File& file_of(const std::filesystem::path& relative_path);
  void commit_locked(const std::filesystem::path& relative_path, File& file, std::uint64_t position);

  mutable std::mutex mu_;
  std::map<std::filesystem::path, File> files_;
  std::optional<std::string> crash_;
  bool fail_commits_ = false;
  EventLog* log_;
};

struct ReporterState {
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<types::ParcelWriteSummary> written;
  // "high" and "low", in order, between the written reports' count at the time:
  std::vector<std::string> watermarks;
  std::optional<tessaron_error::Error> fatal;
  // Called (under no lock) at each report; may throw to fail the report.
  std::function<void(const std::string& what)> on_report;

  // Waits until `predicate` (called under the lock) holds; false on timeout.
  bool wait_for(const std::function<bool()>& predicate, std::chrono::seconds limit = kWait);
  std::size_t written_count() const;
  std::optional<tessaron_error::Error> fatal_error() const;
};

class RecordingReporter final : public traits::ParcelWriterProgressReporter {
 public:
  explicit RecordingReporter(std::shared_ptr<ReporterState> state) : state_(std::move(state)) {}
  void handle_parcel_written_to_disk(types::ParcelWriteSummary summary) override;
  void handle_parcel_writer_buffer_high_watermark_hit() override;
  void handle_parcel_writer_buffer_low_watermark_hit() override;
  std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> get_failure_reporter() override;

 private:
  std::shared_ptr<ReporterState> state_;
};

// `size` bytes of a pattern that differs per file and per offset (never
// all zeros), so that misplaced or missing bytes show.
std::string pattern(const std::string& seed, std::uint64_t offset, std::uint64_t size);
// The first `size` bytes of the file (fewer when it is shorter), read in one
// call: whole-file helpers are slow on the large files of these tests in
// unoptimised builds.
std::string read_prefix(const std::filesystem::path& path, std::uint64_t size);
// Creates `dir`/`name` (and its parents) at `size` bytes of zeros (sparse).
void allocate(const std::filesystem::path& dir, const std::filesystem::path& name, std::uint64_t size);
// A downloaded parcel of one chunk holding `bytes` at `offset`.
types::DownloadedParcel make_parcel(const types::SharedPath& path, std::uint64_t offset, const std::string& bytes);

// A forked child process that runs `body` with the write end of a pipe,
// and the parent's read end. `body` must end the child with _exit. Forking
// copies only the calling thread: make one while no other thread of the test
// runs.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<void(int out)>& body);
  // Kills and reaps a child still running.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // What the child writes, until `at_least` bytes came, the child closed
  // its end, or kWait passed.
  std::string read(std::size_t at_least = SIZE_MAX);
  void kill();
  // Waits for the child; its wait status.
  int wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
};

// The journal of `install_dir`: a file intent for each of `files` (name ->
// size) on first use, and trackers resumed from the stored positions, as a
// resumed patch makes them.
std::shared_ptr<tessaron_journal::journal::Journal> open_journal(const std::filesystem::path& install_dir,
                                                                 const std::map<std::string, std::uint64_t>& files);

// The stored position of every file intent, as the sqlite3 CLI reads them
// from `install_dir`'s journal.
std::map<std::string, std::uint64_t> stored_positions(const std::filesystem::path& install_dir);

}  // namespace tessaron_parcel::writer::testing
