/*
 * Exercises the saves_owner.json note that records which application the saves in an install
 * directory belong to. The first test has leave_saves_owner write or remove the note and reads it
 * back through saves_owner, the second gives saves_owner handmade notes, and the third puts a
 * directory where the file should go. The calls act for application 100, and each table case runs
 * in a directory of its own, so no note leaks into the next case.
 */
#include "tessaron/saves_owner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::saves_owner {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;

class SavesOwnerTest : public ::testing::Test {
 protected:
  // A fresh directory "<n>" below the temporary one.
  fs::path fresh_dir() {
    // GoogleTest builds a new fixture for each test, so the numbering restarts at 0 below a new
    // temporary directory.
    const fs::path dir = tmp_.path() / std::to_string(next_++);
    fs::create_directories(dir);
    return dir;
  }

  tessaron_testing::TempDir tmp_{"tessaron-saves-owner"};
  int next_ = 0;
};

TEST_F(SavesOwnerTest, ANoteIsLeftBesideKeptContentAndRemovedWithout) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> make;
    bool noted;  // "saves_owner.json" names application 100 afterwards
  };
  // What counts is that an entry named content exists, not what it holds. The link case is the
  // subtle one: "elsewhere" is never created, so the link dangles, and a check that follows links,
  // such as fs::exists, would take content for missing.
  const std::vector<Case> cases = {
      {"saves in content",
       [](const fs::path& d) {
         fs::create_directories(d / "content");
         tessaron_testing::write_file(d / "content" / "slot1.sav", "progress");
       }, true},
      {"an empty content", [](const fs::path& d) { fs::create_directories(d / "content"); }, true},
      {"content as a link the user made",
       [](const fs::path& d) { fs::create_directory_symlink(d / "elsewhere", d / "content"); }, true},
      // An earlier uninstall of another application left its note: the
      // saves are this one's now that it installed and left them.
      {"another application's old note",
       [](const fs::path& d) {
         fs::create_directories(d / "content");
         tessaron_testing::write_file(d / "saves_owner.json", "{\"application_id\": \"7\"}");
       },
       true},
      {"no content", [](const fs::path&) {}, false},
      {"no content, an old note",
       [](const fs::path& d) { tessaron_testing::write_file(d / "saves_owner.json", "{\"application_id\": \"100\"}"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fresh_dir();
    c.make(dir);
    leave_saves_owner(AbsolutePath::with_path(dir), "100");
    if (c.noted) {
      // Compares the exact bytes, so a change of indentation or a trailing newline fails here too.
      EXPECT_EQ(tessaron_testing::read_file(dir / "saves_owner.json"), "{\n  \"application_id\": \"100\"\n}");
      EXPECT_EQ(saves_owner(AbsolutePath::with_path(dir), "100"), Saves::TheApplications);
    } else {
      EXPECT_FALSE(fs::exists(dir / "saves_owner.json"));
    }
  }
}

TEST_F(SavesOwnerTest, TheNoteTellsWhoseTheSavesAre) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> make;
    Saves saves;  // for application 100
  };
  // The inner lambda captures the text by value because the string passed in is a temporary, gone
  // by the time the case runs.
  const auto note = [](const std::string& text) {
    return [text](const fs::path& d) { tessaron_testing::write_file(d / "saves_owner.json", text); };
  };
  // Unmarked is expected only where there is no note at all; one that can't be read or lacks the
  // application counts as Another. The id must match whole: "1000" begins with "100" yet is
  // another application's.
  const std::vector<Case> cases = {
      {"no note", [](const fs::path&) {}, Saves::Unmarked},
      {"no directory", [](const fs::path& d) { fs::remove(d); }, Saves::Unmarked},
      {"this application's", note("{\"application_id\": \"100\"}"), Saves::TheApplications},
      {"with a key a later engine added", note("{\"branch_id\": \"2\", \"application_id\": \"100\"}"),
       Saves::TheApplications},
      {"another application's", note("{\"application_id\": \"1000\"}"), Saves::Another},
      {"cut short", note("{\"application_id\": \"10"), Saves::Another},
      {"without the application", note("{}"), Saves::Another},
      {"a directory in its place", [](const fs::path& d) { fs::create_directories(d / "saves_owner.json"); },
       Saves::Another},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = fresh_dir();
    c.make(dir);
    EXPECT_EQ(saves_owner(AbsolutePath::with_path(dir), "100"), c.saves);
  }
}

TEST_F(SavesOwnerTest, ANoteThatCannotBeWrittenIsOnlyWarnedAbout) {
  auto& log = tessaron_logging::testing::LogCapture::instance();
  // The capture is a shared instance, so warnings left from earlier would upset the count of two
  // below.
  log.clear();
  const fs::path dir = fresh_dir();
  fs::create_directories(dir / "content");
  // A directory in the way of the file: neither written nor removed.
  fs::create_directories(dir / "saves_owner.json" / "x");
  EXPECT_NO_THROW(leave_saves_owner(AbsolutePath::with_path(dir), "100"));
  // With content gone, the second call takes the removal path instead of the writing one, giving
  // one warning for each.
  fs::remove_all(dir / "content");
  EXPECT_NO_THROW(leave_saves_owner(AbsolutePath::with_path(dir), "100"));
  const auto warnings = log.messages(tessaron_logging::Level::Warn, "tessaron::saves_owner");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to write the saves owner. path=\"" + (dir / "saves_owner.json").string()))
      << warnings[0];
  // Code 21 is EISDIR on Linux, the error for treating a directory as a file.
  EXPECT_EQ(warnings[1], "Failed to remove file. path=\"" + (dir / "saves_owner.json").string() +
                             "\" error=Os { code: 21, kind: Other, message: \"Is a directory\" }");
  // The nested x shows that the failed removal did not fall back to deleting the whole tree.
  EXPECT_TRUE(fs::is_directory(dir / "saves_owner.json" / "x"));
}

}  // namespace
}  // namespace tessaron::saves_owner
