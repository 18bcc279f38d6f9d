/*
 * Exercises the decisions an update makes before any file is moved: whether to patch at all, what
 * to hand to the driver, and when to refuse because something stands in the way. UpdateTest pairs
 * a served test store with a fake driver that records the patches it is given; a test writes a
 * local MANIFEST, points the record at a build, may leave a journal behind, and then runs
 * update(). The two conflict checks are also called directly from tables, one on manifests alone
 * and the other on real directories with links. Snapshots taken before and after show that a
 * refusal changes nothing on disk.
 */
#include "tessaron/patch/update.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "support/fake_patch_driver.hpp"
#include "support/manifest_records.hpp"
#include "support/served_builds_suite.hpp"
#include "api_client/patch_calls_support.hpp"
#include "tessaron/patch/disk.hpp"
#include "tessaron/patch/plan_record.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build_store.hpp"

namespace tessaron::patch::patcher {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::Manifest;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_error::Kind;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_testing::FakeAnswer;
using tessaron_testing::PublishedBuild;
using test_support::AppSenderProbe;
using test_support::FakePatchDriver;

using api_client::test_support::kind_of;
using test_support::published_manifest;

// Keeps only messages logged under the patcher's own name, so tests can index into the result
// without counting lines from other modules.
std::vector<std::string> patcher_log(Level level) {
  return LogCapture::instance().messages(level, "tessaron::patch::patcher");
}

// The files below `dir` with their bytes: what "nothing changed" compares.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  // Directories are entries too, so an empty folder that appears or vanishes makes two snapshots
  // differ.
  std::map<std::string, std::string> files;
  // The iterator does not descend into links to directories by default, so a link to ".." in a
  // tree under test cannot make it loop.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // The file test follows links: a link to a file is stored with that file's bytes, while a link
    // to a directory or to nothing is stored as "<dir>".
    files[fs::relative(entry.path(), dir).native()] =
        entry.is_regular_file() ? tessaron_testing::read_file(entry.path()) : std::string("<dir>");
  }
  return files;
}

// `record_` decides what an update aims at. It starts at the first build, and target() replaces it
// whole. The install directory exists from the start but has no MANIFEST until install() writes
// one.
class UpdateTest : public test_support::ServedBuildsSuite<256 * 1024, true> {
 protected:
  UpdateTest() {
    LogCapture::instance().clear();
    fs::create_directories(install_.path());
    target(served().first());
  }

  // Makes `build` the record's target.
  void target(const PublishedBuild& build) { record_ = test_support::record_of(build, install_.path()); }

  // Uses the shared `driver_`. Tests that loop over cases call update() with a driver of their own
  // instead, so that the patches they count belong to one case.
  Manifest run_update() {
    api_client::ApiClient c = store_client();
    return update(record_, probe_.sender, c, install_, record_.target_manifest_ids, "win64", interrupt::Interrupt(),
                  driver_);
  }

  // Writes the MANIFEST and nothing else; no file of the build is laid in "content".
  void install(const Manifest& manifest) { manifest.write(Manifest::path(install_)); }

  // Declared before `install_`, whose initializer takes its path from it; members are initialized
  // in declaration order.
  tessaron_testing::TempDir tmp_{"tessaron-update"};
  AbsolutePath install_ = AbsolutePath::with_path(tmp_.path() / "install");
  application_info::ApplicationInfo record_;
  AppSenderProbe probe_;
  FakePatchDriver driver_;
};

// A local manifest that is missing or cannot be read does not stop the update. It is treated as an
// empty one, so every file of the target counts as new.
TEST_F(UpdateTest, AnInstallWithoutAReadableManifestHandsTheWholeTargetToTheDriver) {
  const Manifest expected = published_manifest(served().first());
  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"no MANIFEST", [] {}},
      {"MANIFEST of garbage", [&] { tessaron_testing::write_file(Manifest::path(install_).path(), "\x28\xB5\x2F\xFD garbage"); }},
      {"MANIFEST a directory", [&] { fs::create_directory(Manifest::path(install_).path()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes away a file or a directory alike. Without it the garbage file of the second case would
    // stand where the third creates its directory.
    fs::remove_all(Manifest::path(install_).path());
    c.prepare();
    // A new driver and a cleared log for each case, so that one patch and the message positions
    // below refer to this pass alone.
    FakePatchDriver driver;
    LogCapture::instance().clear();
    api_client::ApiClient api = store_client();
    const Manifest installed = update(record_, probe_.sender, api, install_, record_.target_manifest_ids, "win64",
                                      interrupt::Interrupt(), driver);

    EXPECT_EQ(installed, expected);
    const auto patches = driver.patches();
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].local, Manifest{});
    EXPECT_EQ(patches[0].target, expected);
    EXPECT_EQ(patches[0].install_dir, install_.path().native());
    EXPECT_EQ(patches[0].manifest_label_ids, std::vector<std::string>{served().first().manifests[0].label_id});
    // The index has one entry per distinct chunk, so a chunk used by several files counts once.
    EXPECT_EQ(patches[0].manifests_index.size(), served().first().unique_chunks);
    EXPECT_EQ(patches[0].platform, "win64");

    const auto debug = patcher_log(Level::Debug);
    ASSERT_GE(debug.size(), 3u);
    EXPECT_TRUE(debug[0].starts_with("Patch process started. application_info=ApplicationInfo {")) << debug[0];
    // The read failure is logged in all three cases, the plain missing file included.
    EXPECT_TRUE(debug[1].starts_with("Failed to read local manifest. error=")) << debug[1];
    EXPECT_TRUE(debug.back().starts_with("Patch process exiting. application_info=")) << debug.back();

    // The update's own event: Planning 0 of 1, before the store is asked.
    const auto transitions = probe_.transitions();
    // The probe is shared by the cases and still expects a single transition in each, so
    // transitions() has to return only what came since the last call. The fake driver reports no
    // stages of its own.
    ASSERT_EQ(transitions.size(), 1u);
    EXPECT_EQ(transitions[0].stage, Stage::Planning);
    EXPECT_EQ(transitions[0].progress, 0u);
    EXPECT_EQ(transitions[0].total, 1u);
  }
}

TEST_F(UpdateTest, ABuildThatForbidsPatchingIsRefusedBeforeAnythingIsSent) {
  Manifest installed = published_manifest(served().first());
  // The flag is set on the installed manifest, not on the target's. The target is then moved to
  // the second build, so the update cannot end early as already up to date.
  installed.should_patch = false;
  install(installed);
  target(*served().second());

  const Error e = failure_of([&] { run_update(); });
  EXPECT_EQ(kind_of(e), Kind::PatchingDisabled);
  EXPECT_EQ(e.display(), "Application does not support patching.");
  // The refusal comes before the Planning event and before the first store request, so the host
  // sees no stage for an update that never starts.
  EXPECT_TRUE(probe_.drain().empty());
  EXPECT_EQ(served().store().requests().size(), 0u);
  EXPECT_TRUE(driver_.patches().empty());
}

TEST_F(UpdateTest, AnUpToDateInstallReturnsTheInstalledManifestAndTouchesNothing) {
  Manifest installed = published_manifest(served().first());
  // The extra file also makes this manifest differ from the published one, so the comparison below
  // proves that the installed manifest is returned and not the target's.
  installed.files["only/installed"] = test_support::file_with({});  // the ids decide, not the files
  install(installed);
  fs::create_directories(install_.path() / "content");
  const auto before = snapshot(install_.path());

  EXPECT_EQ(run_update(), installed);
  EXPECT_TRUE(driver_.patches().empty());
  // Counts block downloads only; requests for the build or its manifest are not ruled out by this
  // check.
  EXPECT_EQ(served().store().count("GET", served().blocks_path() + "*"), 0u);
  EXPECT_EQ(patcher_log(Level::Info), std::vector<std::string>{"Already updated. Exiting."});
  // The snapshot covers the whole install directory, so a journal file created merely by looking
  // for an unfinished patch would fail here.
  EXPECT_EQ(snapshot(install_.path()), before);
}

// "MANIFEST" describes "content" only while no patch is half done: with one
// in progress (a journal that holds anything), an install
// whose manifest ids are the target's still goes to the driver, which settles
// what that patch left behind.
TEST_F(UpdateTest, AnUpToDateInstallWithAPatchInProgressGoesToTheDriver) {
  const Manifest installed = published_manifest(served().first());
  // The intent names ids unrelated to the record's target, so the journal tells of another patch
  // and not of this one being resumed.
  const tessaron_journal::model::PatchIntent other{"1", "2", "3", {"4"}};
  const struct Case {
    const char* name;
    std::function<void(tessaron_journal::journal::Journal&)> leave;
    // Whether the driver is expected to run. An empty journal and a lone plan record leave the
    // install up to date; an intent, file intents or a checkpoint do not.
    bool patched;
  } cases[] = {
      {"an empty journal", [](auto&) {}, false},
      {"another patch whose move began",
       [&](auto& journal) {
         journal.set_patch_intent(other);
         journal.log_file_intents({"bin/game.exe"});
         journal.log_checkpoint("downloaded");
       },
       true},
      {"file intents without an owner", [](auto& journal) { journal.log_file_intents({"bin/game.exe"}); }, true},
      {"a checkpoint alone", [](auto& journal) { journal.log_checkpoint("planned_patch"); }, true},
      // The record only vouches for bytes of a plan the journal holds.
      {"a plan record alone",
       [&](auto&) {
         plan_record::write_record(install_, plan_record::PlanRecord{other, true, {}},
                                   tessaron_fs::system_file_system());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the journal and plan record of the case before along with everything else; left
    // there, they would decide the next case.
    fs::remove_all(install_.path());
    fs::create_directories(install_.path() / "content");
    install(installed);
    {
      // The inner block destroys this journal before update() runs, so the update finds what was
      // written to the install directory and no second journal object is still open on it.
      tessaron_journal::journal::Journal journal(install_);
      c.leave(journal);
    }
    FakePatchDriver driver;
    api_client::ApiClient client = store_client();
    // The installed manifest is the target's published one, so both routes return the same value.
    // Only the number of patches tells them apart.
    EXPECT_EQ(update(record_, probe_.sender, client, install_, record_.target_manifest_ids, "win64",
                     interrupt::Interrupt(), driver),
              installed);
    EXPECT_EQ(driver.patches().size(), c.patched ? 1u : 0u);
  }
}

TEST_F(UpdateTest, AFileThatBecomesADirectoryGoesToTheDriver) {
  // The second version of the test build turns the file "data/extras" into a
  // directory holding two files: the driver removes the obsolete file.
  const Manifest first = published_manifest(served().first());
  // Guards the premise: if the first test build lost this file, the test would pass without
  // checking anything.
  ASSERT_TRUE(first.files.contains(std::string(tessaron_testing::kFileBecomingDirectory)));
  install(first);
  target(*served().second());

  run_update();
  // Counting the patch is enough here: with "data/extras" taken for a conflict, run_update() would
  // have thrown before the driver was called.
  EXPECT_EQ(driver_.patches().size(), 1u);
}

// A manifest of empty files at `paths`, whose user data is "saves/*".
Manifest manifest_with(std::vector<std::string> paths) {
  // The files have no chunks, so the outcome of a check depends on paths alone. Installed and
  // target manifests made here share the same user-data pattern.
  Manifest m;
  for (auto& p : paths) m.files[std::move(p)] = test_support::file_with({});
  m.file_properties.push_back(manifest::FileProperty{"saves/*", {std::string(manifest::kUserDataAttribute)}});
  return m;
}

// This check compares two manifests and never looks at the disk. It refuses in two situations: the
// target needs the place of a user-data file that is kept, or the target contradicts itself by
// holding a file and something below it.
TEST(FileDirectoryConflictTest, OnlyAPatchThatCouldNotFinishIsRefused) {
  struct Case {
    std::vector<std::string> installed;
    std::vector<std::string> target;
    std::string error;  // empty: no conflict
    std::string path = {};  // the file the error names
  };
  // Names such as "a-b" and "a.b" are chosen because '-' and '.' sort before '/'. In {"a", "a-b",
  // "a/b/c"} the name "a-b" comes between the two that clash, so comparing sorted neighbours would
  // miss the conflict. With "saves/1" and "saves/2" both in the way of the file "saves", the error
  // names the first.
  const std::vector<Case> cases = {
      {{}, {"a", "b/c", "b/d/e"}, ""},
      {{"a/b", "a-b", "a.b/c"}, {"a/c", "a-b", "a.b/d", "a.bc"}, ""},
      // Obsolete entries in the way: the driver removes them.
      {{"a"}, {"a-x", "a/b"}, ""},
      {{"x/y/z"}, {"x/y"}, ""},
      // User data in the way: it is kept, so the new file cannot go in.
      {{"saves/1"}, {"saves/1/slot"},
       "the target build's file \"saves/1/slot\" needs \"saves/1\" to be a directory, but it is a user-data file of "
       "the installed build, which is kept",
       "saves/1/slot"},
      {{"saves/1", "saves/2"}, {"saves"},
       "the target build's file \"saves\" is a directory of the installed build, which holds the user-data file "
       "\"saves/1\", which is kept",
       "saves"},
      {{}, {"a", "a-b", "a/b/c"},
       "the target build holds both the file \"a\" and the file \"a/b/c\", which needs \"a\" to be a directory", "a"},
  };
  for (const Case& c : cases) {
    const Manifest installed = manifest_with(c.installed);
    const Manifest target = manifest_with(c.target);
    if (c.error.empty()) {
      // The cases have no names, so the target's paths are printed to tell which one failed.
      EXPECT_NO_THROW(check_file_directory_conflicts(installed, target)) << ::testing::PrintToString(c.target);
    } else {
      // The host hears a bad manifest naming the file, not an unknown error.
      const Error e = failure_of([&] { check_file_directory_conflicts(installed, target); });
      EXPECT_EQ(tessaron_error::code(e), 2084) << e.debug();
      // The expected text holds quotation marks of its own, so it goes through the same quoting as
      // the cause inside the error instead of being compared raw.
      EXPECT_EQ(e.display(), "Manifest read failed. path=" + c.path + " cause=Custom { kind: InvalidData, error: " +
                                 tessaron_error::debug_text::quote(c.error) + " }");
    }
  }
}

// What a test lays in "content": a directory, a file (with its path as its
// bytes), or a symbolic link to `to`.
struct Entry {
  enum Kind { Dir, File, Link } kind;
  std::string path;
  // Stored in the link as written, so a relative value starts from the folder that holds the link:
  // "data/pak_dlc.pak" with "../elsewhere" leads to "content/elsewhere".
  std::string to = {};
};

void lay(const fs::path& content, const std::vector<Entry>& entries) {
  // Made first, even when there are no entries: a path that climbs out, such as
  // "content/../MANIFEST", resolves on POSIX only if "content" exists.
  fs::create_directories(content);
  for (const Entry& e : entries) {
    const fs::path at = content / e.path;
    // Parents are created on the way, so the single entry "x/z/w" also gives the folders "x" and
    // "x/z".
    fs::create_directories(at.parent_path());
    if (e.kind == Entry::Dir) fs::create_directories(at);
    // With the path as content, two files that changed places would show up in a snapshot.
    if (e.kind == Entry::File) tessaron_testing::write_file(at, e.path);
    // A link may be created before its target exists or without one, which is how the dangling
    // cases are laid.
    if (e.kind == Entry::Link) fs::create_symlink(e.to, at);
  }
}

// Builds the whole message that the host sees: the path of the target file that cannot go in, then
// the explanation as the quoted cause. Both disk checks compare against it, so their tables hold
// only the explanation.
std::string conflict_display(const std::string& path, const std::string& text) {
  return "Manifest read failed. path=" + path + " cause=Custom { kind: InvalidData, error: " +
         tessaron_error::debug_text::quote(text) + " }";
}

// A user's folder where the target ships a file, or a file where it needs a
// directory, would stop the move half-way (finalize.hpp): such an update is
// refused before the driver runs, naming the path, and nothing changes.
// What the patch clears itself (obsolete files of the installed build, files
// an interrupted patch left) is no conflict.
TEST_F(UpdateTest, SomethingOfTheUsersInTheWayOfTheTargetIsRefusedBeforeTheDriverRuns) {
  // The second build adds "data/pak_dlc.pak" and the directory "assets/dlc",
  // and turns the file "data/extras" into a directory.
  const Manifest first = published_manifest(served().first());
  const Manifest second = published_manifest(*served().second());
  // Premises of the table below: the file is new in the second build, so whatever stands in its
  // place is not an obsolete file of the first, and "assets/dlc" has to be a directory.
  ASSERT_TRUE(second.files.contains("data/pak_dlc.pak"));
  ASSERT_FALSE(first.files.contains("data/pak_dlc.pak"));
  ASSERT_TRUE(second.files.contains("assets/dlc/dlc_0000.dds"));
  // Another patch's ids again: files it left may be cleared even though the update under test has
  // a different target.
  const tessaron_journal::model::PatchIntent other{"1", "2", "3", {"4"}};
  const struct Case {
    const char* name;
    std::vector<Entry> content;
    std::string path;  // the path the refusal names; empty: the driver runs
    std::string text = {};
    // An interrupted patch whose move may have begun, and the paths it worked on.
    std::vector<std::string> interrupted = {};
  } cases[] = {
      {"a folder of the user's where a file goes",
       {{Entry::File, "data/pak_dlc.pak/mine.txt"}},
       "data/pak_dlc.pak",
       "the target build's file \"data/pak_dlc.pak\" goes where \"content\" holds a directory, which holds "
       "\"data/pak_dlc.pak/mine.txt\", which is not an obsolete file of the installed build; it is kept"},
      {"a file of the user's where a directory goes",
       {{Entry::File, "assets/dlc"}},
       "assets/dlc/dlc_0000.dds",
       "the target build's file \"assets/dlc/dlc_0000.dds\" needs \"assets/dlc\" to be a directory, but \"content\" "
       "holds a file there, which is not an obsolete file of the installed build; it is kept"},
      {"a link of the user's to a folder where a file goes",
       {{Entry::File, "elsewhere/mine.txt"}, {Entry::Link, "data/pak_dlc.pak", "../elsewhere"}},
       "data/pak_dlc.pak",
       "the target build's file \"data/pak_dlc.pak\" goes where \"content\" holds a symbolic link to a directory; "
       "it is kept"},
      {"the files of an interrupted patch in a folder where a file goes",
       {{Entry::File, "data/pak_dlc.pak/left.bin"}},
       "",
       "",
       {"data/pak_dlc.pak/left.bin"}},
      {"an empty folder where a file goes", {{Entry::Dir, "data/pak_dlc.pak"}}, ""},
      {"the obsolete file where a directory goes", {{Entry::File, "data/extras"}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Also removes the journal of the case before; its file intents would otherwise excuse a
    // folder that this case expects to be refused.
    fs::remove_all(install_.path());
    fs::create_directories(install_.path());
    install(first);
    lay(install_.path() / "content", c.content);
    // All three journal entries are needed to describe a patch whose move may have begun. The
    // paths in the file intents then count as leftovers to clear, so "data/pak_dlc.pak/left.bin"
    // is no conflict where "data/pak_dlc.pak/mine.txt" is one.
    if (!c.interrupted.empty()) {
      tessaron_journal::journal::Journal journal(install_);
      journal.set_patch_intent(other);
      journal.log_file_intents(c.interrupted);
      journal.log_checkpoint("downloaded");
    }
    target(*served().second());
    // Taken after the manifest, content and journal are in place, so it shows just what the update
    // itself changes.
    const auto before = snapshot(install_.path());
    FakePatchDriver driver;
    api_client::ApiClient client = store_client();
    // Kept as a callable because it goes either to the no-throw check or to failure_of.
    const auto run = [&] {
      update(record_, probe_.sender, client, install_, record_.target_manifest_ids, "win64", interrupt::Interrupt(),
             driver);
    };
    if (c.path.empty()) {
      EXPECT_NO_THROW(run());
      // Reaching the driver is the whole expectation here; clearing the folder is the driver's
      // work, and the fake one only records the call.
      EXPECT_EQ(driver.patches().size(), 1u);
      continue;
    }
    const Error e = failure_of(run);
    EXPECT_EQ(tessaron_error::code(e), 2084) << e.debug();
    EXPECT_EQ(e.display(), conflict_display(c.path, c.text));
    EXPECT_TRUE(driver.patches().empty());
    // Compares the MANIFEST and "content" alike: a refused update leaves the install as it was, so
    // it can be tried again once the user has moved the item.
    EXPECT_EQ(snapshot(install_.path()), before);
  }
}

// One case of `check_content_in_the_way`: what the install directory holds,
// the installed and target builds, and the refusal expected.
struct InTheWayCase {
  const char* name;
  // Laid in "content" (a path may climb out of it with "..").
  std::vector<Entry> content;
  // The installed paths are what makes a file obsolete: listed here but not in `target`, it may be
  // cleared, unless it is user data.
  std::vector<std::string> installed;
  std::vector<std::string> target;
  std::string path;  // the path the refusal names; empty: none
  // The refusal's text; "<install>" stands for the install directory and
  // "<library>" for the folder that holds it, as the system resolves them.
  std::string text = {};
  // Paths an interrupted patch left in "content". They may be cleared just as obsolete files may.
  std::set<std::string> left_by_prior = {};
  bool patch = true;  // false: nothing is moved (a repair of an up-to-date install)
  // When given, "content" itself is then made a symbolic link to it.
  std::string content_to = {};
};

// Lays `c` in "<tmp>/game" beside a folder "<tmp>/elsewhere", checks it, and
// checks that nothing changed.
void expect_in_the_way(const InTheWayCase& c) {
  SCOPED_TRACE(c.name);
  tessaron_testing::TempDir tmp("tessaron-in-the-way");
  // Present before the entries are laid, so links can lead to it and entries can be placed in it.
  // It lies outside the install directory "game".
  fs::create_directories(tmp.path() / "elsewhere");
  const AbsolutePath content = AbsolutePath::with_path(tmp.path() / "game" / "content");
  lay(content.path(), c.content);
  // The entries are laid through the real directory first and "content" is replaced afterwards.
  // What was laid outside it, such as "../downloading", survives the removal. The link text is
  // relative to "game", so "." makes "content" lead to the install directory itself.
  if (!c.content_to.empty()) {
    fs::remove_all(content.path());
    fs::create_symlink(c.content_to, content.path());
  }
  const Manifest installed = manifest_with(c.installed);
  const Manifest target = manifest_with(c.target);
  int asked = 0;
  // Handed over as a function so that the check can fetch the leftovers when it needs them. The
  // counter records how often it does.
  const std::function<std::set<std::string>()> left_by_prior = [&] {
    ++asked;
    return c.left_by_prior;
  };
  // Covers "elsewhere" as well as "game", so a change made through a link outside the install
  // directory is noticed too.
  const auto before = snapshot(tmp.path());
  // A null installed manifest says that nothing is moved, and then neither obsolete files nor
  // empty folders are excused.
  const auto run = [&] { check_content_in_the_way(c.patch ? &installed : nullptr, target, content, left_by_prior); };
  if (c.path.empty()) {
    EXPECT_NO_THROW(run());
  } else {
    std::string text = c.text;
    for (const auto& [name, dir] : {std::pair{std::string("<install>"), tmp.path() / "game"},
                                    std::pair{std::string("<library>"), tmp.path()}}) {
      // The refusal names resolved paths, and the temporary directory may itself be reached
      // through a link, so the expected text has to use the canonical form.
      const std::string resolved = fs::canonical(dir).native();
      // Replaces every occurrence, searching from the start each time; it ends because the
      // resolved path does not contain the placeholder.
      for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), resolved);
    }
    const Error e = failure_of(run);
    EXPECT_EQ(tessaron_error::code(e), 2084) << e.debug();
    EXPECT_EQ(e.display(), conflict_display(c.path, text));
  }
  // The leftovers may be fetched once at most, however many target files the check goes through,
  // and a case that does not need them may skip it.
  EXPECT_LE(asked, 1);
  EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST(ContentInTheWayTest, OnlyWhatThePatchMayClearMayStandInTheWay) {
  const std::string kept = ", which is not an obsolete file of the installed build; it is kept";
  const auto linked_folder = [](const std::string& path) {
    return "the target build's file \"" + path +
           "\" goes where \"content\" holds a symbolic link to a directory; it is kept";
  };
  // The first path found that may not be cleared decides the refusal. With "x/y" installed and the
  // target file "x", "x/y" is obsolete and ignored, but "x/z/mine" is in no manifest, so it is
  // named. The rows marked false repeat such layouts with nothing moved, where even an empty
  // folder blocks. A target file that is user data is never refused for a folder or a link to a
  // folder in its place. Links count by what they lead to: a folder blocks a file, while a link to
  // a file or to nothing does not.
  const std::vector<InTheWayCase> cases = {
      {"nothing in the way", {{Entry::File, "a"}, {Entry::File, "b/c"}}, {"a", "b/c"}, {"a", "b/c", "d/e"}, ""},
      {"a folder of the user's", {{Entry::File, "mods/x/mine"}}, {"a"}, {"a", "mods"}, "mods",
       "the target build's file \"mods\" goes where \"content\" holds a directory, which holds \"mods/x/mine\"" + kept},
      {"a folder of obsolete files", {{Entry::File, "x/y"}, {Entry::File, "x/z/w"}}, {"x/y", "x/z/w"}, {"x"}, ""},
      {"an obsolete file beside a user's", {{Entry::File, "x/y"}, {Entry::Dir, "x/z"}, {Entry::File, "x/z/mine"}},
       {"x/y"}, {"x"}, "x",
       "the target build's file \"x\" goes where \"content\" holds a directory, which holds \"x/z/mine\"" + kept},
      {"a link in the folder, not obsolete", {{Entry::Link, "x/l", "/"}}, {}, {"x"}, "x",
       "the target build's file \"x\" goes where \"content\" holds a directory, which holds \"x/l\"" + kept},
      {"an empty folder", {{Entry::Dir, "x/y"}}, {}, {"x"}, ""},
      {"an empty folder, nothing moved", {{Entry::Dir, "x"}}, {"x"}, {"x"}, "x",
       "the target build's file \"x\" goes where \"content\" holds an empty directory, and nothing is moved to "
       "clear it; it is kept",
       {}, false},
      {"files an interrupted patch left", {{Entry::File, "x/y"}, {Entry::File, "x/z"}}, {"x/y"}, {"x"}, "", "",
       {"x/z"}},
      {"installed user data is kept", {{Entry::File, "saves/1"}}, {"saves/1"}, {"saves"}, "saves",
       "the target build's file \"saves\" goes where \"content\" holds a directory, which holds \"saves/1\"" + kept},
      {"a folder where a user-data file goes", {{Entry::File, "saves/1/mine"}}, {}, {"saves/1"}, ""},
      {"a user's file where a directory goes", {{Entry::File, "a/b"}}, {"c"}, {"a/b/c", "a/b/d"}, "a/b/c",
       "the target build's file \"a/b/c\" needs \"a/b\" to be a directory, but \"content\" holds a file there" + kept},
      {"an obsolete file where a directory goes", {{Entry::File, "a"}}, {"a"}, {"a/b", "a/c/d"}, ""},
      {"an obsolete file, nothing moved", {{Entry::File, "a"}}, {"a"}, {"a/b"}, "a/b",
       "the target build's file \"a/b\" needs \"a\" to be a directory, but \"content\" holds a file there" + kept, {},
       false},
      {"a dangling link where a directory goes", {{Entry::Link, "a", "nowhere"}}, {}, {"a/b"}, "a/b",
       "the target build's file \"a/b\" needs \"a\" to be a directory, but \"content\" holds a symbolic link that "
       "does not lead to a directory there" + kept},
      {"a link to a directory where a directory goes", {{Entry::Dir, "elsewhere"}, {Entry::Link, "a", "elsewhere"}},
       {}, {"a/b"}, ""},
      {"a folder behind a link", {{Entry::Dir, "elsewhere/b"}, {Entry::Link, "a", "elsewhere"}}, {}, {"a/b"}, "a/b",
       "the target build's file \"a/b\" goes where \"content\" holds a directory, reached through the symbolic link "
       "\"a\"; it is kept"},
      {"an obsolete file behind a link", {{Entry::File, "elsewhere/b"}, {Entry::Link, "a", "elsewhere"}}, {"a/b"},
       {"a/b/c"}, "a/b/c",
       "the target build's file \"a/b/c\" needs \"a/b\" to be a directory, but \"content\" holds a file there, "
       "reached through the symbolic link \"a\"; it is kept"},
      // A link the user made stays: one to a folder (kept on another drive)
      // is a folder of the user's, which the move would replace by the file.
      {"a link to a folder where a file goes", {{Entry::Dir, "elsewhere/b"}, {Entry::Link, "a", "elsewhere"}}, {},
       {"a"}, "a", linked_folder("a")},
      {"a link to a folder where an installed file was",
       {{Entry::Dir, "elsewhere"}, {Entry::Link, "a", "elsewhere"}}, {"a"}, {"a"}, "a", linked_folder("a")},
      {"a link to an empty folder, nothing moved", {{Entry::Dir, "elsewhere"}, {Entry::Link, "x/a", "../elsewhere"}},
       {"x/a"}, {"x/a"}, "x/a", linked_folder("x/a"), {}, false},
      {"a link to a folder where a user-data file goes",
       {{Entry::Dir, "elsewhere"}, {Entry::Link, "saves/1", "../elsewhere"}}, {}, {"saves/1"}, ""},
      // No folder there: the move takes the place of a link to a file or a
      // link to nothing.
      {"a link to a file where a file goes", {{Entry::File, "elsewhere"}, {Entry::Link, "a", "elsewhere"}}, {"a"},
       {"a"}, ""},
      {"a dangling link where a file goes", {{Entry::Link, "a", "nowhere"}}, {"a"}, {"a"}, ""},
      {"below a missing directory", {{Entry::File, "a"}}, {}, {"b/a/c"}, ""},
  };
  // Each case gets a temporary directory of its own, so the order of the table does not matter.
  for (const InTheWayCase& c : cases) expect_in_the_way(c);

  // Without "content" nothing is looked at.
  tessaron_testing::TempDir tmp("tessaron-in-the-way");
  // The directory is never created, and its absence is not an error. The leftovers argument is
  // left out, as it has a default.
  EXPECT_NO_THROW(check_content_in_the_way(nullptr, manifest_with({"a/b"}),
                                           AbsolutePath::with_path(tmp.path() / "content")));
}

// Regression: a link in "content" into the engine's own places was written
// and removed through. A folder of the build moved into "downloading" and
// linked back lost its files with "downloading"; a link to ".." had the
// build's files written over "MANIFEST", the record and the journal. Such a
// link, wherever it stands on the way of a target file, is now in the way;
// a link to a folder elsewhere still is not.
TEST(ContentInTheWayTest, ALinkIntoTheEnginesOwnPlacesIsInTheWay) {
  // `where` brings its own quotation marks around the path, because the words that describe the
  // place follow the closing one.
  const auto through = [](const std::string& file, const std::string& link, const std::string& where) {
    return "the target build's file \"" + file + "\" goes through the symbolic link \"" + link +
           "\" in \"content\", which leads to " + where + "; it is kept";
  };
  // Appended after a quoted path. The wording separates the engine's places from "content", which
  // also lies inside the install directory but is free for links.
  const std::string engine_place = ", inside the install directory, outside \"content\"";
  // What counts is where a link ends up, not how it is written. From "game/content",
  // "../downloading/dl" ends inside "game" but outside "content" and is refused; "../.." ends at
  // the folder holding "game" and is refused as well. "../content/real" leaves "content" only on
  // paper and is accepted, as is "../../elsewhere". Links are followed in turn: "mods" leads
  // elsewhere, which is fine, but "mods/back" returns to "game" and is the one named. Being listed
  // as installed excuses nothing here, nor does having nothing to move.
  const std::vector<InTheWayCase> cases = {
      {"a folder of the build moved into \"downloading\"",
       {{Entry::File, "../downloading/dl/a.bin"}, {Entry::File, "../downloading/dl/b.bin"},
        {Entry::Link, "dl", "../downloading/dl"}},
       {"dl/a.bin", "dl/b.bin"}, {"dl/a.bin", "dl/b.bin"}, "dl/a.bin",
       through("dl/a.bin", "dl", "\"<install>/downloading/dl\"" + engine_place)},
      {"a link to the install directory", {{Entry::File, "../MANIFEST"}, {Entry::Link, "up", ".."}}, {"a"},
       {"a", "up/MANIFEST", "up/application_info.json"}, "up/MANIFEST",
       through("up/MANIFEST", "up", "\"<install>\", the install directory itself")},
      {"a link to the install directory, nothing moved", {{Entry::Link, "up", ".."}}, {"up/journal.sqlite"},
       {"up/journal.sqlite"}, "up/journal.sqlite",
       through("up/journal.sqlite", "up", "\"<install>\", the install directory itself"), {}, false},
      {"a link to the folder above", {{Entry::Link, "up", "../.."}}, {}, {"up/game/MANIFEST"}, "up/game/MANIFEST",
       through("up/game/MANIFEST", "up", "\"<library>\", a folder that holds the install directory")},
      {"a link back from a folder kept elsewhere",
       {{Entry::Link, "mods", "../../elsewhere"}, {Entry::Link, "../../elsewhere/back", "../game"}}, {},
       {"mods/back/MANIFEST"}, "mods/back/MANIFEST",
       through("mods/back/MANIFEST", "mods/back", "\"<install>\", the install directory itself")},
      {"a link to a file of the engine's where a file goes",
       {{Entry::File, "../MANIFEST"}, {Entry::Link, "a", "../MANIFEST"}}, {"a"}, {"a"}, "a",
       "the target build's file \"a\" goes where \"content\" holds a symbolic link that leads to "
       "\"<install>/MANIFEST\"" + engine_place + "; it is kept"},
      {"a link to nothing yet in \"downloading\" where a file goes", {{Entry::Link, "a", "../downloading/a"}}, {},
       {"a"}, "a",
       "the target build's file \"a\" goes where \"content\" holds a symbolic link that leads to "
       "\"<install>/downloading/a\"" + engine_place + "; it is kept",
       {}, false},
      {"\"content\" a link to the install directory", {}, {}, {"MANIFEST"}, "MANIFEST",
       "the target build's file \"MANIFEST\" goes through \"content\", a symbolic link that leads to \"<install>\", "
       "the install directory itself; it is kept",
       {}, true, "."},
      {"\"content\" a link into \"downloading\"", {{Entry::Dir, "../downloading"}}, {}, {"a"}, "a",
       "the target build's file \"a\" goes through \"content\", a symbolic link that leads to "
       "\"<install>/downloading\", inside the install directory; it is kept",
       {}, true, "downloading"},
      // Elsewhere, or within "content": the user's choice.
      {"\"content\" kept elsewhere", {{Entry::Dir, "../../elsewhere/x"}}, {}, {"x/a"}, "", "", {}, true,
       "../elsewhere"},
      {"a folder kept elsewhere", {{Entry::Link, "dl", "../../elsewhere"}}, {"dl/a.bin"}, {"dl/a.bin"}, ""},
      {"a link within \"content\"", {{Entry::Dir, "real"}, {Entry::Link, "alias", "real"}}, {}, {"alias/a"}, ""},
      {"a link to \"content\" by the install path", {{Entry::Dir, "real"}, {Entry::Link, "alias", "../content/real"}},
       {}, {"alias/a"}, ""},
      {"a link to a file elsewhere where a file goes",
       {{Entry::File, "../../elsewhere/a"}, {Entry::Link, "a", "../../elsewhere/a"}}, {"a"}, {"a"}, "", "", {}, false},
  };
  for (const InTheWayCase& c : cases) expect_in_the_way(c);
}

TEST_F(UpdateTest, UpdateForEnvironmentMakesARecordForTheBuild) {
  // The second build is the live one, so it is what a call without a build id must find.
  const PublishedBuild& live = *served().second();
  api_client::ApiClient c = store_client();
  // The missing build id asks for the branch's live build. No record is passed in; the call makes
  // one and returns it with the manifest.
  const EnvironmentUpdate made = update_for_environment(probe_.sender, c, live.application_id, live.branch_id,
                                                        install_, "win64", "en-US", std::nullopt,
                                                        interrupt::Interrupt(), driver_);
  EXPECT_EQ(made.record.application_id, live.application_id);
  EXPECT_EQ(made.record.branch_id, live.branch_id);
  // The caller gives neither a name nor an icon, so both are filled with a fixed word.
  EXPECT_EQ(made.record.name, "unknown");
  EXPECT_EQ(made.record.icon_hash, "unknown");
  // The record names the build only as its target: `build_id` stays unset even after the update
  // has returned, and the record still counts as complete.
  EXPECT_EQ(made.record.build_id, std::nullopt);
  EXPECT_EQ(made.record.target_build_id, live.build_id);
  EXPECT_EQ(made.record.target_manifest_ids, std::vector<std::string>{live.manifests[0].id});
  EXPECT_EQ(made.record.install_path, install_.path().native());
  EXPECT_TRUE(made.record.is_complete());
  EXPECT_EQ(made.manifest, published_manifest(live));

  // With a build id, that build.
  const PublishedBuild& first = served().first();
  // The first build is not the live one, so getting it back proves that the given id was used.
  const EnvironmentUpdate named = update_for_environment(probe_.sender, c, first.application_id, first.branch_id,
                                                         install_, "win64", "en-US", first.build_id,
                                                         interrupt::Interrupt(), driver_);
  EXPECT_EQ(named.record.target_build_id, first.build_id);
  EXPECT_EQ(named.manifest, published_manifest(first));
}

TEST_F(UpdateTest, UpdateForEnvironmentNeedsABuildWithManifests) {
  const PublishedBuild& first = served().first();
  const std::string branch_path = "/applications/" + first.application_id + "/branches/" + first.branch_id + "/builds/";
  // The live build is made to be missing although the test store has one, which leaves the lookup
  // without an id nothing to find.
  served().store().script("GET", branch_path + "live", {FakeAnswer::status(404)});
  // Build 77 exists and is ready but lists no manifests, which is a different failure from a build
  // that cannot be found.
  served().store().script("GET", branch_path + "77",
                          {FakeAnswer::json(200, R"({"id":"77","application_id":")" + first.application_id +
                                                     R"(","status":"READY","manifests":[]})")});
  api_client::ApiClient c = store_client();
  // Every call runs the update anew and returns its failure. The live path is asked twice below
  // with one scripted answer, so that answer has to hold for repeated requests.
  const auto run = [&](std::optional<std::string> build) {
    return failure_of([&] {
      update_for_environment(probe_.sender, c, first.application_id, first.branch_id, install_, "win64", "en-US",
                             build, interrupt::Interrupt(), driver_);
    });
  };
  EXPECT_EQ(run(std::nullopt).display(), "Live build not found");
  EXPECT_EQ(kind_of(run(std::nullopt)), Kind::LiveBuildForEnvironmentNotFound);
  EXPECT_EQ(kind_of(run("77")), Kind::ManifestsForEnvironmentNotFound);
  // Both failures arise while the record is being made, so no patch is handed over.
  EXPECT_TRUE(driver_.patches().empty());
}

}  // namespace
}  // namespace tessaron::patch::patcher
