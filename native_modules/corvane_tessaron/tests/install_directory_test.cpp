#include "corvane_tessaron/install_directory.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_lock/file_lock.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/saves_owner.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace corvane_tessaron::application_manager {
namespace {

struct NameCase {
  std::string name;
  std::string application_id;
  std::string branch_id;
  std::string directory;  // "" when no name can be made
};

// Short and plain enough for a test name: the start of each text (every byte
// but letters and digits shown as "_") and the name's length.
void PrintTo(const NameCase& c, std::ostream* os) {
  const auto plain = [](const std::string& text) {
    std::string out = text.substr(0, 16);
    for (char& ch : out) {
      if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return out;
  };
  *os << plain(c.name) << "_" << c.name.size() << "_" << plain(c.application_id) << "_" << plain(c.branch_id);
}

class InstallDirectoryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(InstallDirectoryName, Case) {
  const NameCase& c = GetParam();
  EXPECT_EQ(install_directory_name(c.name, c.application_id, c.branch_id), c.directory);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallDirectoryName,
    ::testing::Values(
        NameCase{"My Game: Deluxe!", "100", "100", "My Game Deluxe"},
        NameCase{"My Game: Deluxe!", "100", "200", "My Game Deluxe - 200"},
        // Kept: ASCII letters and digits, "_", " ", "-"; every other byte goes,
        // so a non-ASCII character goes whole.
        NameCase{"a_b-c 9\tZ", "1", "1", "a_b-c 9Z"}, NameCase{"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "1", "1", "Caf"},
        // Path separators and dots cannot leave the install path.
        NameCase{"../../etc/passwd", "1", "1", "etcpasswd"}, NameCase{"a\\b/c.d", "1", "1", "abcd"},
        // The branch identifier is cleaned as well.
        NameCase{"Game", "1", "x/../../..", "Game - x"},
        // A name that cleans to nothing falls back to the application id, so
        // the install path itself never becomes the install directory.
        NameCase{"???", "100", "100", "100"}, NameCase{"", "100", "100", "100"},
        NameCase{"!!!", "../7", "../7", "7"},
        // ... with different identifiers too, before the branch suffix.
        NameCase{"???", "100", "200", "100 - 200"},
        // Nothing left at all.
        NameCase{"???", "///", "///", ""},
        // One path component holds at most 255 bytes: the name is cut at
        // its end, and the branch suffix stays whole.
        NameCase{std::string(255, 'a'), "1", "1", std::string(255, 'a')},
        NameCase{std::string(300, 'a'), "1", "1", std::string(255, 'a')},
        NameCase{std::string(300, 'a') + "?!", "100", "200", std::string(249, 'a') + " - 200"},
        NameCase{"???", std::string(300, '7'), std::string(300, '7'), std::string(255, '7')},
        // Only a suffix longer than the whole name is cut itself.
        NameCase{"Game", "1", std::string(300, 'b'), "- " + std::string(252, 'b')}));

// A name that cleaning leaves blank, or that begins or ends with blanks
// (before the cut or after it), never gives a directory name that begins or
// ends with one.
class InstallDirectoryNameBlanks : public ::testing::TestWithParam<NameCase> {};

TEST_P(InstallDirectoryNameBlanks, Case) {
  const NameCase& c = GetParam();
  const std::string name = install_directory_name(c.name, c.application_id, c.branch_id);
  EXPECT_EQ(name, c.directory);
  EXPECT_FALSE(name.starts_with(' ') || name.ends_with(' ')) << '"' << name << '"';
  EXPECT_LE(name.size(), kMaxNameBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallDirectoryNameBlanks,
    ::testing::Values(
        // Blank once cleaned: the application id stands for the name, the
        // branch suffix as usual.
        NameCase{"     ", "100", "100", "100"}, NameCase{" ?? ", "100", "100", "100"},
        NameCase{"     ", "100", "200000000000000103", "100 - 200000000000000103"},
        NameCase{"\xE2\x84\xA2 \xE2\x84\xA2", "100", "200", "100 - 200"},
        NameCase{"", "100", "200", "100 - 200"},
        // Blanks at the ends go, blanks inside stay.
        NameCase{"  My  Game  ", "100", "100", "My  Game"}, NameCase{"  My  Game  ", "100", "200", "My  Game - 200"},
        NameCase{"Caf\xC3\xA9 ", "100", "200", "Caf - 200"}, NameCase{"\xC2\xBFQu\xC3\xA9?", "1", "1", "Qu"},
        // Identifiers are trimmed as well; a branch identifier with nothing
        // left gives no suffix.
        NameCase{"???", " 100 ", " 100 ", "100"}, NameCase{"Game", "100", " 200 ", "Game - 200"},
        NameCase{"Game", "100", " ?? ", "Game"},
        // Nothing left of the name nor of the application id: no name, with
        // or without a branch.
        NameCase{" ", " ", "200", ""},
        // A cut that ends on a blank is trimmed again.
        NameCase{std::string(254, 'a') + " b", "1", "1", std::string(254, 'a')},
        NameCase{std::string(248, 'a') + "  b", "100", "200", std::string(248, 'a') + " - 200"}));

TEST(InstallDirectoryName, ACutLeavesRoomForANumber) {
  EXPECT_EQ(install_directory_name(std::string(300, 'a'), "100", "200", 251), std::string(245, 'a') + " - 200");
}

TEST(InstallDirectory, JoinsTheNameOntoTheInstallPath) {
  EXPECT_EQ(install_directory("/games", "My Game: Deluxe!", "100", "100"), "/games/My Game Deluxe");
  EXPECT_EQ(install_directory("/games/", "My Game: Deluxe!", "100", "200"), "/games/My Game Deluxe - 200");
}

TEST(InstallDirectory, RefusesWhenNoNameCanBeMade) {
  const tessaron_error::Error e =
      tessaron_error::testing::failure_of([] { install_directory("/games", "???", "..", ".."); });
  ASSERT_NE(e.as<tessaron_error::TessaronError>(), nullptr);
  EXPECT_EQ(tessaron_error::code(e), 2049);
  EXPECT_EQ(e.display(),
            "Application info save failed. inner=no install directory name can be made from "
            "application_name=\"???\" application_id=\"..\"");
}

TEST(InstallDirectory, AnInstallPathHoldingANulIsRefusedNamingIt) {
  using namespace std::string_literals;
  EXPECT_NO_THROW(check_install_path("/games"));
  EXPECT_NO_THROW(check_install_path("games"));
  const tessaron_error::Error e = tessaron_error::testing::failure_of([] { check_install_path("/games\0/x"s); });
  EXPECT_EQ(tessaron_error::code(e), 2049);
  EXPECT_EQ(e.display(), "Application info save failed. inner=install_path holds a NUL character: \"/games\\u{0}/x\"");
}

namespace fs = std::filesystem;
using tessaron::application_info::ApplicationInfo;
// Writes `bytes` to `path`, making its parents.
void put(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  tessaron_testing::write_file(path, bytes);
}

// Saves a record of the branch into `dir`.
void save_record(const fs::path& dir, const std::string& application_id, const std::string& branch_id) {
  fs::create_directories(dir);
  ApplicationInfo record;
  record.application_id = application_id;
  record.branch_id = branch_id;
  record.install_path = dir.string();
  record.save();
}

class TakingDirectories : public ::testing::Test {
 protected:
  tessaron_testing::TempDir tmp_{"tessaron-install-directory"};
  const fs::path root_ = tmp_.path();
};

TEST_F(TakingDirectories, OnlyAnEmptyPlaceOrWhatAnUninstallLeavesIsFree) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> make;
    bool free;
  };
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) {}, true},
      {"under a missing parent", [](const fs::path&) {}, true},
      {"an empty directory", [](const fs::path& d) { fs::create_directories(d); }, true},
      {"saves in content and a stale lock",
       [](const fs::path& d) {
         put(d / "content/saves/slot1.sav", "progress");
         put(d / ".lock", "");
       },
       true},
      {"an empty content", [](const fs::path& d) { fs::create_directories(d / "content"); }, true},
      {"content as a link to a directory",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "elsewhere");
         fs::create_directories(d);
         fs::create_directory_symlink(d.parent_path() / "elsewhere", d / "content");
       },
       true},
      {"this branch's own install",
       [](const fs::path& d) {
         save_record(d, "1", "1");
         put(d / "MANIFEST", "m");
         put(d / "content/a.bin", "a");
       },
       true},
      {"a regular file", [](const fs::path& d) { put(d, "mine"); }, false},
      {"a link to an empty directory",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "empty");
         fs::create_directory_symlink(d.parent_path() / "empty", d);
       },
       false},
      {"a user's file", [](const fs::path& d) { put(d / "notes.txt", "mine"); }, false},
      {"a user's MANIFEST", [](const fs::path& d) { put(d / "MANIFEST", "mine"); }, false},
      {"a user's downloading folder", [](const fs::path& d) { put(d / "downloading/x", "mine"); }, false},
      {"content as a file", [](const fs::path& d) { put(d / "content", "mine"); }, false},
      {"a lock that is a directory", [](const fs::path& d) { fs::create_directories(d / ".lock"); }, false},
      {"another branch's record", [](const fs::path& d) { save_record(d, "1", "2"); }, false},
      {"another application's record", [](const fs::path& d) { save_record(d, "2", "1"); }, false},
      {"a record that cannot be read", [](const fs::path& d) { put(d / "application_info.json", "{"); },
       false},
      // What an uninstall leaves notes whose the saves are: they are free
      // for that application alone.
      {"its own saves, noted",
       [](const fs::path& d) {
         put(d / "content/saves/slot1.sav", "progress");
         put(d / "saves_owner.json", "{\"application_id\": \"1\"}");
       },
       true},
      {"another application's saves, noted",
       [](const fs::path& d) {
         put(d / "content/saves/slot1.sav", "progress");
         put(d / "saves_owner.json", "{\"application_id\": \"2\"}");
       },
       false},
      {"a saves note that cannot be read", [](const fs::path& d) { put(d / "saves_owner.json", "{"); }, false},
      {"a saves note that is a directory",
       [](const fs::path& d) { fs::create_directories(d / "saves_owner.json"); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / std::to_string(n++);
    fs::create_directories(base);
    const fs::path dir = std::string(c.what) == "under a missing parent" ? base / "missing" / "Game" : base / "Game";
    c.make(dir);
    const std::set<fs::path> before = [&] {
      std::set<fs::path> paths;
      for (const auto& e : fs::recursive_directory_iterator(base)) paths.insert(e.path());
      return paths;
    }();
    EXPECT_EQ(may_take_directory(dir, "1", "1"), c.free);
    std::set<fs::path> after;
    for (const auto& e : fs::recursive_directory_iterator(base)) after.insert(e.path());
    EXPECT_EQ(after, before) << "the look changed the disk";
  }
  // A relative path is never installed into, so the disk is not asked.
  EXPECT_TRUE(may_take_directory("games/Game", "1", "1"));
}

TEST_F(TakingDirectories, APlaceThatCannotBeExaminedFailsNamingIt) {
  const fs::path dir = root_ / std::string(300, 'x');
  const tessaron_error::Error e = tessaron_error::testing::failure_of([&] { may_take_directory(dir, "1", "1"); });
  EXPECT_EQ(e.display(), "[corvane_tessaron::install_directory] " + dir.string() + ": File name too long (os error 36)");
}

TEST_F(TakingDirectories, SameDirectory) {
  fs::create_directories(root_ / "real");
  fs::create_directory_symlink(root_ / "real", root_ / "link");
  const std::string r = root_.string();
  struct Case {
    std::string a, b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"/games/G", "/games/G", true},
      {"/games/G", "/games/G/", true},
      {"/games/G", "/games//G", true},
      {"/games/G", "/games/./G", true},
      {"/games/G", "/games/x/../G", true},
      {r + "/link/G", r + "/real/G", true},
      {"/games/G", "/games/G (2)", false},
      {"/games/G", "/games/g", false},
      {"games/G", "games/G", true},
      {"games/G", "./games/G", false},
      {"games/G", "/games/G", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_directory(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_directory(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// Regression: two applications whose names clean alike shared one directory,
// and a new record took over any existing folder of its name.
TEST_F(TakingDirectories, ANewRecordGetsTheFirstFreeNameOfItsOwn) {
  const std::string games = root_.string();
  const auto dir = [&](const std::string& name) { return (root_ / name).string(); };
  struct Case {
    const char* what;
    std::set<std::string> claimed;                   // directory names other records have
    std::function<void()> make;                      // what the disk holds
    std::string want;
  };
  const std::vector<Case> cases = {
      {"all free", {}, [] {}, "Space Game"},
      {"taken by a record", {"Space Game"}, [] {}, "Space Game (2)"},
      {"taken twice", {"Space Game", "Space Game (2)"}, [] {}, "Space Game (3)"},
      {"a user's folder", {}, [&] { put(root_ / "Space Game/MANIFEST", "mine"); }, "Space Game (2)"},
      {"a record, then a user's folder",
       {"Space Game"},
       [&] { put(root_ / "Space Game (2)/notes.txt", "mine"); },
       "Space Game (3)"},
      {"what an uninstall left", {}, [&] { put(root_ / "Space Game/content/save.sav", "s"); }, "Space Game"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& e : fs::directory_iterator(root_)) fs::remove_all(e.path());
    c.make();
    std::vector<std::string> asked;
    const auto claimed = [&](const std::string& candidate) {
      asked.push_back(candidate);
      for (const std::string& name : c.claimed) {
        if (candidate == dir(name)) return true;
      }
      return false;
    };
    EXPECT_EQ(new_install_directory(games, "Space Game!", "2", "2", claimed), dir(c.want));
    EXPECT_EQ(asked.back(), dir(c.want));
  }
  // The branch suffix comes before the number.
  EXPECT_EQ(new_install_directory(games, "Space Game", "2", "7",
                                  [&](const std::string& d) { return d == dir("Space Game - 7"); }),
            dir("Space Game - 7 (2)"));
}

TEST(InstallDirectory, ARelativeOrEmptyInstallPathOfANewRecordIsRefusedNamingIt) {
  EXPECT_NO_THROW(check_new_install_path("/games"));
  EXPECT_NO_THROW(check_new_install_path("/"));
  struct Case {
    const char* path;
    const char* message;
  };
  for (const Case& c : {Case{"games", "Application info save failed. inner=install_path is not absolute: \"games\""},
                        Case{"", "Application info save failed. inner=install_path is not absolute: \"\""},
                        Case{"./games/", "Application info save failed. inner=install_path is not absolute: \"./games/\""},
                        Case{"~/games", "Application info save failed. inner=install_path is not absolute: \"~/games\""}}) {
    const tessaron_error::Error e = tessaron_error::testing::failure_of([&] { check_new_install_path(c.path); });
    EXPECT_EQ(tessaron_error::code(e), 2049) << c.path;
    EXPECT_EQ(e.display(), c.message);
  }
}

// ---- claiming a directory on disk ------------------------------------------

// A new record of `application_id` (on the branch of the same id, so that the
// directory is named after `name` alone) named `name`.
ApplicationInfo new_record(const std::string& application_id, const std::string& name) {
  ApplicationInfo record;
  record.application_id = application_id;
  record.branch_id = application_id;
  record.name = name;
  record.target_build_id = "build-" + application_id;
  record.target_manifest_ids = {"m-" + application_id};
  return record;
}

// The record file in `dir`, read; the test fails when there is none.
ApplicationInfo record_in(const fs::path& dir) {
  return ApplicationInfo::load(absolute_path::AbsolutePath::with_path(dir));
}

// Every entry below `dir` with the bytes of each file.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string key = fs::relative(e.path(), dir).string();
    out[key] = e.is_symlink() ? "@" : e.is_directory() ? "/" : tessaron_testing::read_file(e.path());
  }
  return out;
}

const auto kNobodyElse = [](const std::string&) { return false; };

// Regression: two engines on one install path (two hosts, or two engines in
// one host) know nothing of each other's records, so both chose "Space Game"
// for "Space Game" and "Space Game!", and the second installed into the
// first one's folder.
TEST_F(TakingDirectories, AClaimIsSeenByAnEngineThatKnowsNothingOfIt) {
  const std::string games = (root_ / "library").string();
  const std::string first = claim_install_directory(games, new_record("1", "Space Game"), kNobodyElse);
  const std::string second = claim_install_directory(games, new_record("2", "Space Game!"), kNobodyElse);
  EXPECT_EQ(first, games + "/Space Game");
  EXPECT_EQ(second, games + "/Space Game (2)");
  // Each claim is the record itself, saved where it was claimed.
  ApplicationInfo want = new_record("1", "Space Game");
  want.install_path = first;
  EXPECT_EQ(record_in(first), want);
  want = new_record("2", "Space Game!");
  want.install_path = second;
  EXPECT_EQ(record_in(second), want);
  EXPECT_FALSE(fs::exists(fs::path(first) / ".lock"));
  EXPECT_FALSE(fs::exists(fs::path(second) / ".lock"));
}

TEST_F(TakingDirectories, TwoEnginesClaimingAtOnceNeverShareADirectory) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::string games = (root_ / ("library-" + std::to_string(round))).string();
    std::string dirs[2];
    std::exception_ptr failures[2];
    {
      std::vector<std::jthread> engines;
      for (int i = 0; i < 2; ++i) {
        engines.emplace_back([&, i] {
          try {
            dirs[i] = claim_install_directory(games, new_record(std::to_string(i + 1), i == 0 ? "Space Game" : "Space Game!"),
                                              kNobodyElse);
          } catch (...) {
            failures[i] = std::current_exception();
          }
        });
      }
    }
    for (const std::exception_ptr& failure : failures) ASSERT_FALSE(failure);
    ASSERT_NE(dirs[0], dirs[1]) << "round " << round;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(record_in(dirs[i]).application_id, std::to_string(i + 1)) << "round " << round;
    }
    EXPECT_EQ((std::set<std::string>{dirs[0], dirs[1]}),
              (std::set<std::string>{games + "/Space Game", games + "/Space Game (2)"}));
  }
}

TEST_F(TakingDirectories, WhatAClaimDoesWithWhatIsAlreadyThere) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> make;  // the first candidate, "<root>/<n>/Game"
    const char* want;                                // the claimed name
    bool record_saved;                               // the new record was written into it
  };
  std::optional<file_lock::FileLock> held;
  const std::vector<Case> cases = {
      {"nothing", [](const fs::path&) {}, "Game", true},
      {"an empty directory", [](const fs::path& d) { fs::create_directories(d); }, "Game", true},
      {"what an uninstall left",
       [](const fs::path& d) {
         put(d / "content/saves/slot1.sav", "progress");
         put(d / ".lock", "");
       },
       "Game", true},
      // Another engine made it and holds its lock while it claims it.
      {"a directory whose lock is held",
       [&](const fs::path& d) {
         fs::create_directories(d);
         held.emplace(absolute_path::AbsolutePath::with_path(d / ".lock"));
       },
       "Game (2)", true},
      // The branch's own record (another engine of the same user put it
      // there): taken as it is, never overwritten.
      {"the branch's own record",
       [](const fs::path& d) {
         fs::create_directories(d);
         ApplicationInfo own = new_record("1", "Old Name");
         own.install_path = d.string();
         own.build_id = "build-0";
         own.save();
         put(d / "MANIFEST", "m");
       },
       "Game", false},
      {"another branch's record", [](const fs::path& d) { save_record(d, "1", "2"); }, "Game (2)", true},
      // Its lock file (of an operation of that branch killed before it
      // released it) is that branch's: a lock taken and released there
      // would delete it.
      {"another branch's record and its .lock",
       [](const fs::path& d) {
         save_record(d, "1", "2");
         put(d / ".lock", "");
       },
       "Game (2)", true},
      {"a user's folder", [](const fs::path& d) { put(d / "notes.txt", "mine"); }, "Game (2)", true},
      {"a link to an empty directory",
       [](const fs::path& d) {
         fs::create_directories(d.parent_path() / "empty");
         fs::create_directory_symlink(d.parent_path() / "empty", d);
       },
       "Game (2)", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = root_ / std::to_string(n++);
    fs::create_directories(base);
    c.make(base / "Game");
    const auto before = snapshot(base);

    const std::string dir = claim_install_directory(base.string(), new_record("1", "Game"), kNobodyElse);
    auto after = snapshot(base);
    held.reset();

    EXPECT_EQ(dir, (base / c.want).string());
    const ApplicationInfo found = record_in(dir);
    EXPECT_EQ(found.application_id, "1");
    EXPECT_EQ(found.name, c.record_saved ? "Game" : "Old Name");
    // What was passed over is as it was: not even a lock file appeared.
    if (std::string(c.want) != "Game") {
      for (auto it = after.begin(); it != after.end();) {
        it = it->first.starts_with(c.want) ? after.erase(it) : std::next(it);
      }
      EXPECT_EQ(after, before);
    }
    EXPECT_FALSE(fs::exists(fs::path(dir) / ".lock"));
  }
}

TEST_F(TakingDirectories, AClaimMakesTheInstallPathAndLeavesARefusingDiskToTheOperation) {
  // A missing install path is made with its parents.
  const fs::path deep = root_ / "a" / "b" / "games";
  EXPECT_EQ(claim_install_directory(deep.string(), new_record("1", "Game"), kNobodyElse), (deep / "Game").string());
  EXPECT_EQ(record_in(deep / "Game").application_id, "1");

  // Nothing can be made below a file: the directory is chosen as before, and
  // the operation that runs there reports the disk's refusal.
  put(root_ / "file", "mine");
  EXPECT_EQ(claim_install_directory((root_ / "file").string(), new_record("1", "Game"), kNobodyElse),
            (root_ / "file" / "Game").string());
  EXPECT_EQ(tessaron_testing::read_file(root_ / "file"), "mine");

  // Other records of the engine are passed over without a look at the disk.
  EXPECT_EQ(claim_install_directory(deep.string(), new_record("2", "Game!"),
                                    [&](const std::string& d) { return d == (deep / "Game").string(); }),
            (deep / "Game (2)").string());
}

// Regression: a 300-character application name made an install directory
// name past the 255 bytes of a path component, and SetTargetManifest failed
// with 9001.
TEST_F(TakingDirectories, AnApplicationWithAVeryLongNameGetsADirectory) {
  const std::string games = (root_ / "games").string();
  const std::string name(300, 'x');
  const std::string first = claim_install_directory(games, new_record("1", name), kNobodyElse);
  EXPECT_EQ(first, games + "/" + std::string(255, 'x'));
  EXPECT_EQ(record_in(first).name, name);
  // The next one of that name keeps room for its number.
  const std::string second = claim_install_directory(games, new_record("2", name), kNobodyElse);
  EXPECT_EQ(second, games + "/" + std::string(251, 'x') + " (2)");
  EXPECT_EQ(record_in(second).application_id, "2");
}

// Regression: a different application whose name cleans alike took the
// folder an uninstall left, and installed beside another game's saves (and
// took them for its own). A leftover that notes whose saves it holds is that
// application's alone.
TEST_F(TakingDirectories, ALeftoverHoldingAnotherApplicationsSavesIsNotTaken) {
  const std::string games = (root_ / "games").string();
  // What an uninstall of application 1 ("Space Game") leaves.
  const fs::path leftover = root_ / "games" / "Space Game";
  put(leftover / "content/saves/slot1.sav", "progress");
  tessaron::saves_owner::leave_saves_owner(absolute_path::AbsolutePath::with_path(leftover), "1");
  const auto left = snapshot(leftover);

  EXPECT_EQ(claim_install_directory(games, new_record("2", "Space Game!"), kNobodyElse), games + "/Space Game (2)");
  EXPECT_EQ(snapshot(leftover), left);
  // The same application reinstalling finds its saves.
  EXPECT_EQ(claim_install_directory(games, new_record("1", "Space Game"), kNobodyElse), leftover.string());
  EXPECT_EQ(record_in(leftover).application_id, "1");
  EXPECT_EQ(tessaron_testing::read_file(leftover / "content/saves/slot1.sav"), "progress");
}

TEST_F(TakingDirectories, AClaimThatCannotSaveTheRecordLeavesNothingBehind) {
  // Not valid UTF-8: the record's writer refuses it (the host's texts are
  // made valid before they get here).
  const ApplicationInfo record = new_record("1", "Game\xff");
  EXPECT_THROW(claim_install_directory((root_ / "games").string(), record, kNobodyElse), tessaron_error::Error);
  EXPECT_FALSE(fs::exists(root_ / "games" / "Game"));
  EXPECT_TRUE(fs::is_empty(root_ / "games"));
}

TEST_F(TakingDirectories, ARelativeInstallPathIsRefusedBeforeTheDiskIsTouched) {
  const tessaron_error::Error e = tessaron_error::testing::failure_of(
      [&] { claim_install_directory("tessaron-claim-relative", new_record("1", "Game"), kNobodyElse); });
  EXPECT_EQ(tessaron_error::code(e), 2049);
  EXPECT_FALSE(fs::exists("tessaron-claim-relative"));
}

}  // namespace
}  // namespace corvane_tessaron::application_manager
