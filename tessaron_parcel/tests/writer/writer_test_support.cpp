/*
 * Puts recording layers around the file system, the journal and the progress reporter, so that a
 * test can see in which order work happened and can stall or fail it at chosen points. File and
 * journal fakes append to one shared log, while reports go to a separate state object; both wake
 * waiting tests through condition variables. Gates and failure switches must be set before the
 * operation they are to affect. The remaining helpers make test bytes, parcels and files, run a
 * forked child that can be killed midway, and reopen or inspect a journal on disk.
 */
#include "writer/writer_test_support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "fs/fd.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_journal/file_progress_tracker.hpp"
#include "tessaron_testing/forwarding_file_system.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron_parcel::writer::testing {

void EventLog::add(Event event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  added_.notify_all();
}

// The deadline is fixed once, so a stream of unrelated events does not restart the limit. A
// timeout returns false without calling `done` again.
bool EventLog::wait_for(const std::function<bool()>& done, std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  while (true) {
    // The count is taken before the lock is dropped. If it is 3 and a fourth event arrives while
    // `done` runs, the wait below sees 4 != 3 and returns at once, so that event is not missed.
    const std::size_t seen = events_.size();
    // `done` usually reads the log through `all` or `of`, which lock the same non-recursive mutex;
    // holding it here would deadlock.
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (!added_.wait_until(lock, deadline, [&] { return events_.size() != seen; })) return false;
  }
}

std::vector<Event> EventLog::all() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Works on the copy from `all`, so the log is not locked while texts are formatted. Start events
// are left out, which means a flush still held at a gate does not show up here.
std::vector<std::string> EventLog::of(const std::string& file) const {
  std::vector<std::string> out;
  for (const Event& e : all()) {
    if (e.file != file) continue;
    switch (e.kind) {
      case Event::Kind::Write: out.push_back(fmt::format("write {}+{}", e.offset, e.length)); break;
      case Event::Kind::SyncStart: break;
      case Event::Kind::Sync: out.push_back("sync"); break;
      case Event::Kind::Close: out.push_back("close"); break;
      case Event::Kind::Track: out.push_back(fmt::format("track {}+{}", e.offset, e.length)); break;
      // A commit carries its position in `length`; its offset is always 0.
      case Event::Kind::Commit: out.push_back(fmt::format("commit {}", e.length)); break;
      case Event::Kind::FileSystemSyncStart: break;
      case Event::Kind::FileSystemSync: break;
    }
  }
  return out;
}

void Gate::open() {
  {
    std::lock_guard lock(mu_);
    open_ = true;
  }
  cv_.notify_all();
}

// Once opened, a gate stays open and later callers pass straight through. A gate that is not
// opened lets its callers go on after kWait, as the result of the timed wait is not used.
void Gate::wait() {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, kWait, [&] { return open_; });
}

// Logs an operation after the inner file has completed it, so one that throws leaves no finished
// event. Events carry only the last path component: a/x.bin and b/x.bin both appear as x.bin.
class RecordingFileSystem::RecordingFile final : public tessaron_fs::File {
 public:
  RecordingFile(std::unique_ptr<tessaron_fs::File> inner, EventLog& log, std::shared_ptr<Gate> gate,
                std::shared_ptr<Gate> sync_gate)
      : inner_(std::move(inner)),
        log_(log),
        gate_(std::move(gate)),
        sync_gate_(std::move(sync_gate)),
        name_(inner_->path().filename().string()) {}

  const std::filesystem::path& path() const noexcept override { return inner_->path(); }
  void write_at(std::uint64_t offset, const void* data, std::size_t size) override {
    // Waiting comes before the inner write, so while the gate is shut neither the bytes nor the
    // event exist.
    if (gate_) gate_->wait();
    inner_->write_at(offset, data, size);
    log_.add({Event::Kind::Write, name_, offset, size, std::this_thread::get_id()});
  }
  void sync_data() override {
    // Logged ahead of the gate so that a test can wait for the flush to begin, act while it is
    // held, and then open the gate.
    log_.add({Event::Kind::SyncStart, name_, 0, 0, std::this_thread::get_id()});
    if (sync_gate_) sync_gate_->wait();
    inner_->sync_data();
    log_.add({Event::Kind::Sync, name_, 0, 0, std::this_thread::get_id()});
  }
  // Passed on without an event or a gate; only `sync_data` is recorded as a flush.
  void sync() override { inner_->sync(); }
  void set_len(std::uint64_t size) override { inner_->set_len(size); }
  std::uint64_t size() override { return inner_->size(); }
  void set_permissions(mode_t mode) override { inner_->set_permissions(mode); }
  void close() override {
    inner_->close();
    log_.add({Event::Kind::Close, name_, 0, 0, std::this_thread::get_id()});
  }

 private:
  // Must stay declared before `name_`: members are initialised in declaration order, and `name_`
  // is read from `inner_`.
  std::unique_ptr<tessaron_fs::File> inner_;
  EventLog& log_;
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<Gate> sync_gate_;
  std::string name_;
};

class RecordingFileSystem::RecordingHandle final : public tessaron_testing::ForwardingFileSystemHandle {
 public:
  RecordingHandle(std::unique_ptr<tessaron_fs::FileSystemHandle> inner, EventLog& log, std::shared_ptr<Gate> gate)
      : ForwardingFileSystemHandle(std::move(inner)), log_(log), gate_(std::move(gate)) {}

  int sync() noexcept override {
    log_.add({Event::Kind::FileSystemSyncStart, "", 0, 0, std::this_thread::get_id()});
    if (gate_) gate_->wait();
    const int error = inner().sync();
    // The inner call's result travels in `length`, so a failed sync is logged too, unlike a file
    // operation that throws.
    log_.add({Event::Kind::FileSystemSync, "", 0, static_cast<std::uint64_t>(error), std::this_thread::get_id()});
    return error;
  }

 private:
  EventLog& log_;
  std::shared_ptr<Gate> gate_;
};

std::unique_ptr<tessaron_fs::FileSystemHandle> RecordingFileSystem::open_file_system(
    const std::filesystem::path& dir) const {
  // The handle takes its own reference to the gate here, so a gate set later does not reach
  // handles already open.
  return std::make_unique<RecordingHandle>(base_.open_file_system(dir), log_, file_system_sync_gate_);
}

std::unique_ptr<tessaron_fs::File> RecordingFileSystem::open(const std::filesystem::path& path,
                                                             tessaron_fs::OpenMode mode) const {
  // Both gates are handed over at open time: files opened before `hold_writes_at` or
  // `hold_flushes_at` keep what was set then.
  return std::make_unique<RecordingFile>(base_.open(path, mode), log_, gate_, sync_gate_);
}

std::unique_ptr<tessaron_fs::File> RecordingFileSystem::open_owned(const std::filesystem::path& dir,
                                                                   const std::filesystem::path& relative,
                                                                   tessaron_fs::OpenMode mode) const {
  return std::make_unique<RecordingFile>(base_.open_owned(dir, relative, mode), log_, gate_, sync_gate_);
}

void MemoryJournal::track(const std::filesystem::path& relative_path, std::uint64_t file_size,
                          std::uint64_t position) {
  std::lock_guard lock(mu_);
  // Tracking a path again replaces its entry, which also clears its committed position and sets
  // its commit count back to 0.
  files_[relative_path] = File{file_size, tessaron_journal::chunk_tracker::ChunkTracker::with_offset(position),
                               std::nullopt, 0};
}

void MemoryJournal::crash_on_track(std::string message) {
  std::lock_guard lock(mu_);
  // Nothing resets this, so every later `track_file_write` throws as well.
  crash_ = std::move(message);
}

void MemoryJournal::fail_commits(bool fail) {
  std::lock_guard lock(mu_);
  fail_commits_ = fail;
}

bool MemoryJournal::track_file_write(const std::filesystem::path& relative_path, std::uint64_t offset,
                                     std::uint64_t length) {
  std::lock_guard lock(mu_);
  // Checked before the lookup and before the tracker changes, so a crash records no progress and
  // logs no event, even for an untracked path.
  if (crash_) throw std::runtime_error(*crash_);
  const auto it = files_.find(relative_path);
  if (it == files_.end()) throw tessaron_error::Error(tessaron_error::TessaronError::UntrackedFile());
  it->second.tracker.add_chunk(offset, length);
  if (log_ != nullptr) {
    // The log's mutex is taken while `mu_` is held. This order cannot deadlock with
    // `EventLog::wait_for`, which runs its condition unlocked and so may call back into this
    // journal.
    log_->add({Event::Kind::Track, relative_path.filename().string(), offset, length, std::this_thread::get_id()});
  }
  // True tells the caller that the tracker's minimum offset has reached the file size given to
  // `track`.
  return it->second.tracker.get_min_offset() == it->second.size;
}

// The reference points into `files_`, so it may be used only while the caller keeps `mu_` locked;
// otherwise `track` could overwrite the entry meanwhile.
MemoryJournal::File& MemoryJournal::file_of(const std::filesystem::path& relative_path) {
  const auto it = files_.find(relative_path);
  if (it == files_.end()) throw tessaron_error::Error(tessaron_error::TessaronError::UntrackedFile());
  return it->second;
}

// Fails before anything changes: after a refused commit the old position and count remain and no
// Commit event appears.
void MemoryJournal::commit_locked(const std::filesystem::path& relative_path, File& file, std::uint64_t position) {
  if (fail_commits_) {
    throw tessaron_error::Error(tessaron_error::ForeignFailure("sqlite::Error", "database is locked", "Busy"));
  }
  file.committed = position;
  ++file.commits;
  if (log_ != nullptr) {
    log_->add({Event::Kind::Commit, relative_path.filename().string(), 0, position, std::this_thread::get_id()});
  }
}

void MemoryJournal::commit_file_progress(const std::filesystem::path& relative_path) {
  std::lock_guard lock(mu_);
  File& file = file_of(relative_path);
  commit_locked(relative_path, file, file.tracker.get_min_offset());
}

// Progress as tracked, whether committed or not; `committed` gives the stored side, and a test can
// compare the two.
std::uint64_t MemoryJournal::file_progress(const std::filesystem::path& relative_path) {
  std::lock_guard lock(mu_);
  return file_of(relative_path).tracker.get_min_offset();
}

// Stores the given position as it is. The tracker is neither consulted nor moved, so
// `file_progress` stays the same afterwards.
void MemoryJournal::commit_file_position(const std::filesystem::path& relative_path, std::uint64_t position) {
  std::lock_guard lock(mu_);
  commit_locked(relative_path, file_of(relative_path), position);
}

std::optional<std::uint64_t> MemoryJournal::committed(const std::filesystem::path& relative_path) const {
  std::lock_guard lock(mu_);
  const auto it = files_.find(relative_path);
  // None stands both for an untracked path and for a tracked one without a commit so far.
  return it == files_.end() ? std::nullopt : it->second.committed;
}

std::size_t MemoryJournal::commits(const std::filesystem::path& relative_path) const {
  std::lock_guard lock(mu_);
  const auto it = files_.find(relative_path);
  return it == files_.end() ? 0 : it->second.commits;
}

// The predicate runs with `mu` held, so it must read the fields directly; calling `written_count`
// or `fatal_error` from it would lock the mutex a second time.
bool ReporterState::wait_for(const std::function<bool()>& predicate, std::chrono::seconds limit) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, predicate);
}

std::size_t ReporterState::written_count() const {
  std::lock_guard lock(mu);
  return written.size();
}

std::optional<tessaron_error::Error> ReporterState::fatal_error() const {
  std::lock_guard lock(mu);
  return fatal;
}

namespace {

// Common path of all reports: hook first, then the record under the lock, then the wake-up. A hook
// that throws leaves the state untouched and its exception goes on to the reporter's caller.
void report(ReporterState& state, const std::string& what, const std::function<void()>& record) {
  // Called unlocked, so the hook may block or use the state's locking methods. The hook itself is
  // also read without the lock and must be set before reports can arrive.
  if (state.on_report) state.on_report(what);
  {
    std::lock_guard lock(state.mu);
    record();
  }
  state.cv.notify_all();
}

class FatalRecorder final : public tessaron_error::SpawnMonitorErrorReporter {
 public:
  explicit FatalRecorder(std::shared_ptr<ReporterState> state) : state_(std::move(state)) {}
  void report_fatal_error(tessaron_error::Error error) override {
    report(*state_, "fatal", [&] {
      // The first fatal error is kept; later ones still run the hook and wake waiters but do not
      // replace it.
      if (!state_->fatal) state_->fatal = std::move(error);
    });
  }

 private:
  std::shared_ptr<ReporterState> state_;
};

}  // namespace

void RecordingReporter::handle_parcel_written_to_disk(types::ParcelWriteSummary summary) {
  report(*state_, "written", [&] { state_->written.push_back(std::move(summary)); });
}

void RecordingReporter::handle_parcel_writer_buffer_high_watermark_hit() {
  // The text is built inside the locked callback, so the count matches the moment of the report:
  // "high@3" means three parcels had been reported written before it.
  report(*state_, "high", [&] { state_->watermarks.push_back(fmt::format("high@{}", state_->written.size())); });
}

void RecordingReporter::handle_parcel_writer_buffer_low_watermark_hit() {
  report(*state_, "low", [&] { state_->watermarks.push_back(fmt::format("low@{}", state_->written.size())); });
}

std::unique_ptr<tessaron_error::SpawnMonitorErrorReporter> RecordingReporter::get_failure_reporter() {
  // The recorder shares ownership of the state and can therefore outlive this reporter.
  return std::make_unique<FatalRecorder>(state_);
}

std::string pattern(const std::string& seed, std::uint64_t offset, std::uint64_t size) {
  // One cycle of a prime length (so that parcel-sized strides do not repeat
  // it), entered at a point that depends on the seed: cheap to copy even in
  // an unoptimised build.
  constexpr std::uint64_t kCycle = 65521;
  // Built once, on first use, and only read afterwards; initialisation of a local static is
  // thread-safe.
  static const std::string cycle = [] {
    std::string c(kCycle, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (char& byte : c) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      byte = static_cast<char>((x >> 24) | 1);  // never 0
    }
    return c;
  }();
  std::uint64_t h = 1469598103934665603ULL;
  // Mixes the seed's characters in order into one number, so the same seed gives the same starting
  // point in each run.
  for (char c : seed) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  std::string out;
  out.reserve(size);
  // With h % kCycle = 65000 and offset 1000 the start is 66000 % 65521 = 479. Because the offset
  // is simply added, a piece made for offset 4 equals the bytes from index 4 of a piece made for
  // offset 0.
  std::uint64_t at = (offset + h % kCycle) % kCycle;
  while (out.size() < size) {
    // The first copy runs to the end of the cycle, later ones start at 0. From 479, 70000 bytes
    // come as 65042 and then 4958.
    const std::uint64_t n = std::min<std::uint64_t>(kCycle - at, size - out.size());
    out.append(cycle, at, n);
    at = 0;
  }
  return out;
}

std::string read_prefix(const std::filesystem::path& path, std::uint64_t size) {
  const tessaron_fs::Fd fd = tessaron_fs::Fd::open(path, O_RDONLY);
  std::string bytes(size, '\0');
  std::uint64_t got = 0;
  while (got < size) {
    // `pread` may return fewer bytes than asked, so the loop continues from `got` until the size
    // is reached or a result of 0 marks the end of the file.
    const ssize_t n = ::pread(fd.get(), bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0) throw std::runtime_error("cannot read " + path.string());
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

void allocate(const std::filesystem::path& dir, const std::filesystem::path& name, std::uint64_t size) {
  const std::filesystem::path full = dir / name;
  std::filesystem::create_directories(full.parent_path());
  // Truncating first drops any old content, so extending the file afterwards leaves nothing but
  // zeros. The system file system is used directly, which keeps this setup out of an EventLog.
  auto file = tessaron_fs::system_file_system().open(full, tessaron_fs::OpenMode::CreateOrTruncate);
  file->set_len(size);
  file->close();
}

types::DownloadedParcel make_parcel(const types::SharedPath& path, std::uint64_t offset, const std::string& bytes) {
  types::DownloadedParcel parcel;
  // A nominal figure, since the data is not compressed: half the length rounded down, so 5 bytes
  // give 2. The single chunk below uses the same value and spans the whole parcel.
  parcel.compressed_size = bytes.size() / 2;
  parcel.offset = offset;
  parcel.relative_path = path;
  parcel.chunks.push_back(types::ChunkInfo{1, offset, bytes.size(), bytes.size() / 2, 0});
  parcel.data = types::ByteBuffer::copy_of(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return parcel;
}

ChildProcess::ChildProcess(const std::function<void(int out)>& body) {
  int fds[2];
  // The pipe must exist before the fork so that both processes inherit it; each then closes the
  // end it does not use. Were the parent to keep its write end, `read` would not see the end of
  // the stream when the child exits.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(fds[0]);
    body(fds[1]);
    ::_exit(125);  // the body should not return
  }
  ::close(fds[1]);
  in_ = fds[0];
}

// Killing comes before waiting, as a child that is still running could otherwise block the
// destructor. After an earlier successful `wait` the pid is -1 and both steps are skipped.
ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    kill();
    (void)wait();
  }
  if (in_ >= 0) ::close(in_);
}

std::string ChildProcess::read(std::size_t at_least) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (got.size() < at_least && std::chrono::steady_clock::now() < deadline) {
    pollfd p{in_, POLLIN, 0};
    // Polling in slices of 100 ms lets the loop check its deadline even when the child stays
    // silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    // Takes no more than is still needed, so bytes beyond `at_least` stay in the pipe for the next
    // `read`.
    const ssize_t n = ::read(in_, buffer, std::min(sizeof buffer, at_least - got.size()));
    if (n <= 0) break;  // the child closed its end
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Only sends the signal; the child must still be reaped by `wait` or the destructor.
void ChildProcess::kill() {
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

int ChildProcess::wait() {
  int status = 0;
  // Clearing the pid after reaping keeps a later `kill` from hitting an unrelated process that was
  // given the same number. A second `wait` then returns 0 at once. The status is raw and needs the
  // WIFEXITED and WIFSIGNALED macros.
  if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
  return status;
}

std::shared_ptr<tessaron_journal::journal::Journal> open_journal(const std::filesystem::path& install_dir,
                                                                 const std::map<std::string, std::uint64_t>& files) {
  auto journal = std::make_shared<tessaron_journal::journal::Journal>(
      absolute_path::AbsolutePath::with_path(install_dir));
  std::map<std::string, std::uint64_t> positions;
  for (const auto& intent : journal->get_file_intents()) {
    positions[intent.relative_path] = static_cast<std::uint64_t>(intent.position);
  }
  // No stored intents means first use, so they are logged now. A journal that already has some is
  // not extended, even if `files` names others.
  if (positions.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, size] : files) names.push_back(name);
    journal->log_file_intents(names);
  }
  tessaron_journal::journal::FileProgressTrackersTransaction batch;
  // `positions[name]` yields 0 for a name without a stored intent, so on first use each file
  // starts from the beginning.
  for (const auto& [name, size] : files) batch.track_file_with_position(name, size, positions[name]);
  journal->commit_file_progress_trackers_transaction(std::move(batch));
  return journal;
}

std::map<std::string, std::uint64_t> stored_positions(const std::filesystem::path& install_dir) {
  // Reads through a separate sqlite3 process rather than the Journal class, so the result shows
  // what is in the database file and not what an open journal holds in memory.
  const std::string out = tessaron_testing::output_of(
      {"sqlite3", (install_dir / "journal.sqlite").string(),
       "SELECT relative_path || '|' || position FROM file_intents ORDER BY relative_path;"});
  std::map<std::string, std::uint64_t> positions;
  std::size_t begin = 0;
  while (begin < out.size()) {
    std::size_t end = out.find('\n', begin);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(begin, end - begin);
    // Searching from the right allows a bar inside a path: "a|b|12" splits into "a|b" and 12.
    const std::size_t bar = line.rfind('|');
    if (bar == std::string::npos) throw std::runtime_error("unexpected sqlite3 output: " + out);
    positions[line.substr(0, bar)] = std::stoull(line.substr(bar + 1));
    begin = end + 1;
  }
  return positions;
}

}  // namespace tessaron_parcel::writer::testing
