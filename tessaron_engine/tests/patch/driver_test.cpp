/*
 * Runs the patch driver end to end against a fake store and real directories, then checks what it
 * leaves on disk. Tests start a patch through DriverWorld, from one release to another, and judge
 * it by b2sums of "content", the journal's rows, the store's request log and the transitions the
 * probe recorded. Failures come in through the environment: a drive query, a file system for the
 * transfer or for the driver, or an observer called at named steps. Tests that stop a run part way
 * read the journal or the directories first, then run again with a healthy environment and expect
 * the finished state.
 */
#include "tessaron/patch/driver.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver_fixture.hpp"
#include "support/app_sender_probe.hpp"
#include "tessaron/manifest/patch_utils.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/maybe_convert_error.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/forwarding_file_system.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron::patch::patcher {
namespace {

namespace fs = std::filesystem;
using tessaron_error::Error;
using tessaron_error::Kind;
using test_support::AppSenderProbe;
using driver_testing::b2sums;
using driver_testing::DriverWorld;
using driver_testing::read_journal;
using driver_testing::Release;
using Sums = std::map<std::string, std::string>;

// An error that does not hold a TessaronError gives UnknownError, so a test expecting a definite
// kind fails with a mismatch instead of following a null pointer.
Kind kind_of(const Error& e) {
  const auto* kind = e.as<tessaron_error::TessaronError>();
  return kind ? kind->kind() : Kind::UnknownError;
}

std::string hash_text(manifest::ChunkHash hash) { return manifest::chunk_hash::to_text(hash); }

// A chunk used by several files, or several times in one, appears once, so the result can be
// compared with the set of fetched hashes.
std::set<std::string> chunk_hashes(const manifest::Manifest& m) {
  std::set<std::string> hashes;
  for (const auto& [path, file] : m.files) {
    for (const auto& chunk : file.chunks) hashes.insert(hash_text(chunk.hash));
  }
  return hashes;
}

// The block hashes the fake store was asked for, each with its count.
std::map<std::string, std::size_t> requested_blocks(const tessaron_testing::FakeStore& store) {
  std::map<std::string, std::size_t> blocks;
  for (const auto& request : store.requests()) {
    // The hash is what follows "/blocks/", which is 8 characters long: in "/apps/x/blocks/ab12"
    // the match is at 7 and the hash starts at 15. Requests without that part, such as those for a
    // manifest, are left out of the count.
    const auto at = request.path.find("/blocks/");
    if (at != std::string::npos) ++blocks[request.path.substr(at + 8)];
  }
  return blocks;
}

class DriverTest : public ::testing::Test {
 protected:
  DriverWorld world;
  // Must stay declared before `install`, whose initializer reads it; members are initialized in
  // declaration order.
  tessaron_testing::TempDir dir{"tessaron-install"};
  fs::path install = dir / "game";

  // The install directory exists before a patch: the application's record
  // lives there.
  void SetUp() override { fs::create_directories(install); }

  fs::path content() const { return install / "content"; }

  // Every check of a finished patch: the content, "downloading", "MANIFEST",
  // the journal and the modes.
  void expect_finished(const Sums& expected, const std::string& build_id) {
    // Compares whole maps, so an extra file fails the check just as a missing or changed one does.
    EXPECT_EQ(b2sums(content()), expected);
    EXPECT_FALSE(fs::exists(install / "downloading"));
    const std::string manifest_path = (install / "MANIFEST").string();
    // The manifest on disk is zstd-compressed JSON. It is read with the command line tools rather
    // than the engine's own reader, so a fault shared by the engine's writer and reader cannot
    // hide. jq ends its output with a newline, hence the "\n" in the comparison.
    const auto decoded = tessaron_testing::output_of({"zstd", "-dc", manifest_path});
    EXPECT_EQ(tessaron_testing::output_of({"jq", "-r", ".build_id"}, decoded), build_id + "\n");
    // Rows left behind would make a later run see an unfinished patch, so a finished one must
    // leave the three tables empty.
    const auto rows = read_journal(install);
    EXPECT_TRUE(rows.file_intents.empty());
    EXPECT_TRUE(rows.checkpoints.empty());
    EXPECT_EQ(rows.patch_intents, 0u);
    for (const auto& entry : fs::recursive_directory_iterator(content())) {
      if (!entry.is_regular_file()) continue;
      struct stat st {};
      // A fatal assertion returns from this helper, not from the test that called it.
      ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
      // The mask drops the file type but keeps the setuid, setgid and sticky bits: a mode of
      // 0100755 becomes 0755, while 0104755 becomes 04755 and fails. The loop covers files the
      // user added too, not just those of the release.
      EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
    }
  }
};

TEST_F(DriverTest, FreshInstallEqualsTheSourceAndLeavesNothingBehind) {
  AppSenderProbe probe;
  probe.tick_on_every_reading(std::chrono::milliseconds(300));
  world.patch(install, Release::None, Release::First, probe.sender);

  expect_finished(world.b2sums_of(Release::First), world.release(Release::First).build.build_id);

  // Progress never goes back within a stage; the last one is the finalizing
  // total: files + 5.
  const auto transitions = probe.transitions();
  // Fatal because back() below is undefined on an empty list, and the loop would pass without
  // comparing anything.
  ASSERT_FALSE(transitions.empty());
  for (std::size_t i = 1; i < transitions.size(); ++i) {
    const auto& a = transitions[i - 1];
    const auto& b = transitions[i];
    // Counters are compared between neighbours of the same stage; a new stage may start counting
    // from a lower value.
    if (a.stage != b.stage) continue;
    EXPECT_GE(b.progress, a.progress) << "transition " << i;
    EXPECT_GE(b.disk_progress, a.disk_progress) << "transition " << i;
    EXPECT_GE(b.network_progress, a.network_progress) << "transition " << i;
  }
  const auto files = world.manifest(Release::First).files.size();
  EXPECT_EQ(transitions.back().stage, Stage::Finalizing);
  // With 40 files in the manifest the last transition must read 45 of 45, so a run that stops
  // reporting early fails here.
  EXPECT_EQ(transitions.back().progress, files + 5);
  EXPECT_EQ(transitions.back().total, files + 5);
}

TEST_F(DriverTest, UpdateKeepsUserDataRemovesObsoleteFilesAndFetchesOnlyChunksNotOnDisk) {
  AppSenderProbe probe;
  world.patch(install, Release::None, Release::First, probe.sender);
  {
    // The stream is a temporary, closed at the end of this statement, so the text is in the file
    // before b2sums reads it below.
    std::ofstream(content() / std::string(tessaron_testing::kUserSettingsFile)) << "volume=3\n";
  }
  // Taken after the user's file is written, so that content_after knows of it and the final
  // comparison proves it survived.
  const Sums installed = b2sums(content());
  // The first install asked for the very chunks that are in `on_disk` below; its requests must not
  // be counted with those of the update.
  world.store().reset();

  world.patch(install, Release::First, Release::Second, probe.sender);

  expect_finished(world.content_after(Release::Second, installed), world.release(Release::Second).build.build_id);
  // A file became a directory.
  EXPECT_TRUE(fs::is_directory(content() / std::string(tessaron_testing::kFileBecomingDirectory)));

  // Built from the old manifest, not from a scan of the disk: these are the chunks the update can
  // copy from installed files.
  const auto on_disk = chunk_hashes(world.manifest(Release::First));
  std::set<std::string> missing;
  for (const auto& [path, file] : manifest::patch_utils::compute_files_to_patch_or_remove(
                                      world.manifest(Release::First), world.manifest(Release::Second),
                                      absolute_path::AbsolutePath::with_path(content()))
                                      .files_to_patch) {
    for (const auto& chunk : file.chunks) {
      // An empty chunk has no bytes to fetch, so it is not expected in the store's log. A chunk
      // needed by two files is expected once, since `missing` is a set.
      if (chunk.size != 0 && !on_disk.contains(hash_text(chunk.hash))) missing.insert(hash_text(chunk.hash));
    }
  }
  // Two empty sets would compare equal below and prove nothing.
  ASSERT_FALSE(missing.empty());
  std::set<std::string> fetched;
  for (const auto& [hash, count] : requested_blocks(world.store())) {
    // The equality after the loop would catch this as well; checking here names the hash that was
    // fetched needlessly.
    EXPECT_FALSE(on_disk.contains(hash)) << hash << " was fetched although an installed file holds it";
    fetched.insert(hash);
  }
  // Equality also catches the opposite fault, a needed chunk that was not requested.
  EXPECT_EQ(fetched, missing);
}

// The reverse of the update above: the path is a directory in release 2 and a file in release 1,
// so the directory has to give way before the file can take its name.
TEST_F(DriverTest, DirectoryOfTheInstalledBuildBecomesAFileAgain) {
  AppSenderProbe probe;
  world.patch(install, Release::None, Release::Second, probe.sender);
  const Sums installed = b2sums(content());

  world.patch(install, Release::Second, Release::First, probe.sender);

  expect_finished(world.content_after(Release::First, installed), world.release(Release::First).build.build_id);
  EXPECT_TRUE(fs::is_regular_file(content() / std::string(tessaron_testing::kFileBecomingDirectory)));
}

// A drive that always reports `available` bytes free.
class SmallDrive final : public sysinfo::DriveQuery {
 public:
  explicit SmallDrive(std::uint64_t available) : available_(available) {}
  sysinfo::disk::Drive get_drive(const fs::path& path) const override {
    // Starts from the real drive of the path and replaces just its space figures. With 1024
    // available these are 4096, 1024 and 1024.
    auto drive = sysinfo::system_drive_query().get_drive(path);
    drive.disk_space = sysinfo::disk::DiskSpace(available_ * 4, available_, available_);
    return drive;
  }

 private:
  std::uint64_t available_;
};

TEST_F(DriverTest, DriveTooSmallFailsBeforeAnythingIsAllocated) {
  AppSenderProbe probe;
  world.patch(install, Release::None, Release::First, probe.sender);
  const Sums installed = b2sums(content());
  world.store().reset();

  // Declared outside the try block because the environment holds a plain pointer to it, which must
  // stay valid for the whole run.
  SmallDrive drive(1024);
  auto environment = DriverWorld::default_environment();
  environment.drives = &drive;
  try {
    world.patch(install, Release::First, Release::Second, probe.sender, environment);
    // FAIL returns from the test and throws nothing, so the catch below does not swallow it.
    FAIL() << "the patch succeeded on a full drive";
  } catch (const Error& e) {
    EXPECT_EQ(kind_of(e), Kind::DiskSpaceLow) << e.debug();
  }
  // The three checks show that the space test comes first: no download directory was made, no
  // installed file changed and no block was requested.
  EXPECT_FALSE(fs::exists(install / "downloading"));
  EXPECT_EQ(b2sums(content()), installed);
  EXPECT_TRUE(requested_blocks(world.store()).empty());
}

TEST_F(DriverTest, DiskFullDuringTheTransferFailsAsDiskFullAndTheNextRunResumes) {
  AppSenderProbe probe;
  world.patch(install, Release::None, Release::First, probe.sender);
  const Sums installed = b2sums(content());

  tessaron_testing::FaultInjectingFileSystem full_disk;
  // Lets 204800 bytes through and then fails with ENOSPC, so the run stops inside the transfer
  // with part of the work done.
  full_disk.fail_writes_after(200 * 1024, ENOSPC);
  auto environment = DriverWorld::default_environment();
  environment.transfer = DriverWorld::small_transfer(full_disk);
  try {
    world.patch(install, Release::First, Release::Second, probe.sender, environment);
    FAIL() << "the patch succeeded on a full disk";
  } catch (const Error& e) {
    // The error is converted before its kind is read, because DiskFull is what the conversion
    // makes of the ENOSPC failure.
    EXPECT_EQ(kind_of(tessaron_error::maybe_convert_error(e)), Kind::DiskFull) << e.debug();
  }
  // Nothing outside "downloading" changed; some positions are recorded.
  EXPECT_EQ(b2sums(content()), installed);
  const auto rows = read_journal(install);
  // One checkpoint without the other places the failure between preparing the disk and the end of
  // the transfer, the state the next run has to resume from.
  EXPECT_TRUE(rows.checkpoints.contains("disk_prepared"));
  EXPECT_FALSE(rows.checkpoints.contains("downloaded"));

  // Uses the default environment, so the failing file system is no longer in the way.
  world.patch(install, Release::First, Release::Second, probe.sender);
  expect_finished(world.content_after(Release::Second, installed), world.release(Release::Second).build.build_id);
}

TEST_F(DriverTest, AnInstallOrUpdateWhoseBytesNeverReachTheDiskFailsWithTheFlushFailure) {
  struct Case {
    const char* name;
    Release from;
    Release to;
  };
  for (const Case& c : {Case{"install", Release::None, Release::First}, Case{"update", Release::First, Release::Second}}) {
    SCOPED_TRACE(c.name);
    // Hides the fixture's `dir`. Each case works in its own directory, so what one leaves behind
    // cannot affect the other.
    const fs::path dir = install / c.name;
    fs::create_directories(dir);
    AppSenderProbe probe;
    // An update needs a build to start from; it is installed here with a working disk, before the
    // fault is set up.
    if (c.from != Release::None) world.patch(dir, Release::None, c.from, probe.sender);
    tessaron_testing::FaultInjectingFileSystem failing_disk;
    // Fails fdatasync from the first call on, while writes still succeed, so the loss shows up in
    // nothing but the flush.
    failing_disk.fail_from(tessaron_testing::FsOp::SyncData, 1, EIO);
    auto environment = DriverWorld::default_environment();
    environment.transfer.file_system = &failing_disk;
    try {
      world.patch(dir, c.from, c.to, probe.sender, environment);
      // Not FAIL, which would return and skip the remaining case.
      ADD_FAILURE() << "the patch succeeded while every fdatasync failed";
    } catch (const Error& e) {
      const tessaron_error::IoFailure* io = nullptr;
      // The I/O failure may be wrapped in errors that add context, so the chain of causes is
      // followed to the first IoFailure. The pointer stays null if there is none.
      for (const Error* at = &e; at != nullptr && io == nullptr; at = at->cause()) io = at->as<tessaron_error::IoFailure>();
      ASSERT_NE(io, nullptr) << e.debug();
      EXPECT_EQ(io->raw_os_error(), EIO) << e.debug();
      // The host hears of a failed disk, and of the file whose flush failed.
      const Error reported = tessaron_error::maybe_convert_error(e);
      EXPECT_EQ(tessaron_error::code(reported), 2021) << e.debug();
      // The trailing slash demands the path of something inside "downloading"; naming the
      // directory alone would not pass.
      EXPECT_NE(reported.display().find((dir / "downloading").native() + "/"), std::string::npos)
          << reported.display();
    }
    // Had this checkpoint been recorded, the next run would take unflushed files for complete.
    EXPECT_FALSE(read_journal(dir).checkpoints.contains("downloaded"));
  }
}

// A file system that fails the first call of one kind whose path passes a
// test with EIO, as a failing disk would, and passes everything else on.
class FailingPathFileSystem final : public tessaron_testing::ForwardingFileSystem {
 public:
  enum class Call { Write, Sync, Rename, Unlink, SyncDirectory };
  FailingPathFileSystem(Call call, std::function<bool(const fs::path&)> matches)
      : call_(call), matches_(std::move(matches)) {}

  std::unique_ptr<tessaron_fs::File> open(const fs::path& path, tessaron_fs::OpenMode mode) const override {
    // Opening does not fail here. The file is wrapped so that its later writes and syncs come back
    // to fail_if with its path.
    return std::make_unique<File>(*this, base().open(path, mode));
  }
  std::unique_ptr<tessaron_fs::File> open_owned(const fs::path& dir, const fs::path& relative,
                                                tessaron_fs::OpenMode mode) const override {
    return std::make_unique<File>(*this, base().open_owned(dir, relative, mode));
  }
  void rename(const fs::path& from, const fs::path& to) const override {
    // Tests the target, not the source: a move is matched by where the file goes. Throwing before
    // the forwarded call leaves both names as they were.
    fail_if(Call::Rename, to);
    base().rename(from, to);
  }
  tessaron_fs::Unlinked unlink_no_follow(const fs::path& dir, const fs::path& relative) const override {
    // The parts are joined so that the matcher sees a full path, as in the other calls.
    fail_if(Call::Unlink, dir / relative);
    return base().unlink_no_follow(dir, relative);
  }
  void sync_directory(const fs::path& dir) const override {
    fail_if(Call::SyncDirectory, dir);
    base().sync_directory(dir);
  }
  // Whether the failure came.
  bool failed() const { return failed_; }

 private:
  class File final : public tessaron_testing::ForwardingFile {
   public:
    File(const FailingPathFileSystem& fs, std::unique_ptr<tessaron_fs::File> inner)
        : ForwardingFile(std::move(inner)), fs_(fs) {}
    void write_at(std::uint64_t offset, const void* data, std::size_t size) override {
      fs_.fail_if(Call::Write, path());
      inner().write_at(offset, data, size);
    }
    using tessaron_fs::File::write_at;
    void sync_data() override {
      // Both ways of flushing count as Call::Sync, so a case need not know which one the engine
      // uses.
      fs_.fail_if(Call::Sync, path());
      inner().sync_data();
    }
    void sync() override {
      fs_.fail_if(Call::Sync, path());
      inner().sync();
    }

   private:
    // A reference, not a copy, so that files share one `failed_` flag; the file system must
    // outlive the files it opened.
    const FailingPathFileSystem& fs_;
  };

  void fail_if(Call call, const fs::path& path) const {
    // The order matters: exchange runs last, so a call of another kind or path does not use up the
    // single failure. Being atomic, it lets one thread alone throw when several match at once.
    if (call != call_ || !matches_(path) || failed_.exchange(true)) return;
    throw tessaron_error::io_error(EIO);
  }

  const Call call_;
  const std::function<bool(const fs::path&)> matches_;
  // Mutable because the overridden file system methods are const, and atomic because they may be
  // called from several threads.
  mutable std::atomic<bool> failed_{false};
};

// Regression: a disk failing (EIO) at any step of an update reached the host
// as 9001 "Unknown error", and only the log named the file. The failure now
// names the file, and the host's conversion makes it a disk failure (2021);
// a full disk and a refused permission were 2080 and 2064 already.
TEST_F(DriverTest, ADiskFailingAtAnyStepOfAnUpdateNamesTheFile) {
  using Call = FailingPathFileSystem::Call;
  // Matches the part anywhere in the path. "/content" does not match ".tessaron-content-changed",
  // where a hyphen and not a slash comes before "content", so the move's cases and the witness's
  // stay apart.
  const auto below = [](std::string part) {
    return [part](const fs::path& p) { return p.native().find(part) != std::string::npos; };
  };
  struct Case {
    const char* what;
    Call call;
    std::function<bool(const fs::path&)> matches;
    bool in_transfer;  // the writer's file system, not the driver's
    std::string named;  // a part of the path the failure names
  };
  const Case cases[] = {
      {"a write under \"downloading\"", Call::Write, below("/downloading/"), true, "/downloading/"},
      {"the witness's flush", Call::Sync, below(".tessaron-content-changed"), false, "/.tessaron-content-changed"},
      {"the witness's rename", Call::Rename, below(".tessaron-content-changed"), false, "/.tessaron-content-changed"},
      {"a rename of the move", Call::Rename, below("/content/"), false, "/content/"},
      {"the move's flush", Call::SyncDirectory, below("/content"), false, "/content"},
      {"the rename of \"MANIFEST\"", Call::Rename, below("/MANIFEST"), false, "/MANIFEST"},
      {"the witness's removal", Call::Unlink, below(".tessaron-content-changed"), false, "/.tessaron-content-changed"},
  };
  // Release 1 installed once, copied for each case.
  AppSenderProbe probe;
  world.patch(install, Release::None, Release::First, probe.sender);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pointer difference is the index of the case, giving "case-0" to "case-6". It needs `c`
    // to be a reference into the array; a copy would have an unrelated address.
    const fs::path copy = dir / ("case-" + std::to_string(&c - cases));
    fs::copy(install, copy, fs::copy_options::recursive);
    FailingPathFileSystem failing(c.call, c.matches);
    auto environment = DriverWorld::default_environment();
    // The transfer and the rest of the driver take their file systems from separate fields, so the
    // fault has to go where the step under test runs.
    if (c.in_transfer) {
      environment.transfer.file_system = &failing;
    } else {
      environment.file_system = &failing;
    }
    try {
      world.patch(copy, Release::First, Release::Second, probe.sender, environment);
      ADD_FAILURE() << "the update succeeded on a failing disk";
    } catch (const Error& e) {
      const Error reported = tessaron_error::maybe_convert_error(e);
      EXPECT_EQ(tessaron_error::code(reported), 2021) << e.debug();
      const std::string text = reported.display();
      // Requires the path within this case's copy, for example one containing "case-5/MANIFEST",
      // and not just the file's name.
      EXPECT_NE(text.find((copy.native() + c.named)), std::string::npos) << text;
      EXPECT_NE(text.find("Input/output error (os error 5)"), std::string::npos) << text;
    }
    // Shows that the planned fault was hit, so the error above did not come from some other step.
    EXPECT_TRUE(failing.failed());
  }
}

TEST_F(DriverTest, PlannedFileDeletedFromDownloadingIsPlannedAgain) {
  AppSenderProbe probe;
  tessaron_testing::FaultInjectingFileSystem full_disk;
  // 614400 bytes pass before the fault, meant to leave at least one file with a recorded position;
  // the assertion below stops the test if none has.
  full_disk.fail_writes_after(600 * 1024, ENOSPC);
  auto environment = DriverWorld::default_environment();
  environment.transfer = DriverWorld::small_transfer(full_disk);
  EXPECT_THROW(world.patch(install, Release::None, Release::First, probe.sender, environment), Error);

  std::string deleted;
  for (const auto& [path, row] : read_journal(install).file_intents) {
    // A position above 0 means the journal believes part of this file is on disk. The last such
    // file in the map is taken.
    if (row.second > 0) deleted = path;
  }
  ASSERT_FALSE(deleted.empty()) << "no file has a recorded position";
  fs::remove(install / "downloading" / deleted);

  // Resuming from the recorded position would leave a hole at the start of the missing file; the
  // sums below would show it.
  world.patch(install, Release::None, Release::First, probe.sender);
  expect_finished(world.b2sums_of(Release::First), world.release(Release::First).build.build_id);
}

TEST_F(DriverTest, RebuiltFileDeletedBeforeItsMoveIsFetchedAgain) {
  AppSenderProbe probe;
  world.patch(install, Release::None, Release::First, probe.sender);
  const Sums installed = b2sums(content());

  // The run stops once the transfer is recorded as done, before any move.
  auto environment = DriverWorld::default_environment();
  // Throwing from the observer ends the run at this step. The exception is expected to leave
  // patch() as the same runtime_error, not wrapped in an Error.
  environment.observer = [](std::string_view step) {
    if (step == kStepDownloaded) throw std::runtime_error("stopped after the transfer");
  };
  EXPECT_THROW(world.patch(install, Release::First, Release::Second, probe.sender, environment), std::runtime_error);
  // The first rebuilt file, whose old version "content" still holds, goes
  // missing: taking it for moved would keep the old bytes under the new build.
  const auto rows = read_journal(install);
  ASSERT_TRUE(rows.checkpoints.contains("downloaded"));
  std::string deleted;
  for (const auto& [path, file] : world.manifest(Release::Second).files) {
    // Needs a path that the journal plans to move, that was installed before, and that is still a
    // regular file in "content". Without an old version there, a skipped move would show as a
    // missing file and not as stale bytes.
    if (rows.file_intents.contains(path) && installed.contains(path) && fs::is_regular_file(content() / path)) {
      deleted = path;
      break;
    }
  }
  ASSERT_FALSE(deleted.empty());
  fs::remove(install / "downloading" / deleted);

  world.patch(install, Release::First, Release::Second, probe.sender);
  expect_finished(world.content_after(Release::Second, installed), world.release(Release::Second).build.build_id);
}

TEST_F(DriverTest, InterruptPausesTheTransferAndTheNextRunCompletesIt) {
  AppSenderProbe probe;
  // Slow blocks keep the transfer going while the interrupt arrives.
  world.store().inject(
      tessaron_testing::Fault::delayed("/apps/*", std::chrono::milliseconds(40)).always());
  interrupt::Interrupt interrupt;
  std::atomic<std::int64_t> interrupted_at{0};
  // Declared after `interrupt` and `interrupted_at`, so it is destroyed, and joined, before the
  // two objects its thread uses.
  std::jthread interrupter;
  auto environment = DriverWorld::default_environment();
  environment.observer = [&](std::string_view step) {
    // The thread starts at this one step, so the 150 ms are counted from the prepared disk and the
    // interrupt lands in the slowed transfer.
    if (step != kStepDiskPrepared) return;
    interrupter = std::jthread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      // Stored before the interrupt is raised, so the measured time covers the whole reaction.
      interrupted_at = std::chrono::steady_clock::now().time_since_epoch().count();
      interrupt.interrupt();
    });
  };
  try {
    world.patch(install, Release::None, Release::First, probe.sender, environment, interrupt);
    FAIL() << "the patch was not interrupted";
  } catch (const Error& e) {
    EXPECT_EQ(kind_of(e), Kind::Interrupted) << e.debug();
  }
  const auto returned = std::chrono::steady_clock::now().time_since_epoch().count();
  // Zero would mean the interrupter had not run, and the difference below would be meaningless.
  ASSERT_NE(interrupted_at.load(), 0);
  // A hang detector, not a timing figure: the loop polls every 100 ms.
  EXPECT_LT(std::chrono::nanoseconds(returned - interrupted_at.load()), std::chrono::seconds(5));

  const auto transitions = probe.transitions();
  ASSERT_GE(transitions.size(), 2u);
  // The second to last transition, which the size check above makes sure exists. The run must
  // report Pausing first and then end paused, with the stage back at Patching.
  EXPECT_EQ(transitions[transitions.size() - 2].stage, Stage::Pausing);
  EXPECT_TRUE(transitions.back().paused);
  EXPECT_EQ(transitions.back().stage, Stage::Patching);
  // The transfer writes under "downloading", so an interrupted install must not have placed
  // anything in "content".
  EXPECT_TRUE(fs::is_empty(content()));

  // The threads are gone: nothing changes in "downloading" any more.
  const Sums stopped = b2sums(install / "downloading");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(b2sums(install / "downloading"), stopped);

  // Removes the delay on the blocks, so the resumed run is not slowed as well.
  world.store().clear_faults();
  world.patch(install, Release::None, Release::First, probe.sender);
  expect_finished(world.b2sums_of(Release::First), world.release(Release::First).build.build_id);
}

TEST_F(DriverTest, SetInterruptTouchesNothing) {
  AppSenderProbe probe;
  interrupt::Interrupt interrupt;
  // Raised before the patch is called, so the very first check of it must stop the run.
  interrupt.interrupt();
  try {
    world.patch(install, Release::None, Release::First, probe.sender, DriverWorld::default_environment(), interrupt);
    FAIL() << "the patch ran";
  } catch (const Error& e) {
    EXPECT_EQ(kind_of(e), Kind::Interrupted);
  }
  // Covers the whole install directory, not just "content": not even a journal or a "downloading"
  // directory may appear.
  EXPECT_TRUE(fs::is_empty(install));
  // The host must not be told of a patch that did not begin.
  EXPECT_TRUE(probe.transitions().empty());
}

}  // namespace
}  // namespace tessaron::patch::patcher
