#include "tessaron/patch/finalize.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "support/planted_link.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_parcel/relative_path.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/forwarding_file_system.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::patch::patcher {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_error::testing::failure_of;
using tessaron_journal::model::FileIntent;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_testing::FaultInjectingFileSystem;
using tessaron_testing::FsOp;
using tessaron_testing::read_file;
using tessaron_testing::write_file;
using test_support::AppSenderProbe;

std::vector<plan::MoveRecord> records_of(const std::vector<std::string>& paths) {
  std::vector<plan::MoveRecord> records;
  for (const auto& p : paths) records.push_back({tessaron_parcel::relative_path::make_shared_path(p)});
  return records;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::optional<int> os_error_of(const Error& e) {
  const auto* io = e.as<IoFailure>();
  return io ? io->raw_os_error() : std::nullopt;
}

class FinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    fs::create_directories(downloading_.path());
    fs::create_directories(content_.path());
  }

  // A file with `bytes` under `dir`, its parents made.
  void put(const AbsolutePath& dir, const std::string& relative, const std::string& bytes, unsigned mode = 0644) {
    const fs::path path = dir.path() / relative;
    fs::create_directories(path.parent_path());
    write_file(path, bytes);
    ::chmod(path.c_str(), mode);
  }

  void move(const std::vector<std::string>& paths, const std::vector<std::string>& obsolete = {}) {
    FinalizingProgress progress(probe_.sender, paths.size(), obsolete.size());
    move_files(records_of(paths), downloading_, content_, obsolete, progress, faulty_,
               [&](std::string_view step) { steps_.emplace_back(step); });
  }

  static std::vector<std::string> log(Level level) {
    return LogCapture::instance().messages(level, "tessaron::patch::patcher");
  }

  tessaron_testing::TempDir tmp_{"tessaron-finalize"};
  const AbsolutePath downloading_ = AbsolutePath::with_path(tmp_.path() / "install" / "downloading");
  const AbsolutePath content_ = AbsolutePath::with_path(tmp_.path() / "install" / "content");
  AppSenderProbe probe_;
  FaultInjectingFileSystem faulty_;
  std::vector<std::string> steps_;
};

TEST_F(FinalizeTest, MovesEachFileOverItsPlaceMakesItExecutableAndFlushesTheDirectories) {
  put(downloading_, "bin/game.exe", "new game", 0644);
  put(downloading_, "readme.txt", "new readme", 0600);
  put(content_, "readme.txt", "old readme");
  move({"bin/game.exe", "readme.txt"});

  EXPECT_EQ(read_file(content_.path() / "bin/game.exe"), "new game");
  EXPECT_EQ(read_file(content_.path() / "readme.txt"), "new readme");
  EXPECT_FALSE(fs::exists(downloading_.path() / "readme.txt"));
  EXPECT_EQ(mode_of(content_.path() / "bin/game.exe"), 0755u);
  EXPECT_EQ(mode_of(content_.path() / "readme.txt"), 0755u);
  EXPECT_EQ(steps_, (std::vector<std::string>{"moved_file", "moved_file"}));
  // "content/bin" and "content", each once.
  EXPECT_EQ(faulty_.calls(FsOp::SyncDirectory), 2u);
  EXPECT_EQ(probe_.progress_steps(), (AppSenderProbe::Steps{{1, 7}}));  // the clock stood still
  EXPECT_EQ(log(Level::Debug), (std::vector<std::string>{"[do_patch] moving 2 files."}));
}

// Records the directories flushed.
class FlushLog final : public tessaron_testing::ForwardingFileSystem {
 public:
  void sync_directory(const fs::path& dir) const override {
    {
      std::lock_guard lock(mu_);
      flushed_.insert(dir);
    }
    base().sync_directory(dir);
  }
  std::set<fs::path> flushed() const {
    std::lock_guard lock(mu_);
    return flushed_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::set<fs::path> flushed_;
};

// A directory the move makes is a new entry of its parent: the parent is
// flushed with the moves, or a power cut could lose the directory, and every
// file moved into it, under a journal that records the moves as done.
TEST_F(FinalizeTest, TheParentOfEveryDirectoryTheMoveMakesIsFlushed) {
  const struct Case {
    const char* name;
    std::vector<std::string> existing;  // directories of "content" before the move
    std::vector<std::string> paths;
    std::set<std::string> flushed;  // below "content" ("" for itself)
  } cases[] = {
      {"three levels made", {}, {"assets/dlc/pack/x.bin"}, {"", "assets", "assets/dlc", "assets/dlc/pack"}},
      {"one level made below one that exists", {"bin"}, {"bin/sub/z.bin"}, {"bin", "bin/sub"}},
      {"nothing made", {"bin"}, {"bin/z.bin"}, {"bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(content_.path());
    fs::create_directories(content_.path());
    for (const std::string& dir : c.existing) fs::create_directories(content_.path() / dir);
    for (const std::string& path : c.paths) put(downloading_, path, path);
    FlushLog log;
    FinalizingProgress progress(probe_.sender, c.paths.size(), 0);
    move_files(records_of(c.paths), downloading_, content_, {}, progress, log);
    std::set<fs::path> expected;
    for (const std::string& dir : c.flushed) expected.insert(dir.empty() ? content_.path() : content_.path() / dir);
    EXPECT_EQ(log.flushed(), expected);
  }
}

// Descriptors of this process open on files that are no longer linked.
std::size_t open_deleted_files() {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().ends_with(" (deleted)")) ++n;
  }
  return n;
}

TEST_F(FinalizeTest, ALargeFileAMoveReplacesIsHeldPastItsRenameThenLetGo) {
  // The old file is held open past the rename (which then frees nothing) and
  // let go on a thread of its own: its name shows the new file at once, and
  // nothing stays open for long.
  const std::size_t deleted_before = open_deleted_files();
  put(content_, "big.pak", "old");
  fs::resize_file(content_.path() / "big.pak", (std::uint64_t{16} << 20) + 1);
  put(downloading_, "big.pak", "new pak");
  put(content_, "small.pak", "old small");
  put(downloading_, "small.pak", "new small");
  std::vector<std::size_t> held;  // at each file's "moved_file"
  FinalizingProgress progress(probe_.sender, 2, 0);
  move_files(records_of({"big.pak", "small.pak"}), downloading_, content_, {}, progress, faulty_,
             [&](std::string_view) { held.push_back(open_deleted_files() - deleted_before); });
  // Only the large one is held (the small one the rename frees itself).
  EXPECT_EQ(held, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(read_file(content_.path() / "big.pak"), "new pak");
  EXPECT_EQ(read_file(content_.path() / "small.pak"), "new small");
  EXPECT_FALSE(fs::exists(downloading_.path() / "big.pak"));
  for (int i = 0; i < 20000 && open_deleted_files() > deleted_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(open_deleted_files(), deleted_before) << "the replaced file was never let go";
}

TEST_F(FinalizeTest, AMoveResumedAfterItsRenameWarnsAndStillMakesTheFileExecutable) {
  put(content_, "a.bin", "moved before", 0600);
  move({"a.bin"});

  EXPECT_EQ(mode_of(content_.path() / "a.bin"), 0755u);
  EXPECT_EQ(log(Level::Warn),
            (std::vector<std::string>{"Attempted to move file but it didn't exist. path=" +
                                      downloading_.join("a.bin").debug()}));
}

TEST_F(FinalizeTest, AFileMissingFromBothPlacesFailsWithThePlainNotFound) {
  const Error e = failure_of([&] { move({"gone.bin"}); });
  EXPECT_EQ(os_error_of(e), ENOENT) << e.debug();
}

TEST_F(FinalizeTest, ObsoleteFileWhereTheNewDirectoryGoesIsRemovedFirst) {
  put(content_, "data/extras", "old file");
  put(content_, "data/keep.bin", "kept");
  put(downloading_, "data/extras/one.bin", "one");
  put(downloading_, "data/extras/two.bin", "two");
  move({"data/extras/one.bin", "data/extras/two.bin"}, {"data/extras"});

  EXPECT_EQ(read_file(content_.path() / "data/extras/one.bin"), "one");
  EXPECT_EQ(read_file(content_.path() / "data/extras/two.bin"), "two");
  EXPECT_EQ(read_file(content_.path() / "data/keep.bin"), "kept");
}

TEST_F(FinalizeTest, ObsoleteDirectoryWhereTheNewFileGoesIsRemovedFirst) {
  put(content_, "data/extras/one.bin", "one");
  put(content_, "data/extras/deeper/two.bin", "two");
  fs::create_directories(content_.path() / "data/extras/empty");
  put(downloading_, "data/extras", "now a file");
  move({"data/extras"}, {"data/extras/deeper/two.bin", "data/extras/one.bin", "other.bin"});

  EXPECT_EQ(read_file(content_.path() / "data/extras"), "now a file");
}

TEST_F(FinalizeTest, AnEntryInTheWayThatIsNotObsoleteIsLeftAndNamed) {
  // A directory holding user data where the new file goes.
  put(content_, "data/extras/one.bin", "one");
  put(content_, "data/extras/user.cfg", "mine");
  put(downloading_, "data/extras", "now a file");
  Error e = failure_of([&] { move({"data/extras"}, {"data/extras/one.bin"}); });
  EXPECT_NE(e.display().find("tessaron::patch::patcher:344"), std::string::npos) << e.display();
  EXPECT_NE(e.display().find("\"data/extras/user.cfg\""), std::string::npos) << e.display();
  EXPECT_EQ(read_file(content_.path() / "data/extras/one.bin"), "one");
  EXPECT_EQ(read_file(content_.path() / "data/extras/user.cfg"), "mine");
  EXPECT_EQ(read_file(downloading_.path() / "data/extras"), "now a file");

  // A file the old build does not list where the new directory goes.
  put(content_, "saves", "mine too");
  put(downloading_, "saves/slot1", "new");
  e = failure_of([&] { move({"saves/slot1"}); });
  EXPECT_EQ(e.display().rfind("[tessaron::patch::patcher:338] ", 0), 0u) << e.display();
  EXPECT_EQ(read_file(content_.path() / "saves"), "mine too");
}

TEST_F(FinalizeTest, FailedRenameNamesTheDestinationThenTheSource) {
  put(downloading_, "a.bin", "new");
  faulty_.fail_nth(FsOp::Rename, 1, EACCES);
  const Error e = failure_of([&] { move({"a.bin"}); });
  const std::string source = downloading_.join("a.bin").path().string();
  const std::string destination = content_.join("a.bin").path().string();
  EXPECT_EQ(e.display(), "[tessaron::patch::patcher:344] " + source + ": [tessaron::patch::patcher:343] " +
                             destination + ": Permission denied (os error 13)");
}

TEST_F(FinalizeTest, PathsThatCouldLeaveTheirDirectoryAreRefused) {
  const fs::path install = tmp_.path() / "install";
  write_file(install / "victim.bin", "keep");

  Error e = failure_of([&] { move({"../victim.bin"}); });
  ASSERT_NE(e.as<IoFailure>(), nullptr) << e.debug();
  EXPECT_EQ(e.as<IoFailure>()->kind(), IoFailure::Kind::InvalidInput);
  EXPECT_TRUE(fs::is_empty(content_.path()));

  FinalizingProgress progress(probe_.sender, 0, 1);
  e = failure_of([&] { remove_files({"../victim.bin"}, content_, progress, faulty_); });
  EXPECT_NE(e.display().find("\"..\" component"), std::string::npos) << e.display();
  EXPECT_EQ(read_file(install / "victim.bin"), "keep");
}

TEST_F(FinalizeTest, RemovesFilesLeavesWhatIsGoneOrADirectory) {
  put(content_, "old.bin", "old");
  put(content_, "dir/now_a_directory/new.bin", "new");
  put(content_, "file", "a file, not a directory");
  write_file(tmp_.path() / "target.bin", "link target");
  fs::create_symlink(tmp_.path() / "target.bin", content_.path() / "link.bin");
  FinalizingProgress progress(probe_.sender, 0, 5);
  remove_files({"dir/now_a_directory", "file/under_a_file", "gone.bin", "link.bin", "old.bin"}, content_, progress,
               faulty_, [&](std::string_view step) { steps_.emplace_back(step); });

  EXPECT_FALSE(fs::exists(content_.path() / "old.bin"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(content_.path() / "link.bin")));
  EXPECT_EQ(read_file(tmp_.path() / "target.bin"), "link target");
  EXPECT_EQ(read_file(content_.path() / "dir/now_a_directory/new.bin"), "new");
  EXPECT_EQ(steps_, std::vector<std::string>(5, "removed_file"));
  EXPECT_EQ(progress.progress().progress, 6u);
  EXPECT_EQ(progress.progress().total, 10u);
}

TEST_F(FinalizeTest, FailedRemovalNamesTheFile) {
  put(content_, "old.bin", "old");
  faulty_.fail_nth(FsOp::Unlink, 1, EBUSY);
  FinalizingProgress progress(probe_.sender, 0, 1);
  const Error e = failure_of([&] { remove_files({"old.bin"}, content_, progress, faulty_); });
  EXPECT_EQ(e.display(), "[tessaron::patch::patcher:366] " + content_.join("old.bin").path().string() +
                             ": Device or resource busy (os error 16)");
}

TEST_F(FinalizeTest, MoveMismatchTellsInterruptedMovesFromChangedFiles) {
  std::map<std::string, manifest::File> files;
  for (const char* path : {"a", "b", "c"}) files[path].size = 3;
  const std::vector<FileIntent> intents = {
      {"a", false, 3}, {"b", false, 3}, {"c", false, 3}, {"committed", true, 0}, {"not-patched", false, 0}};
  struct Case {
    const char* name;
    std::vector<std::string> in_downloading;
    std::vector<std::string> in_content;
    std::string short_file;
    bool mismatch;
    std::string old_in_content = "";  // holds the installed build's shorter bytes
  };
  const Case cases[] = {
      {"nothing moved yet", {"a", "b", "c"}, {}, "", false},
      {"the first two moved", {"c"}, {"a", "b"}, "", false},
      {"all moved", {}, {"a", "b", "c"}, "", false},
      {"one deleted after an unmoved one", {"a", "c"}, {"b"}, "", true},
      {"one cut short", {"a", "b", "c"}, {}, "b", true},
      {"one in neither place", {"b", "c"}, {}, "", true},
      {"the first deleted, its old version installed", {"b", "c"}, {"a"}, "", true, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(tmp_.path() / "install");
    for (const auto& p : c.in_downloading) put(downloading_, p, p == c.short_file ? "x" : "xyz");
    for (const auto& p : c.in_content) put(content_, p, p == c.old_in_content ? "old-bytes" : "xyz");
    fs::create_directories(content_.path());
    const auto reason = find_move_mismatch(intents, files, downloading_, content_, faulty_);
    EXPECT_EQ(reason.has_value(), c.mismatch) << reason.value_or("");
  }
}

// Nothing is removed through a symbolic link, as the uninstaller does: an
// obsolete file behind a link (in place of "content" or of a directory on
// the way) is left, with a warning, and so is a directory in the way of a
// move. A link planted at the obsolete path itself is removed (the link).
TEST_F(FinalizeTest, NothingIsRemovedThroughALink) {
  const fs::path outside = tmp_.path() / "outside";
  const test_support::PlantedLink cases[] = {
      {"a directory of the content a link", "content/dir", "dir"},
      {"the content directory a link", "content", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::instance().clear();
    fs::remove_all(tmp_.path());
    fs::create_directories(outside / "dir" / "gone" / "deep");
    write_file(outside / "dir" / "old.bin", "old");
    write_file(outside / "dir" / "gone" / "deep" / "old.bin", "old");
    fs::create_directories(content_.path());
    test_support::plant(c, tmp_.path() / "install", outside);

    FinalizingProgress progress(probe_.sender, 0, 2);
    remove_files({"dir/old.bin", "dir/missing.bin"}, content_, progress, faulty_);
    EXPECT_EQ(read_file(outside / "dir" / "old.bin"), "old");
    EXPECT_EQ(progress.progress().progress, 3u);
    EXPECT_EQ(log(Level::Warn),
              (std::vector<std::string>{
                  "Not removing a file behind a symbolic link: it is not the install's. path=" +
                      content_.join("dir/old.bin").debug(),
                  "Not removing a file behind a symbolic link: it is not the install's. path=" +
                      content_.join("dir/missing.bin").debug(),
              }));

    // A directory of obsolete files where a new file goes, reached through
    // the link: left in place, and the move stops with a failure.
    put(downloading_, "dir/gone", "now a file");
    const Error e = failure_of([&] { move({"dir/gone"}, {"dir/gone/deep/old.bin"}); });
    EXPECT_NE(e.display().find("reached through a symbolic link"), std::string::npos) << e.display();
    EXPECT_EQ(read_file(outside / "dir" / "gone" / "deep" / "old.bin"), "old");
    EXPECT_TRUE(fs::is_symlink(tmp_.path() / "install" / c.link));
  }
}

// A symbolic link in "downloading" is no rebuilt file: the check before
// moving finds the rebuilt files changed (even where the installed file of
// the same length could pass for one already moved), and a move never takes
// it into "content" (where making it executable would change what it points
// at).
TEST_F(FinalizeTest, ALinkInDownloadingIsNeitherMovedNorTakenForARebuiltFile) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "d");
  write_file(outside / "a", "xyz");
  write_file(outside / "d" / "a", "xyz");
  ::chmod((outside / "a").c_str(), 0600);
  std::map<std::string, manifest::File> files;
  for (const char* path : {"a", "b"}) files[path].size = 3;
  const test_support::PlantedLink cases[] = {
      {"a link in place of the file", "downloading/a", "a"},
      {"\"downloading\" itself a link", "downloading", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_.path() / "install");
    put(downloading_, "b", "xyz");
    put(content_, "a", "old");  // the installed build's file, as long as the new one
    test_support::plant(c, tmp_.path() / "install", outside);
    const auto reason = find_move_mismatch({{"a", false, 3}, {"b", false, 3}}, files, downloading_, content_, faulty_);
    EXPECT_EQ(reason, "\"a\" in " + downloading_.debug() + " is a symbolic link or lies behind one");
  }

  fs::remove_all(tmp_.path() / "install");
  put(content_, "a", "old");
  test_support::plant(cases[0], tmp_.path() / "install", outside);
  move({"a"});
  EXPECT_FALSE(fs::is_symlink(content_.path() / "a"));
  EXPECT_EQ(read_file(content_.path() / "a"), "old");
  EXPECT_EQ(mode_of(outside / "a"), 0600u);
  EXPECT_TRUE(fs::is_symlink(downloading_.path() / "a"));
}


// Enough rebuilt files for the moves to be checked on threads, in nested
// directories, in the order the records list them.
std::vector<std::string> many_rebuilt_files() {
  std::vector<std::string> paths;
  for (int i = 0; i < 200; ++i) {
    paths.push_back("d" + std::to_string(i % 5) + (i % 2 == 0 ? "" : "/e" + std::to_string(i % 3)) + "/f" +
                    std::to_string(i) + ".bin");
  }
  return paths;
}

// Fails the renames of the sources named.
class RefusingRenames final : public tessaron_testing::ForwardingFileSystem {
 public:
  explicit RefusingRenames(std::set<fs::path> refused) : refused_(std::move(refused)) {}
  void rename(const fs::path& from, const fs::path& to) const override {
    if (refused_.contains(from)) throw tessaron_error::io_error(EACCES);
    ForwardingFileSystem::rename(from, to);
  }

 private:
  const std::set<fs::path> refused_;
};

TEST_F(FinalizeTest, ManyMovesInNestedDirectories) {
  const std::vector<std::string> paths = many_rebuilt_files();
  for (const std::string& path : paths) put(downloading_, path, path, 0600);
  // A file that an earlier, stopped run already moved.
  fs::create_directories((content_.path() / paths[3]).parent_path());
  fs::rename(downloading_.path() / paths[3], content_.path() / paths[3]);
  move(paths);
  for (const std::string& path : paths) {
    EXPECT_EQ(read_file(content_.path() / path), path);
    EXPECT_EQ(mode_of(content_.path() / path), 0755u) << path;
  }
  EXPECT_EQ(steps_, std::vector<std::string>(paths.size(), "moved_file"));
  // Each parent directory (d0..d4 and the e directories) flushed once, and
  // "content", which holds the d directories the move made.
  std::set<fs::path> directories{content_.path()};
  for (const std::string& path : paths) directories.insert((content_.path() / path).parent_path());
  EXPECT_EQ(faulty_.calls(FsOp::SyncDirectory), directories.size());
  const auto steps = probe_.progress_steps();
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
}

TEST_F(FinalizeTest, ManyMovesClearAnObsoleteFileWhereADirectoryGoes) {
  std::vector<std::string> paths = many_rebuilt_files();
  // Halfway through, a file of the installed build stands where a new
  // directory goes.
  paths.insert(paths.begin() + 100, "z/new.bin");
  for (const std::string& path : paths) put(downloading_, path, path);
  put(content_, "z", "obsolete");
  move(paths, {"z"});
  for (const std::string& path : paths) EXPECT_EQ(read_file(content_.path() / path), path);
  EXPECT_EQ(steps_.size(), paths.size());
}

TEST_F(FinalizeTest, ManyMovesStopAtTheFirstFailingFileInOrder) {
  const std::vector<std::string> paths = many_rebuilt_files();
  for (const std::string& path : paths) put(downloading_, path, path);
  RefusingRenames refusing({downloading_.path() / paths[170], downloading_.path() / paths[90],
                            downloading_.path() / paths[91]});
  FinalizingProgress progress(probe_.sender, paths.size(), 0);
  const Error e = failure_of([&] {
    move_files(records_of(paths), downloading_, content_, {}, progress, refusing,
               [&](std::string_view step) { steps_.emplace_back(step); });
  });
  EXPECT_EQ(e.display(), "[tessaron::patch::patcher:344] " + (downloading_.path() / paths[90]).native() +
                             ": [tessaron::patch::patcher:343] " + (content_.path() / paths[90]).native() +
                             ": Permission denied (os error 13)");
  // A leading run is moved, the rest is where it was: what a resumed run
  // expects to find.
  EXPECT_EQ(steps_.size(), 90u);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(fs::exists(content_.path() / paths[i]), i < 90) << paths[i];
    EXPECT_EQ(fs::exists(downloading_.path() / paths[i]), i >= 90) << paths[i];
  }
}

}  // namespace
}  // namespace tessaron::patch::patcher
