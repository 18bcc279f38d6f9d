#include "tessaron/uninstaller.hpp"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/application_info.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/maybe_convert_error.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::uninstaller {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::File;
using manifest::FileProperty;
using manifest::Manifest;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr const char* kTarget = "tessaron::uninstaller";

std::string quoted(const fs::path& p) { return "\"" + p.string() + "\""; }

std::vector<std::string> warnings() { return LogCapture::instance().messages(Level::Warn, kTarget); }

// Every entry below `root`, relative, sorted; directories end in "/",
// symbolic links in "@". Links are not followed.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string name = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      name += "@";
    } else if (it->is_directory()) {
      name += "/";
    }
    out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An installed build: a program, a saved game that the build marks as user
// data, and the engine's files around them.
class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::instance().clear();
    put("content/bin/game", "program");
    put("content/saves/slot1.sav", "saved game");
    put("application_info.json", "{}");
    put("icon.ico", "icon");
    put(".lock", "");
    // An install keeps its journal between patches, cleared.
    { tessaron_journal::journal::Journal journal(dir()); }
    manifest_.files["bin/game"] = File{};
    manifest_.files["saves/slot1.sav"] = File{};
    manifest_.file_properties.push_back(FileProperty{"saves/*", {"user_data"}});
  }

  AbsolutePath dir() const { return AbsolutePath::with_path(root_.path() / "game"); }
  fs::path path(const std::string& relative) const { return root_.path() / "game" / relative; }
  void put(const std::string& relative, const std::string& bytes) const {
    fs::create_directories(path(relative).parent_path());
    tessaron_testing::write_file(path(relative), bytes);
  }
  void write_manifest() const { manifest_.write(Manifest::path(dir())); }
  void run() const { uninstall("1234", dir()); }

  // Adds `count` files to the build, "data/000.bin" on, in "content" and in
  // the list "MANIFEST" gets; their paths below "content", in order.
  std::vector<std::string> add_build_files(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "data/%03d.bin", i);
      put(std::string("content/") + name, "block " + std::to_string(i));
      manifest_.files[name] = File{};
      names.emplace_back(name);
    }
    return names;
  }
  // The record of the installed build, complete.
  static application_info::ApplicationInfo installed_record(std::string install_path) {
    application_info::ApplicationInfo record;
    record.application_id = "1234";
    record.branch_id = "main";
    record.build_id = "build-1";
    record.target_build_id = "build-1";
    record.install_path = std::move(install_path);
    return record;
  }

  tessaron_testing::TempDir root_{"tessaron-uninstall"};
  Manifest manifest_;
};

TEST_F(UninstallTest, RemovesTheEngineFilesAndKeepsUserData) {
  write_manifest();
  tessaron_journal::journal::Journal(dir()).log_checkpoint("planned_patch");
  put("downloading/bin/game", "half written");
  // Left by atomic replaces that were interrupted, and a user's look-alike.
  put(".MANIFEST.tmp-4242-0", "torn");
  put(".application_info.json.tmp-17-3", "torn");
  put(".saves_owner.json.tmp-9-1", "torn");
  put(".MANIFEST.tmp-notes", "mine");
  // Made by the application, listed nowhere.
  put("content/logs/today.log", "log");
  // Emptied directories three levels deep.
  fs::create_directories(path("content/a/b/c"));

  run();

  EXPECT_THAT(tree(path("")), ElementsAre(".MANIFEST.tmp-notes", ".lock", "content/", "content/logs/",
                                          "content/logs/today.log", "content/saves/", "content/saves/slot1.sav"));
  EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_THAT(LogCapture::instance().messages(Level::Debug, kTarget),
              Contains("Uninstalling. application_id=\"1234\" path=" + dir().debug()));
}

TEST_F(UninstallTest, PatchingDisabledRemovesTheWholeContentDirectory) {
  manifest_.should_patch = false;
  write_manifest();

  run();

  // Only the lock is left; the uninstall thread deletes it when it lets go.
  EXPECT_THAT(tree(path("")), ElementsAre(".lock"));
  EXPECT_THAT(LogCapture::instance().messages(Level::Debug, kTarget),
              Contains("Patching disabled. Removing entire content dir."));
  fs::remove(path(".lock"));
  EXPECT_TRUE(is_empty_dir(path("")));
}

TEST_F(UninstallTest, WithoutManifestNothingInsideContentIsRemoved) {
  put("downloading/x", "partial");
  fs::create_directories(path("content/empty"));

  run();

  EXPECT_THAT(tree(path("")),
              ElementsAre(".lock", "content/", "content/bin/", "content/bin/game", "content/saves/", "content/saves/slot1.sav"));
  const std::vector<std::string> w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_THAT(w[0], StartsWith("Failed to read local manifest. error=ManifestReadFailed"));
  EXPECT_EQ(w[1], "Failed to remove file. path=" + quoted(path("MANIFEST")) +
                      " error=Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
}

TEST_F(UninstallTest, AMissingIconGivesOneWarningAndNothingElse) {
  write_manifest();
  fs::remove(path("icon.ico"));

  run();

  EXPECT_THAT(warnings(), ElementsAre("Failed to remove file. path=" + quoted(path("icon.ico")) +
                                      " error=Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"));
  EXPECT_THAT(tree(path("")), ElementsAre(".lock", "content/", "content/saves/", "content/saves/slot1.sav"));
}

TEST_F(UninstallTest, SideFilesOfAJournalThatIsGoneAreRemovedToo) {
  write_manifest();
  fs::remove(path("journal.sqlite"));
  put("journal.sqlite-wal", "left by a crash");
  put("journal.sqlite-shm", "left by a crash");

  run();

  EXPECT_THAT(tree(path("")), ElementsAre(".lock", "content/", "content/saves/", "content/saves/slot1.sav"));
  EXPECT_THAT(warnings(), ElementsAre("Failed to remove file. path=" + quoted(path("journal.sqlite")) +
                                      " error=Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"));
}

TEST_F(UninstallTest, AnInvalidUserDataPatternKeepsContent) {
  manifest_.file_properties.push_back(FileProperty{"[", {"user_data"}});
  write_manifest();

  run();

  EXPECT_TRUE(fs::exists(path("content/bin/game")));
  EXPECT_THAT(warnings(), ElementsAre(StartsWith("Failed to get removable paths. error=")));
  EXPECT_FALSE(fs::exists(path("application_info.json")));
}

// ---- an uninstall cut short ---------------------------------------------------

// The process that uninstalls is killed at the step the observer names: the
// observer ends the uninstall there, as the kill would.
struct Killed {};

// Regression: a host killed during an uninstall left a record that loaded as
// complete while thousands of the build's files were gone, and nothing ever
// put that right.
TEST_F(UninstallTest, AnUninstallCutShortLeavesARecordThatIsNotCompleteAndRunsAgainToTheEnd) {
  // A build of many files and a user's save; its record says complete.
  const std::vector<std::string> files = add_build_files(50);
  write_manifest();
  // Moved here since it was saved: the uninstall saves where it finds it.
  const application_info::ApplicationInfo record = installed_record("/elsewhere/game");
  tessaron_testing::write_file(path("application_info.json"), tessaron_json::to_string_pretty(record));
  const std::vector<std::string> installed = tree(path("content"));

  std::optional<application_info::ApplicationInfo> seen;
  std::vector<std::string> content_then;
  EXPECT_THROW(uninstall("1234", dir(),
                         [&](std::string_view step) {
                           ASSERT_EQ(step, kStepRemoving);
                           seen = application_info::ApplicationInfo::load(dir());
                           content_then = tree(path("content"));
                           throw Killed{};
                         }),
               Killed);
  // Recorded before anything was removed, as every state is saved.
  ASSERT_TRUE(seen);
  EXPECT_EQ(content_then, installed);
  EXPECT_EQ(seen->state, application_info::AppState(application_info::Transition{
                             patch::Stage::Uninstalling, 0, 0, 0, 0, 1, false}));
  EXPECT_FALSE(seen->is_complete());
  EXPECT_EQ(seen->install_path, dir().path().string());
  application_info::ApplicationInfo rest = *seen;
  rest.state = record.state;
  rest.install_path = record.install_path;
  EXPECT_EQ(rest, record) << "only the state and the directory changed";

  // The kill came half-way through the content: what a restarted engine
  // loads is still no complete build.
  for (int i = 0; i < 25; ++i) fs::remove(path("content/" + files[i]));
  EXPECT_FALSE(application_info::ApplicationInfo::load(dir()).is_complete());

  // Uninstalling again finishes the removal and keeps the save.
  run();
  EXPECT_THAT(tree(path("")), ElementsAre(".lock", "content/", "content/saves/", "content/saves/slot1.sav"));
}

// Regression: removals that failed (EIO on unlink from the 100th file of
// "content" on) were only logged: the uninstall succeeded, the manager
// forgot the record, and the rest of the build stayed with nothing
// reported. A removal that fails now ends the uninstall with the file named,
// once every other file was tried; the record stays "uninstalling", with
// "MANIFEST" and the journal that tell a rerun what to remove, and the rerun
// finishes.
TEST_F(UninstallTest, ARemovalThatFailsEndsTheUninstallNamingTheFileAndKeepsTheRecord) {
  constexpr int kFiles = 150;
  struct Case {
    const char* what;
    std::uint64_t first_failing_unlink;  // counted from the first: "bin/game", then the data files
    bool every_one_after;
    std::string named;  // below the install directory
    int data_files_left;
  };
  const Case cases[] = {
      {"the 100th file of content on", 100, true, "content/data/098.bin", kFiles - 98},
      // After "content": "icon.ico", then "MANIFEST".
      {"MANIFEST", 1 + kFiles + 2, false, "MANIFEST", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();  // the installed build again, over what the case before left
    const std::vector<std::string> files = add_build_files(kFiles);
    write_manifest();
    installed_record(dir().path().native()).save();

    tessaron_testing::FaultInjectingFileSystem failing;
    if (c.every_one_after) {
      failing.fail_from(tessaron_testing::FsOp::Unlink, c.first_failing_unlink, EIO);
    } else {
      failing.fail_nth(tessaron_testing::FsOp::Unlink, c.first_failing_unlink, EIO);
    }
    try {
      uninstall("1234", dir(), {}, failing);
      ADD_FAILURE() << "the uninstall succeeded";
    } catch (const tessaron_error::Error& e) {
      const tessaron_error::Error reported = tessaron_error::maybe_convert_error(e);
      EXPECT_EQ(tessaron_error::code(reported), 2021) << e.debug();
      EXPECT_EQ(reported.display(), "Disk not usable. cause=[tessaron::uninstaller:remove] " + path(c.named).string() +
                                        ": Input/output error (os error 5)");
    }
    int left = 0;
    for (const std::string& file : files) left += fs::exists(path("content/" + file)) ? 1 : 0;
    EXPECT_EQ(left, c.data_files_left);
    EXPECT_EQ(application_info::ApplicationInfo::load(dir()).state,
              application_info::AppState(
                  application_info::Transition{patch::Stage::Uninstalling, 0, 0, 0, 0, 1, false}));
    EXPECT_TRUE(fs::exists(path("MANIFEST")));
    // What a stopped patch had placed is still known while files of the
    // build stay in "content".
    if (c.data_files_left > 0) {
      EXPECT_TRUE(fs::exists(path("journal.sqlite")));
    }

    run();
    EXPECT_THAT(tree(path("")), ElementsAre(".lock", "content/", "content/saves/", "content/saves/slot1.sav"));
  }
}

// ---- what a stopped patch had moved in ------------------------------------------

// A patch's journal as its move left it when it was stopped: `placed` files
// were moved into "content" (marked, gone from "downloading"), `ahead` were
// marked but still wait in "downloading", `unmoved` were never reached.
// Its patch is `intent`: by default one of this install ("1234", "main").
void stopped_move(const AbsolutePath& dir, const std::vector<std::string>& placed,
                  const std::vector<std::string>& ahead, const std::vector<std::string>& unmoved,
                  const tessaron_journal::model::PatchIntent& intent = {"1234", "main", "build-2", {"9"}}) {
  std::vector<std::string> paths = placed;
  paths.insert(paths.end(), ahead.begin(), ahead.end());
  paths.insert(paths.end(), unmoved.begin(), unmoved.end());
  tessaron_journal::journal::Journal journal(dir);
  journal.start_plan(intent, paths,
                     {"planned_patch", "inherits_nothing", "disk_prepared", "downloaded"});
  std::vector<std::string> marked = placed;
  marked.insert(marked.end(), ahead.begin(), ahead.end());
  journal.commit_files(marked);
  for (const std::string& path : ahead) {
    fs::create_directories((dir.path() / "downloading" / path).parent_path());
    tessaron_testing::write_file(dir.path() / "downloading" / path, "rebuilt");
  }
  for (const std::string& path : unmoved) {
    fs::create_directories((dir.path() / "downloading" / path).parent_path());
    tessaron_testing::write_file(dir.path() / "downloading" / path, "rebuilt");
  }
}

// Regression: an uninstall after an update stopped in its move left every
// file the move had placed that the installed "MANIFEST" does not list.
// What the move never reached is the user's, whatever its path, and so is
// user data; the journal is still whole when the removal begins, so that a
// killed uninstall finds it again.
TEST_F(UninstallTest, FilesAStoppedMoveHadPlacedGoWithTheBuild) {
  write_manifest();
  put("content/data/new.bin", "placed by the move");
  put("content/data/deep/new2.bin", "placed by the move");
  put("content/saves/slot2.sav", "placed by the move, played since");
  put("content/data/ahead.bin", "the user's own file");
  put("content/data/unmoved.bin", "the user's own file");
  stopped_move(dir(), {"bin/game", "data/new.bin", "data/deep/new2.bin", "saves/slot2.sav"}, {"data/ahead.bin"},
               {"data/unmoved.bin", "data/never.bin"});

  std::size_t rows_then = 0;
  uninstall("1234", dir(), [&](std::string_view) {
    rows_then = tessaron_journal::journal::Journal(dir()).get_file_intents().size();
  });

  EXPECT_EQ(rows_then, 7u) << "the journal was cleared before the removal";
  EXPECT_THAT(tree(path("")),
              ElementsAre(".lock", "content/", "content/data/", "content/data/ahead.bin", "content/data/unmoved.bin",
                          "content/saves/", "content/saves/slot1.sav", "content/saves/slot2.sav"));
  EXPECT_EQ(tessaron_testing::read_file(path("content/data/unmoved.bin")), "the user's own file");
  EXPECT_THAT(warnings(), IsEmpty());
}

// The journal of another game's stopped update (copied in with its side
// file, say), or of another branch of this game, tells nothing of this
// "content": a file the user keeps at a path that build adds is not one its
// move placed. Regression: it was removed with the build.
TEST_F(UninstallTest, AJournalOfAnotherInstallRemovesNothingOnItsAccount) {
  const struct {
    const char* name;
    tessaron_journal::model::PatchIntent intent;
  } cases[] = {
      {"another application", {"5678", "main", "build-9", {"8"}}},
      {"another branch of this application", {"1234", "beta", "build-9", {"8"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(path(""));
    SetUp();
    write_manifest();
    application_info::ApplicationInfo record;
    record.application_id = "1234";
    record.branch_id = "main";
    record.install_path = dir().path().string();
    tessaron_testing::write_file(path("application_info.json"), tessaron_json::to_string_pretty(record));
    put("content/dlc/00001.bin", "the user's own file");
    stopped_move(dir(), {"dlc/00000.bin", "dlc/00001.bin"}, {}, {}, c.intent);

    run();

    EXPECT_THAT(tree(path("")), ElementsAre(".lock", "content/", "content/dlc/", "content/dlc/00001.bin",
                                            "content/saves/", "content/saves/slot1.sav"));
    EXPECT_EQ(tessaron_testing::read_file(path("content/dlc/00001.bin")), "the user's own file");
  }
}

// The cancel of a first install stopped in its move is an uninstall without
// "MANIFEST": what the move placed goes; a file the user put there stays.
TEST_F(UninstallTest, AFirstInstallStoppedInItsMoveLeavesNoFileOfItsBuild) {
  fs::remove_all(path("content"));
  put("content/bin/game", "placed");
  put("content/data/a.bin", "placed");
  put("content/notes.txt", "the user's");
  stopped_move(dir(), {"bin/game", "data/a.bin"}, {}, {"data/b.bin"});

  run();

  EXPECT_THAT(tree(path("")), ElementsAre(".lock", "content/", "content/notes.txt"));
}

TEST_F(UninstallTest, ARecordThatCannotBeReadIsLeftForTheRemovalAsItIs) {
  write_manifest();
  std::string record_then;
  uninstall("1234", dir(), [&](std::string_view) { record_then = tessaron_testing::read_file(path("application_info.json")); });
  EXPECT_EQ(record_then, "{}");
  EXPECT_THAT(warnings(), IsEmpty());
  EXPECT_FALSE(fs::exists(path("application_info.json")));
}

// ---- nothing leaves the install directory -----------------------------------

TEST_F(UninstallTest, AManifestPathThroughASymbolicLinkIsSkipped) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  tessaron_testing::write_file(outside / "victim", "not the game's");
  fs::create_directory_symlink(outside, path("content/link"));
  manifest_.files["link/victim"] = File{};
  write_manifest();

  run();

  EXPECT_TRUE(fs::exists(outside / "victim"));
  EXPECT_FALSE(fs::exists(path("content/bin/game")));
  EXPECT_THAT(warnings(),
              ElementsAre("Not removing a path that leaves the install directory. path=" +
                          quoted(path("content/link/victim")) + " reason=the path passes through the symbolic link " +
                          quoted(path("content/link"))));
}

TEST_F(UninstallTest, AContentDirectoryThatIsASymbolicLinkIsNotEmptiedThroughIt) {
  const fs::path outside = root_.path() / "outside";
  fs::rename(path("content"), outside);
  fs::create_directory_symlink(outside, path("content"));
  write_manifest();

  run();

  EXPECT_TRUE(fs::exists(outside / "bin/game"));
  EXPECT_THAT(warnings(), ElementsAre("Not removing a path that leaves the install directory. path=" +
                                      quoted(path("content")) + " reason=the content directory is a symbolic link"));
}

TEST_F(UninstallTest, AManifestThatNamesAPathAboveContentIsNotUsed) {
  // Written by hand: the engine never writes such a manifest, and refuses to
  // read one.
  tessaron_testing::write_file(path("victim"), "not listed");
  tessaron_testing::write_file(
      path("MANIFEST"),
      R"({"version":1,"size":0,"ids":[],"files":{"../victim":{"mtime":0,"size":0,"read_only":false,"chunks":[]}},)"
      R"("registry_keys":[],"redistributable_label_ids":[],"post_install_scripts":{}})");

  run();

  EXPECT_TRUE(fs::exists(path("victim")));
  EXPECT_TRUE(fs::exists(path("content/bin/game")));
  EXPECT_THAT(warnings(), ElementsAre(AllOf(StartsWith("Failed to read local manifest."), HasSubstr("unsafe file path"))));
}

TEST_F(UninstallTest, AManifestPathNamingADirectoryIsNeverRemovedRecursively) {
  put("content/data/user.cfg", "kept");
  manifest_.files["data"] = File{};
  write_manifest();

  run();

  EXPECT_TRUE(fs::exists(path("content/data/user.cfg")));
  EXPECT_THAT(warnings(), ElementsAre("Failed to remove file. path=" + quoted(path("content/data")) +
                                      " error=Os { code: 21, kind: Other, message: \"Is a directory\" }"));
}

// ---- directories that are not an install ------------------------------------------

struct InvalidDirCase {
  const char* name;
  std::function<fs::path(const fs::path& game)> target;  // the directory given
  std::function<std::string(const fs::path& target)> error;
};

TEST_F(UninstallTest, ADirectoryThatFailsTheChecksIsLeftAlone) {
  write_manifest();
  const std::vector<InvalidDirCase> cases = {
      {"missing", [](const fs::path& game) { return game / "nowhere"; },
       [](const fs::path& t) { return "PathNotFound { path: " + quoted(t) + " }"; }},
      {"without application_info.json",
       [](const fs::path& game) {
         fs::remove(game / "application_info.json");
         return game;
       },
       [](const fs::path& t) { return "PathNotFound { path: " + quoted(t / "application_info.json") + " }"; }},
      {"a file-system root", [](const fs::path&) { return fs::path("/"); },
       [](const fs::path&) { return std::string("PathIsRoot { path: \"/\" }"); }},
  };
  for (const InvalidDirCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    LogCapture::instance().clear();
    const fs::path target = tc.target(path(""));
    const std::vector<std::string> before = tree(path(""));

    uninstall("1234", AbsolutePath::with_path(target));

    EXPECT_EQ(tree(path("")), before);
    EXPECT_THAT(warnings(), ElementsAre("Uninstall not continuing. Validate path failed. Game is uninstalled. error=" +
                                        tc.error(target)));
  }
}

// ---- the directory helpers ---------------------------------------------------------

TEST_F(UninstallTest, IsEmptyDirOnlyForAReadableDirectoryWithoutEntries) {
  fs::create_directories(path("empty"));
  fs::create_directories(path("hidden"));
  put("hidden/.x", "");
  fs::create_directory_symlink(path("empty"), path("link-to-empty"));
  EXPECT_TRUE(is_empty_dir(path("empty")));
  EXPECT_TRUE(is_empty_dir(path("link-to-empty")));
  EXPECT_FALSE(is_empty_dir(path("hidden")));
  EXPECT_FALSE(is_empty_dir(path("icon.ico")));
  EXPECT_FALSE(is_empty_dir(path("nowhere")));
}

TEST_F(UninstallTest, TryRemoveDirWarnsAndKeepsADirectoryThatIsNotEmpty) {
  try_remove_dir(path("content/bin"));
  EXPECT_TRUE(fs::exists(path("content/bin/game")));
  EXPECT_THAT(warnings(), ElementsAre("Failed to remove dir. path=" + quoted(path("content/bin")) +
                                      " error=Os { code: 39, kind: Other, message: \"Directory not empty\" }"));
  fs::create_directories(path("gone"));
  try_remove_dir(path("gone"));
  EXPECT_FALSE(fs::exists(path("gone")));
}

// An uninstall whose journal cannot be opened (a full disk, most often; a
// directory at its name here) stops with that failure and keeps the journal,
// "MANIFEST" and the record for a later run; but it still frees what it may:
// the build's listed files and "downloading", whose rebuilt files can be as
// large as the build, and whose space the disk needs before anything else can
// work.
TEST_F(UninstallTest, AJournalThatCannotBeOpenedStillLetsTheUninstallFreeDownloading) {
  write_manifest();
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(path(std::string("journal.sqlite") + suffix));
  fs::create_directories(path("journal.sqlite"));
  put("downloading/bin/game", std::string(64 * 1024, 'r'));
  put("downloading/data/new.bin", "rebuilt");

  try {
    run();
    ADD_FAILURE() << "the uninstall ended as though it were done";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(tessaron_error::code(e), 2054) << e.debug();
    EXPECT_THAT(e.display(), HasSubstr(path("journal.sqlite").string()));
  }
  EXPECT_THAT(tree(path("")), ElementsAre(".lock", "MANIFEST", "application_info.json", "content/", "content/bin/",
                                          "content/saves/", "content/saves/slot1.sav", "icon.ico", "journal.sqlite/"));
}

}  // namespace
}  // namespace tessaron::uninstaller
