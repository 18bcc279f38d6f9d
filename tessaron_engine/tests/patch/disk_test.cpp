#include "tessaron/patch/disk.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "support/planted_link.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/forwarding_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::patch::disk {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_testing::FaultInjectingFileSystem;
using tessaron_testing::FsOp;
using test_support::AppSenderProbe;

using Files = std::map<std::string, manifest::File>;

// Only the size of an entry is filled in, the part of a manifest file these tests depend on. A
// path listed twice would keep its last size, since the map holds one entry per path.
Files files_of(const std::vector<std::pair<std::string, std::uint64_t>>& sizes) {
  Files files;
  for (const auto& [path, size] : sizes) files[path].size = size;
  return files;
}

// An error that is not a TessaronError comes back as UnknownError, so a comparison with the
// expected kind fails with a readable mismatch instead of following a null pointer.
Kind kind_of(const Error& e) {
  const auto* kind = e.as<TessaronError>();
  return kind ? kind->kind() : Kind::UnknownError;
}

// Filters by level and target, so messages of other modules do not disturb the exact comparisons
// below.
std::vector<std::string> disk_log() { return LogCapture::instance().messages(Level::Debug, "tessaron::patch::disk"); }

// A drive of chosen size, or one that cannot be asked; it records what it was
// asked about.
class FakeDrive final : public sysinfo::DriveQuery {
 public:
  // Total, available and free all differ, so a test can tell which figure was used: a limit of 500
  // can only be the available one.
  std::optional<sysinfo::disk::DiskSpace> space = sysinfo::disk::DiskSpace(1000, 500, 600);
  // An errno value to throw. It is tested before space is used, so it wins when both are set.
  std::optional<int> fails_with;
  // Mutable because get_drive is const in the interface, while the fake still has to note the
  // call.
  mutable std::vector<fs::path> asked;

  // The path is noted before the possible throw, so a refused query leaves its trace as well.
  sysinfo::disk::Drive get_drive(const fs::path& path) const override {
    asked.push_back(path);
    if (fails_with) throw tessaron_error::io_error(*fails_with);
    sysinfo::disk::Drive drive;
    drive.disk_space = space;
    drive.name = "unknown";
    return drive;
  }
};

class DiskTest : public ::testing::Test {
 protected:
  // The capture is one instance shared by the whole process. Without this, messages of an earlier
  // test would show up in the exact log comparisons.
  void SetUp() override { LogCapture::instance().clear(); }

  // Throws when the file is missing, so a file that was not allocated fails the test rather than
  // reading as size zero.
  std::uint64_t size_of(const AbsolutePath& dir, const std::string& relative) {
    return fs::file_size(dir.path() / relative);
  }

  // Declaration order matters here: install_ is built from tmp_, and content_ and downloading_
  // from install_. They are only paths, and nothing below tmp_ exists until a test or the tested
  // function makes it.
  tessaron_testing::TempDir tmp_{"tessaron-disk"};
  const AbsolutePath install_ = AbsolutePath::with_path(tmp_.path() / "install");
  const AbsolutePath content_ = get_content_dir(install_);
  const AbsolutePath downloading_ = get_downloading_dir(install_);
  // Handed to prepare by the tests. It stays unset unless a test calls interrupt() on it.
  interrupt::Interrupt interrupt_;
  // With no fault planned it passes calls on and counts them by kind. The counts add up over the
  // whole test, which matters where prepare runs twice.
  FaultInjectingFileSystem faulty_;
};

// Both directories are direct children of the install. Tests that look for stray files beside them
// rely on this.
TEST_F(DiskTest, WorkingDirectoriesOfAnInstall) {
  EXPECT_EQ(content_.path(), tmp_.path() / "install" / "content");
  EXPECT_EQ(downloading_.path(), tmp_.path() / "install" / "downloading");
}

// The three sizes cover a plain file, a file in a nested directory that has to be made first, and
// an empty file, which must still come into being. Together they give the 5003 bytes of the log
// line.
TEST_F(DiskTest, PrepareAllocatesEveryFileAtItsSizeWithoutWritingAByte) {
  AppSenderProbe probe;
  const Files files = files_of({{"a.bin", 5000}, {"dir/sub/b.bin", 3}, {"empty.bin", 0}});
  prepare(content_, downloading_, files, &probe.sender, interrupt_, faulty_);

  EXPECT_TRUE(fs::is_directory(content_.path()));
  EXPECT_EQ(size_of(downloading_, "a.bin"), 5000u);
  EXPECT_EQ(size_of(downloading_, "dir/sub/b.bin"), 3u);
  EXPECT_EQ(size_of(downloading_, "empty.bin"), 0u);
  // Files get their size by setting the length, not by writing zeros.
  EXPECT_EQ(faulty_.calls(FsOp::WriteAt), 0u);
  // The root, then each parent once: "downloading" (shared by two files) and
  // "downloading/dir/sub".
  EXPECT_EQ(faulty_.calls(FsOp::CreateDirectories), 3u);

  // Forced at the start and the end; the clock stood still in between.
  AppSenderProbe::Steps steps;
  for (const auto& t : probe.transitions()) {
    EXPECT_EQ(t.stage, Stage::AllocatingDisk);
    steps.emplace_back(t.progress, t.total);
  }
  // The total is one more than the number of files because making the content root counts as a
  // step: 3 files + 1 root = 4.
  EXPECT_EQ(steps, (AppSenderProbe::Steps{{0, 4}, {4, 4}}));

  EXPECT_EQ(disk_log(), (std::vector<std::string>{
                            "[prepare] Allocating disk space, 3 files to allocate.",
                            "[prepare] Finished allocating disk space, 5003 bytes allocated, 0 byte deallocated, 3 "
                            "files allocated, 0 files skipped, 0 files resized.",
                        }));
}

// Covers the three states an existing file can be in. Cutting 100 to 60 frees 40 bytes, growing 4
// to 30 adds 26, and the file already at 10 counts as skipped. These are the figures in the log
// line.
TEST_F(DiskTest, PrepareSkipsFilesOfTheRightLengthAndResizesTheOthers) {
  fs::create_directories(downloading_.path());
  tessaron_testing::write_file(downloading_.path() / "right.bin", std::string(10, 'r'));
  tessaron_testing::write_file(downloading_.path() / "long.bin", std::string(100, 'l'));
  tessaron_testing::write_file(downloading_.path() / "short.bin", std::string(4, 's'));
  const Files files = files_of({{"right.bin", 10}, {"long.bin", 60}, {"short.bin", 30}});

  // With no root given, the content directory is left alone and only the parents of the files are
  // made.
  prepare(std::nullopt, downloading_, files, nullptr, interrupt_, faulty_);
  EXPECT_EQ(faulty_.calls(FsOp::Open), 2u);  // the file of the right length is not opened
  EXPECT_EQ(size_of(downloading_, "long.bin"), 60u);
  EXPECT_EQ(size_of(downloading_, "short.bin"), 30u);
  // Resizing keeps what the file held below its new end.
  EXPECT_EQ(tessaron_testing::read_file(downloading_.path() / "short.bin"), "ssss" + std::string(26, '\0'));
  EXPECT_EQ(disk_log().back(),
            "[prepare] Finished allocating disk space, 26 bytes allocated, 40 byte deallocated, 0 files allocated, "
            "1 files skipped, 2 files resized.");

  // A second run finds everything allocated.
  LogCapture::instance().clear();
  prepare(std::nullopt, downloading_, files, nullptr, interrupt_, faulty_);
  // The count is still the 2 of the first run, so the second run opened nothing.
  EXPECT_EQ(faulty_.calls(FsOp::Open), 2u);
  EXPECT_EQ(disk_log().back(),
            "[prepare] Finished allocating disk space, 0 bytes allocated, 0 byte deallocated, 0 files allocated, 3 "
            "files skipped, 0 files resized.");
}

TEST_F(DiskTest, PrepareWithNoFilesStillMakesTheRoot) {
  AppSenderProbe probe;
  prepare(content_, downloading_, {}, &probe.sender, interrupt_);
  EXPECT_TRUE(fs::is_directory(content_.path()));
  // Directories are made from the parents of the files, so an empty list gives no reason to create
  // "downloading".
  EXPECT_FALSE(fs::exists(downloading_.path()));
  // Only the root step remains, so the total is 1 and not 0, and the bar still runs to its end.
  EXPECT_EQ(probe.progress_steps(), (AppSenderProbe::Steps{{0, 1}, {1, 1}}));
  EXPECT_EQ(disk_log().back(),
            "[prepare] Finished allocating disk space, 0 bytes allocated, 0 byte deallocated, 0 files allocated, 0 "
            "files skipped, 0 files resized.");
}

TEST_F(DiskTest, PrepareSendsThrottledProgressBetweenFiles) {
  AppSenderProbe probe;
  // Each look at the clock moves it on by 300 ms, enough to get past the throttle after each file.
  // With a still clock only the forced first and last steps would be sent.
  probe.tick_on_every_reading(std::chrono::milliseconds(300));
  prepare(std::nullopt, downloading_, files_of({{"a", 1}, {"b", 1}, {"c", 1}}), &probe.sender, interrupt_);
  // No root is given, so the total is 3. The last pair comes twice: once after the third file and
  // once from the forced step at the end.
  EXPECT_EQ(probe.progress_steps(), (AppSenderProbe::Steps{{0, 3}, {1, 3}, {2, 3}, {3, 3}, {3, 3}}));
}

TEST_F(DiskTest, PrepareStopsAtTheInterruptBeforeTheNextFile) {
  // Raised before the call, so prepare has to notice it ahead of its first file.
  interrupt_.interrupt();
  const Error e = failure_of([&] { prepare(content_, downloading_, files_of({{"a", 1}}), nullptr, interrupt_); });
  EXPECT_TRUE(tessaron_error::is_interrupted(e)) << e.debug();
  // The file must not exist at all, not even with length zero.
  EXPECT_FALSE(fs::exists(downloading_.path() / "a"));
}

TEST_F(DiskTest, PrepareFailuresNameTheirPlaceAndKeepWhatWasAllocated) {
  struct Case {
    const char* what;
    // Runs before prepare to put files in place, and is null for cases that start from nothing.
    std::function<void(const fs::path& downloading)> setup;
    FsOp op;
    // Counted from 1 over the calls of that one operation, so it depends on the order in which
    // prepare works.
    std::uint64_t nth;
    int error;
    std::string display;  // "$D" stands for the downloading directory, "$C" for content
  };
  // The numbers follow prepare's order. Directories are made as content (1), downloading (2),
  // downloading/z (3), and files are opened as a.bin (1), b.bin (2). Failures of making or opening
  // carry a place and a path, while those of setting a length or reading a status show the bare
  // system error.
  const std::vector<Case> cases = {
      {"the root cannot be made", nullptr, FsOp::CreateDirectories, 1, EACCES,
       "[tessaron::patch::disk:61] $C: Permission denied (os error 13)"},
      {"a parent directory cannot be made", nullptr, FsOp::CreateDirectories, 3, EACCES,
       "[tessaron::patch::disk:72] $D/z: Permission denied (os error 13)"},
      {"a new file cannot be made", nullptr, FsOp::Open, 2, ENOSPC,
       "[tessaron::patch::disk:95] $D/b.bin: No space left on device (os error 28)"},
      {"an existing file of the wrong length cannot be opened",
       [](const fs::path& downloading) {
         // The file holds 1 byte where 8 are wanted, so prepare opens it for resizing instead of
         // creating it.
         fs::create_directories(downloading);
         tessaron_testing::write_file(downloading / "b.bin", "x");
       },
       FsOp::Open, 2, EACCES, "[tessaron::patch::disk:107] $D/b.bin: Permission denied (os error 13)"},
      {"a length cannot be set", nullptr, FsOp::SetLen, 2, EFBIG, "File too large (os error 27)"},
      {"a status fails for another reason than absence", nullptr, FsOp::Status, 2, EACCES,
       "Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no install at all. Files left from the case before would be skipped
    // and shift the call numbers.
    fs::remove_all(install_.path());
    if (c.setup) c.setup(downloading_.path());
    // A new instance for each case, so its counts start again at zero.
    FaultInjectingFileSystem faulty;
    faulty.fail_nth(c.op, c.nth, c.error);
    const Files files = files_of({{"a.bin", 7}, {"b.bin", 8}, {"z/c.bin", 9}});
    const Error e = failure_of([&] { prepare(content_, downloading_, files, nullptr, interrupt_, faulty); });
    std::string expected = c.display;
    // The temporary directory's name is not known in advance, so the marker is replaced here. One
    // replacement is enough because a message holds at most one marker.
    if (auto at = expected.find("$D"); at != std::string::npos) expected.replace(at, 2, downloading_.path().native());
    if (auto at = expected.find("$C"); at != std::string::npos) expected.replace(at, 2, content_.path().native());
    EXPECT_EQ(e.display(), expected);
    // When the root itself fails no file has been reached, so there is nothing kept to look at.
    if (c.op != FsOp::CreateDirectories || c.nth != 1) {
      // The first file is whole, and a later run skips it.
      EXPECT_EQ(size_of(downloading_, "a.bin"), 7u);
      // Runs without the faults over what the failed run left, which has to be a valid starting
      // point.
      prepare(content_, downloading_, files, nullptr, interrupt_);
      EXPECT_EQ(size_of(downloading_, "z/c.bin"), 9u);
    }
  }
}

// "downloading" is the engine's own: a symbolic link found there (to an
// outside file of just the right length, say) is removed and the file made
// anew in its place, so nothing is later written through it. In a directory
// of the user's (a repair's "content"), the user's links are followed.
TEST_F(DiskTest, PrepareRemovesLinksFromTheEnginesDirectoryAndFollowsTheUsers) {
  // The owner argument decides what becomes of a link, so the same planted link appears under both
  // owners with opposite results.
  const struct {
    test_support::PlantedLink planted;
    DirectoryOwner owner;
    bool link_kept;
  } cases[] = {
      {{"a link of the right length in place of a file", "downloading/a.bin", "a.bin"}, DirectoryOwner::Engine, false},
      {{"a link in place of a directory", "downloading/z", "z"}, DirectoryOwner::Engine, false},
      {{"\"downloading\" itself a link", "downloading", ""}, DirectoryOwner::Engine, false},
      {{"the user's link of the right length", "downloading/a.bin", "a.bin"}, DirectoryOwner::User, true},
  };
  const Files files = files_of({{"a.bin", 7}, {"z/c.bin", 9}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted.what);
    // Takes away the temporary directory itself. The create_directories call below brings it back
    // along with "outside".
    fs::remove_all(tmp_.path());
    const fs::path outside = tmp_.path() / "outside";
    fs::create_directories(outside / "z");
    // "outside" is 7 bytes and "outside!!" is 9, exactly the sizes asked for. Length alone
    // therefore cannot tell prepare that it is looking through a link.
    tessaron_testing::write_file(outside / "a.bin", "outside");
    tessaron_testing::write_file(outside / "z" / "c.bin", "outside!!");
    test_support::plant(c.planted, install_.path(), outside);

    prepare(content_, downloading_, files, nullptr, interrupt_, tessaron_fs::system_file_system(), c.owner);
    // is_symlink looks at the entry itself, so this tells a kept link from a real file or
    // directory put in its place.
    EXPECT_EQ(fs::is_symlink(install_.path() / c.planted.link), c.link_kept);
    // Holds for both owners: the engine's links are removed without touching their target, and the
    // user's file already has the right length, so it is left as it is.
    EXPECT_EQ(tessaron_testing::read_file(outside / "a.bin"), "outside");
    EXPECT_EQ(tessaron_testing::read_file(outside / "z" / "c.bin"), "outside!!");
    if (!c.link_kept) {
      // symlink_status does not follow links. Plain is_directory would also accept a link to a
      // directory and hide a failure.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(downloading_.path())));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(downloading_.path() / "z")));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(downloading_.path() / "a.bin")));
      EXPECT_EQ(size_of(downloading_, "a.bin"), 7u);
      EXPECT_EQ(size_of(downloading_, "z/c.bin"), 9u);
    }
  }
}

TEST_F(DiskTest, PrepareAndValidationRefuseAPathThatWouldLeaveTheDirectory) {
  // Seen from "downloading", "../escape.bin" is a file directly in the install directory, which is
  // where the test looks for it afterwards.
  const Files files = files_of({{"a.bin", 1}, {"../escape.bin", 1}});
  EXPECT_EQ(failure_of([&] { validate_file_lengths(files, downloading_); }).as<tessaron_error::IoFailure>()->kind(),
            tessaron_error::IoFailure::Kind::InvalidInput);
  const Error e = failure_of([&] { prepare(std::nullopt, downloading_, files, nullptr, interrupt_); });
  EXPECT_NE(e.display().find("the path holds a \"..\" component"), std::string::npos) << e.display();
  EXPECT_FALSE(fs::exists(install_.path() / "escape.bin"));
  // A relative path with a subdirectory is accepted, so it is the ".." that is refused and not the
  // slash.
  EXPECT_NO_THROW(validate_file_lengths(files_of({{"a/b", 1}}), downloading_));
}

TEST_F(DiskTest, CleanRemovesTheDownloadingDirectoryAndNothingElse) {
  // Doing nothing also means logging nothing: the log is compared further down and holds one line,
  // from the second call.
  EXPECT_NO_THROW(clean(install_));  // nothing there yet

  fs::create_directories(downloading_.path() / "deep/er");
  tessaron_testing::write_file(downloading_.path() / "deep/er/f", "x");
  fs::create_directories(content_.path());
  clean(install_);
  EXPECT_FALSE(fs::exists(downloading_.path()));
  EXPECT_TRUE(fs::exists(content_.path()));
  // The whole log is compared, so this also shows that the directory is reported once, not once
  // for each entry inside it.
  EXPECT_EQ(disk_log(), std::vector<std::string>{"[clean] removing " + downloading_.debug()});

  // A link named "downloading" goes; what it points at stays.
  fs::create_directories(tmp_.path() / "elsewhere");
  tessaron_testing::write_file(tmp_.path() / "elsewhere/keep", "k");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", downloading_.path());
  clean(install_);
  // Looks at the link itself. A plain exists would follow it and answer for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(downloading_.path())));
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere/keep"));
}

TEST_F(DiskTest, CancelClearsTheJournalThenCleans) {
  fs::create_directories(downloading_.path());
  {
    // The inner scope closes this journal before cancel opens the same database, so cancel works
    // on what was stored.
    tessaron_journal::journal::Journal journal(install_);
    journal.set_patch_intent({"1", "2", "3", {"4"}});
    journal.log_file_intents({"a.bin"});
    journal.log_checkpoint("planned_patch");
  }
  cancel(install_);
  EXPECT_FALSE(fs::exists(downloading_.path()));
  // Opened anew, so the checks read what is on disk and not the state of an object that was alive
  // during cancel.
  tessaron_journal::journal::Journal journal(install_);
  EXPECT_EQ(journal.get_patch_intent(), std::nullopt);
  EXPECT_TRUE(journal.get_file_intents().empty());
  EXPECT_TRUE(journal.get_checkpoints().empty());
}

TEST_F(DiskTest, CancelWithoutAJournalMakesAnEmptyOne) {
  fs::create_directories(install_.path());
  // Cancelling needs no earlier patch. Opening the journal creates its database, and the missing
  // "downloading" is no error.
  cancel(install_);
  EXPECT_TRUE(fs::exists(install_.path() / "journal.sqlite"));
  EXPECT_FALSE(fs::exists(downloading_.path()));
}

TEST_F(DiskTest, CancelKeepsTheDownloadsWhenTheJournalCannotBeOpened) {
  // A directory in the journal's place cannot be opened as a database.
  fs::create_directories(install_.path() / "journal.sqlite" / "x");
  fs::create_directories(downloading_.path());
  (void)failure_of([&] { cancel(install_); });
  // This pins the order of the two steps. If cleaning came first, the downloads would be gone
  // while the journal still described them.
  EXPECT_TRUE(fs::exists(downloading_.path()));
}

TEST_F(DiskTest, DiskSpaceCheck) {
  fs::create_directories(install_.path());
  FakeDrive drive;  // 500 bytes available of 1000
  // The limit is inclusive: 500 needed with 500 available passes, and the 501 below is the first
  // value to fail.
  EXPECT_NO_THROW(check_disk_space(install_, 500, drive));
  // One query for one check, made with the install directory itself because it exists.
  EXPECT_EQ(drive.asked, std::vector<fs::path>{install_.path()});

  const Error low = failure_of([&] { check_disk_space(install_, 501, drive); });
  ASSERT_EQ(kind_of(low), Kind::DiskSpaceLow) << low.debug();
  EXPECT_EQ(tessaron_error::code(low), 2022);
  const auto* kind = low.as<TessaronError>();
  // The error carries all three figures as typed fields. Available is 500, so the 600 free bytes
  // are not what is reported.
  EXPECT_EQ(kind->field<tessaron_error::ByteSize>("required")->bytes, 501u);
  EXPECT_EQ(kind->field<tessaron_error::ByteSize>("available")->bytes, 500u);
  EXPECT_EQ(kind->field<tessaron_error::ByteSize>("total")->bytes, 1000u);

  // The drive answers but knows no space. That is a different kind from the failing query further
  // down, even though neither gives a figure.
  drive.space.reset();
  EXPECT_EQ(kind_of(failure_of([&] { check_disk_space(install_, 1, drive); })), Kind::DiskSpaceQueryFailed);

  // space is still empty here, but the fake throws before it is used, so the result must be
  // InvalidDrive.
  drive.fails_with = EIO;
  const Error invalid = failure_of([&] { check_disk_space(install_, 1, drive); });
  ASSERT_EQ(kind_of(invalid), Kind::InvalidDrive);
  // The path tells which directory was asked about, and the inner error keeps the system's own
  // reason.
  EXPECT_EQ(*invalid.as<TessaronError>()->field<std::string>("path"), install_.path().native());
  EXPECT_EQ(invalid.as<TessaronError>()->field<Error>("inner")->display(), "Input/output error (os error 5)");
}

TEST_F(DiskTest, DiskSpaceOfAnInstallThatDoesNotExistYetIsItsParents) {
  FakeDrive drive;
  check_disk_space(install_, 1, drive);
  // The install directory is missing, so the drive is asked about the directory one level up,
  // which does exist.
  EXPECT_EQ(drive.asked, std::vector<fs::path>{tmp_.path()});
}

TEST_F(DiskTest, WriteabilityProbe) {
  fs::create_directories(install_.path());
  EXPECT_NO_THROW(check_writeable(install_));
  EXPECT_FALSE(fs::exists(install_.path() / ".tessaron-permissions-test"));

  tessaron_testing::write_file(tmp_.path() / "file", "f");
  // A regular file is turned away with its own kind, so the caller can tell a wrong path from a
  // missing permission.
  const Error not_dir = failure_of([&] { check_writeable(AbsolutePath::with_path(tmp_.path() / "file")); });
  ASSERT_EQ(kind_of(not_dir), Kind::NotDirectory);
  EXPECT_EQ(not_dir.display(), "Path not a directory. Path=" + (tmp_.path() / "file").native());

  FaultInjectingFileSystem refusing;
  // Opening the probe is the only way this check opens a file, so failing the first open stands
  // for a directory that refuses new files.
  refusing.fail_nth(FsOp::Open, 1, EACCES);
  const Error denied = failure_of([&] { check_writeable(install_, refusing); });
  ASSERT_EQ(kind_of(denied), Kind::DiskPermissionDenied);
  EXPECT_EQ(denied.display(), "Permission denied. path=" + install_.path().native());

  // Unreadable metadata does not decide: the probe does.
  FaultInjectingFileSystem blind;
  // Fails the look at the directory before the probe. Treating that as a refusal would reject
  // directories that can in fact be written.
  blind.fail_nth(FsOp::Status, 1, EACCES);
  EXPECT_NO_THROW(check_writeable(install_, blind));
}

TEST_F(DiskTest, TheProbeOfAMissingDirectoryLeavesNoTrace) {
  // Three levels are missing, so the nearest existing ancestor is the temporary directory.
  // Checking that "not" is absent covers the deeper levels too.
  const AbsolutePath missing = AbsolutePath::with_path(tmp_.path() / "not/yet/there");
  EXPECT_NO_THROW(check_writeable(missing));
  EXPECT_FALSE(fs::exists(tmp_.path() / "not"));
  EXPECT_TRUE(fs::exists(tmp_.path()));
}

// Records the probe's calls and passes them on to `inner`.
class ProbeRecorder final : public tessaron_testing::ForwardingFileSystem {
 public:
  // Noted before the call is passed on, so an attempt that is refused because the name exists is
  // counted too.
  std::unique_ptr<tessaron_fs::File> open(const fs::path& path, tessaron_fs::OpenMode mode) const override {
    opened.emplace_back(path, mode);
    return ForwardingFileSystem::open(path, mode);
  }
  void unlink(const fs::path& path) const override {
    unlinked.push_back(path);
    ForwardingFileSystem::unlink(path);
  }
  // Recorded so that a test can show the probe makes no directory.
  void create_directories(const fs::path& path) const override {
    created.push_back(path);
    ForwardingFileSystem::create_directories(path);
  }

  // Mutable because the overridden methods are const. Entries stand in call order, and a recorder
  // used for two checks keeps the calls of both.
  mutable std::vector<std::pair<fs::path, tessaron_fs::OpenMode>> opened;
  mutable std::vector<fs::path> unlinked;
  mutable std::vector<fs::path> created;
};

// The names in `dir`, sorted.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> names;
  // The order of directory_iterator is unspecified, so the names are sorted before they are
  // compared with a fixed list.
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The probe is one new file in the queried directory, or in its nearest
// existing ancestor, unlinked by its own name: no directory is made and
// nothing else is removed.
TEST_F(DiskTest, TheProbeIsOneNewFileRemovedByItsOwnName) {
  fs::create_directories(install_.path());
  // A bystander file. It must be the only entry before and after each probe.
  tessaron_testing::write_file(install_.path() / "keep", "k");
  struct Case {
    const char* what;
    AbsolutePath queried;
    // The directory the probe is expected to appear in, which for a missing path is not the one
    // queried.
    fs::path holder;
  };
  const std::vector<Case> cases = {
      {"an existing directory", install_, install_.path()},
      {"a missing directory", install_.join("a/b/c"), install_.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProbeRecorder recorder;
    EXPECT_NO_THROW(check_writeable(c.queried, recorder));
    // Stops the test unless there was exactly one open, since the next line reads the first
    // element.
    ASSERT_EQ(recorder.opened.size(), 1u);
    const auto& [probe, mode] = recorder.opened[0];
    // CreateNew fails on a name that exists, so the probe cannot open a file that was there before
    // it.
    EXPECT_EQ(mode, tessaron_fs::OpenMode::CreateNew);
    EXPECT_EQ(probe.parent_path(), c.holder);
    EXPECT_TRUE(probe.filename().string().starts_with(".tessaron-permissions-test-")) << probe;
    // The path unlinked is the very path that was opened, so nothing is removed by pattern or by
    // directory.
    EXPECT_EQ(recorder.unlinked, std::vector<fs::path>{probe});
    EXPECT_TRUE(recorder.created.empty());
    EXPECT_EQ(listing(install_.path()), std::vector<std::string>{"keep"});
  }
}

// Regression: the probe was a fixed name made with its parents and removed
// with everything in it, so a user's directory of that name went, and so did
// a whole tree when a NUL cut the probe's path short.
TEST_F(DiskTest, TheProbeRemovesNothingItDidNotCreate) {
  // Lies under the bare name the probe's own names begin with, and holds a file, so removing it
  // would lose data.
  fs::create_directories(install_.path() / ".tessaron-permissions-test");
  tessaron_testing::write_file(install_.path() / ".tessaron-permissions-test" / "save.dat", "mine");
  FakeDrive drive;
  EXPECT_NO_THROW(check_writeable(install_));
  // query_directory runs a probe as well, so it is held to the same rule.
  EXPECT_TRUE(query_directory(install_, tessaron_fs::system_file_system(), drive).has_permission);
  EXPECT_EQ(tessaron_testing::read_file(install_.path() / ".tessaron-permissions-test" / "save.dat"), "mine");
  EXPECT_EQ(listing(install_.path()), std::vector<std::string>{".tessaron-permissions-test"});

  // A file already under the name the probe takes next is passed over, not
  // opened: the probe moves on to the following name.
  ProbeRecorder recorder;
  // This call serves to learn the current number from the name the probe used.
  check_writeable(install_, recorder);
  ASSERT_EQ(recorder.opened.size(), 1u);
  const std::string name = recorder.opened[0].first.filename().string();
  const std::size_t dash = name.rfind('-');
  // Adds one to the number after the last dash: a name ending in -5 gives one ending in -6. This
  // relies on the number growing by one with each name taken.
  const std::string next = name.substr(0, dash + 1) + std::to_string(std::stoull(name.substr(dash + 1)) + 1);
  tessaron_testing::write_file(install_.path() / next, "not the probe's");
  check_writeable(install_, recorder);
  // If the first probe ended in -5, the second check tries -6, finds it taken, and succeeds with
  // -7. That makes three opens in all.
  ASSERT_EQ(recorder.opened.size(), 3u);
  EXPECT_EQ(recorder.opened[1].first.filename(), next);
  // Only the probes that were created are unlinked, -5 and -7 in that example. The refused name is
  // left alone.
  EXPECT_EQ(recorder.unlinked.size(), 2u);
  EXPECT_EQ(recorder.unlinked[1], recorder.opened[2].first);
  EXPECT_EQ(tessaron_testing::read_file(install_.path() / next), "not the probe's");
}

TEST_F(DiskTest, AProbeThatCannotBeMadeOrRemovedIsADeniedPermission) {
  fs::create_directories(install_.path());
  struct Case {
    const char* what;
    FsOp op;
    // Chooses between failing the first call only and failing every call from the first on. With a
    // single EEXIST the probe would just take the next name and succeed.
    bool repeat;
    int error;
    std::uint64_t opens;
  };
  // Only a taken name leads to another try, and after eight of them the check gives up. Other
  // errors end it at the first open.
  const std::vector<Case> cases = {
      {"the create is refused", FsOp::Open, false, EACCES, 1},
      {"every name is taken", FsOp::Open, true, EEXIST, 8},
      {"the close fails", FsOp::Close, false, EIO, 1},
      {"the unlink fails", FsOp::Unlink, false, EACCES, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FaultInjectingFileSystem faulty;
    c.repeat ? faulty.fail_from(c.op, 1, c.error) : faulty.fail_nth(c.op, 1, c.error);
    const Error denied = failure_of([&] { check_writeable(install_, faulty); });
    ASSERT_EQ(kind_of(denied), Kind::DiskPermissionDenied);
    // The message names the directory that was asked about, not the probe file, whose name would
    // mean nothing to a user.
    EXPECT_EQ(denied.display(), "Permission denied. path=" + install_.path().native());
    EXPECT_EQ(faulty.calls(FsOp::Open), c.opens);
    EXPECT_EQ(faulty.calls(FsOp::CreateDirectories), 0u);
    // A probe that was made is removed even when its close failed.
    if (c.op != FsOp::Unlink) {
      EXPECT_TRUE(listing(install_.path()).empty());
    }
    // The case with the failing unlink leaves its probe behind, so the directory is emptied to
    // give each case the same start.
    for (const auto& entry : fs::directory_iterator(install_.path())) fs::remove(entry.path());
  }
}

TEST_F(DiskTest, DirectoryQuery) {
  FakeDrive drive;
  // A path that does not exist is described by its parent.
  const DirectoryInfo info = query_directory(install_, tessaron_fs::system_file_system(), drive);
  // The permission belongs to the parent as well: the temporary directory can be written, so the
  // missing install counts as permitted.
  EXPECT_EQ(info, (DirectoryInfo{true, sysinfo::disk::DiskSpace(1000, 500, 600)}));
  EXPECT_EQ(drive.asked, std::vector<fs::path>{tmp_.path()});
  EXPECT_EQ(debug_string(info),
            "DirectoryInfo { has_permission: true, drive: DiskSpace { total: 1000, available: 500, free: 600 } }");

  // A regular file cannot hold the probe, but its drive is still described.
  tessaron_testing::write_file(tmp_.path() / "file", "f");
  // Unlike check_writeable, which throws for a regular file, the query reports the refusal as a
  // value and still gives the space.
  EXPECT_EQ(query_directory(AbsolutePath::with_path(tmp_.path() / "file"), tessaron_fs::system_file_system(), drive),
            (DirectoryInfo{false, sysinfo::disk::DiskSpace(1000, 500, 600)}));

  // A drive that cannot be asked makes the whole query throw, since there is no space to report.
  drive.fails_with = EACCES;
  EXPECT_EQ(kind_of(failure_of([&] { query_directory(install_, tessaron_fs::system_file_system(), drive); })),
            Kind::InvalidDrive);
  // The errno has to be cleared first, or the fake would go on throwing and the empty space would
  // not be reached.
  drive.fails_with.reset();
  drive.space.reset();
  EXPECT_EQ(kind_of(failure_of([&] { query_directory(install_, tessaron_fs::system_file_system(), drive); })),
            Kind::DiskSpaceQueryFailed);
}


// Enough files for `prepare` to spread them over threads, in nested
// directories that share parts of their paths; sizes 0 to 299.
Files nested_build() {
  Files files;
  for (int i = 0; i < 300; ++i) {
    // Multiples of 3 go directly into a d directory, the others one level deeper. For example 3
    // gives d3/f3.bin, and 10 gives d3/e0/f10.bin. The number in the file name keeps each path
    // unique.
    const std::string path = "d" + std::to_string(i % 7) + (i % 3 == 0 ? "" : "/e" + std::to_string(i % 5)) + "/f" +
                             std::to_string(i) + ".bin";
    manifest::File file;
    file.size = static_cast<std::uint64_t>(i);
    files.emplace(path, std::move(file));
  }
  return files;
}

// Refuses to open the files named, whichever thread asks.
class RefusingOpens final : public tessaron_testing::ForwardingFileSystem {
 public:
  // Names are relative to the directory being prepared, with forward slashes, as they stand in the
  // manifest.
  explicit RefusingOpens(std::set<std::string> refused) : refused_(std::move(refused)) {}
  std::unique_ptr<tessaron_fs::File> open_owned(const fs::path& dir, const fs::path& relative,
                                                tessaron_fs::OpenMode mode) const override {
    // Throws before passing the call on, so a refused file is not created.
    if (refused_.contains(relative.generic_string())) throw tessaron_error::io_error(EACCES);
    return ForwardingFileSystem::open_owned(dir, relative, mode);
  }

 private:
  // Const, so the threads of prepare can search it at the same time without a lock.
  const std::set<std::string> refused_;
};

TEST_F(DiskTest, PrepareOfManyFilesInNestedDirectories) {
  AppSenderProbe probe;
  const Files files = nested_build();
  prepare(content_, downloading_, files, &probe.sender, interrupt_, faulty_);
  // Checks each file by itself, including f0.bin with length 0.
  for (const auto& [path, file] : files) EXPECT_EQ(size_of(downloading_, path), file.size) << path;
  // The root, then each parent directory once (the d and e directories).
  std::set<fs::path> directories;
  // Counts the directories that really exist: 7 d directories and 5 e directories in each make 42,
  // so 43 calls with the root. No file lies directly in "downloading", so it needs no call of its
  // own.
  for (const auto& entry : fs::recursive_directory_iterator(downloading_.path())) {
    if (entry.is_directory()) directories.insert(entry.path());
  }
  EXPECT_EQ(faulty_.calls(FsOp::CreateDirectories), 1 + directories.size());
  const auto steps = probe.progress_steps();
  ASSERT_FALSE(steps.empty());
  // With several threads the number of steps in between is not fixed, so only their order is
  // checked. Pairs compare by progress first, so a step that went backwards would show.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  // 300 files and the root give 301, and the last step must reach it. The 44850 bytes in the log
  // line are the sum of 0 to 299.
  EXPECT_EQ(steps.back(), (std::pair<std::uint64_t, std::uint64_t>{301, 301}));
  EXPECT_EQ(disk_log().back(),
            "[prepare] Finished allocating disk space, 44850 bytes allocated, 0 byte deallocated, 300 files "
            "allocated, 0 files skipped, 0 files resized.");
}

TEST_F(DiskTest, PrepareOfManyFilesReportsTheFirstFailingFile) {
  const Files files = nested_build();
  std::vector<std::string> order;
  // The map iterates in sorted path order, so an index here is a file's rank in the list prepare
  // is given, not the number in its name.
  for (const auto& entry : files) order.push_back(entry.first);
  // Three failures, the first of them in the files' order in the middle.
  RefusingOpens refusing({order[250], order[120], order[121]});
  const Error e = failure_of([&] { prepare(content_, downloading_, files, nullptr, interrupt_, refusing); });
  // Threads may run into the three refusals in another order, yet the one reported is the earliest
  // by file order, index 120. This keeps the error the same from run to run.
  EXPECT_EQ(e.display(), "[tessaron::patch::disk:95] " + (downloading_.path() / order[120]).native() +
                             ": Permission denied (os error 13)");
  // Every file before it is allocated, and a later run completes the rest.
  for (std::size_t i = 0; i < 120; ++i) EXPECT_EQ(size_of(downloading_, order[i]), files.at(order[i]).size);
  // Uses the default file system, so the refusals are gone and only what is missing has to be
  // made.
  prepare(content_, downloading_, files, nullptr, interrupt_);
  for (const auto& [path, file] : files) EXPECT_EQ(size_of(downloading_, path), file.size) << path;
}

TEST_F(DiskTest, PrepareOfManyFilesStopsAtTheInterrupt) {
  const Files files = nested_build();
  // Index 100 counted from zero, so 100 files stand before it in the order.
  const std::string hundredth = std::next(files.begin(), 100)->first;
  // The interrupt arrives while the hundredth file is made.
  class Interrupting final : public tessaron_testing::ForwardingFileSystem {
   public:
    // Keeps its own copy of the interrupt. Copies share their state, which is how raising this one
    // reaches the prepare that was given the fixture's.
    Interrupting(const interrupt::Interrupt& interrupt, std::string at) : interrupt_(interrupt), at_(std::move(at)) {}
    std::unique_ptr<tessaron_fs::File> open_owned(const fs::path& dir, const fs::path& relative,
                                                  tessaron_fs::OpenMode mode) const override {
      // Raised before the call is passed on, and the file itself is still made. The interrupt
      // stops later files, not the one in progress.
      if (relative.generic_string() == at_) interrupt_.interrupt();
      return ForwardingFileSystem::open_owned(dir, relative, mode);
    }

   private:
    interrupt::Interrupt interrupt_;
    const std::string at_;
  } interrupting(interrupt_, hundredth);
  const Error e = failure_of([&] { prepare(content_, downloading_, files, nullptr, interrupt_, interrupting); });
  EXPECT_TRUE(tessaron_error::is_interrupted(e)) << e.debug();
  std::size_t made = 0;
  // Adds a bool, so only regular files count and the directories add nothing.
  for (const auto& entry : fs::recursive_directory_iterator(downloading_.path())) made += entry.is_regular_file();
  // The files at index 0 to 100 are 101 files and must be finished. Threads may have gone a little
  // further, so this is a lower limit, while the next line shows that work did stop before all
  // 300.
  EXPECT_GE(made, 101u);
  EXPECT_LT(made, files.size());
}

}  // namespace
}  // namespace tessaron::patch::disk
