#include "corvane_tessaron/install_directory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tessaron/application_info.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace corvane_tessaron::application_manager {
namespace {

struct NameCase {
  const char* name;
  const char* application_id;
  const char* branch_id;
  const char* directory;  // "" when no name can be made
};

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
        NameCase{"a_b-c 9\tZ", "1", "1", "a_b-c 9Z"}, NameCase{"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "1", "1", "Caf "},
        // Path separators and dots cannot leave the install path.
        NameCase{"../../etc/passwd", "1", "1", "etcpasswd"}, NameCase{"a\\b/c.d", "1", "1", "abcd"},
        // The branch identifier is cleaned as well.
        NameCase{"Game", "1", "x/../../..", "Game - x"},
        // A name that cleans to nothing falls back to the application id, so
        // the install path itself never becomes the install directory.
        NameCase{"???", "100", "100", "100"}, NameCase{"", "100", "100", "100"},
        NameCase{"!!!", "../7", "../7", "7"},
        // Different identifiers never give an empty name.
        NameCase{"???", "100", "200", " - 200"},
        // Nothing left at all.
        NameCase{"???", "///", "///", ""}));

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

}  // namespace
}  // namespace corvane_tessaron::application_manager
