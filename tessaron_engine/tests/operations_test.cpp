#include "tessaron/operations.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "file_lock/file_lock.hpp"
#include "fs/file_system.hpp"
#include "support/fake_patch_driver.hpp"
#include "support/manifest_records.hpp"
#include "support/served_builds_suite.hpp"
#include "api_client/patch_calls_support.hpp"
#include "tessaron/api_client/request_signer.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/manifest/manifest_merge.hpp"
#include "tessaron/message/event.hpp"
#include "tessaron/patch/driver.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron/patch/update_driver.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/crash_recorder.hpp"
#include "tessaron_journal/journal.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/address_space.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/forwarding_file_system.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build.hpp"
#include "tessaron_testing/test_build_layout.hpp"
#include "tessaron_testing/test_build_store.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron {
namespace {

namespace fs = std::filesystem;
using manifest::Manifest;
using message::Event;
using message::MessageReceiver;
using message::MessageSender;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_error::Kind;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using test_support::FakePatchDriver;

constexpr auto kWait = std::chrono::seconds(30);

using api_client::test_support::kind_of;

bool is_exit(const Event& event) {
  return std::holds_alternative<message::UpdateExitEvent>(event) ||
         std::holds_alternative<message::UninstallExitEvent>(event) ||
         std::holds_alternative<message::CancelExitEvent>(event);
}

// Every event up to and including the next exit event.
std::vector<Event> events_until_exit(MessageReceiver& receiver) {
  std::vector<Event> events;
  while (auto got = receiver.recv_timeout(kWait)) {
    events.push_back(std::move(*got->event()));
    if (is_exit(events.back())) return events;
  }
  ADD_FAILURE() << "no exit event within " << kWait.count() << " s";
  return events;
}

// Waits until every sender of the channel is gone: the operation threads have
// ended. Fails on any further message.
void expect_threads_ended(MessageReceiver& receiver) {
  const auto got = receiver.recv_timeout(kWait);
  ASSERT_FALSE(got) << "a message after the exit event: " << tessaron_json::debug_string(*got);
  EXPECT_EQ(got.error(), thread_utils::RecvError::Disconnected);
}

template <class Exit>
const Exit& exit_of(const std::vector<Event>& events) {
  EXPECT_FALSE(events.empty());
  const Exit* exit = events.empty() ? nullptr : std::get_if<Exit>(&events.back());
  if (exit == nullptr) throw std::runtime_error("the last event is not the expected exit event");
  return *exit;
}

std::vector<message::TransitionEvent> transitions(const std::vector<Event>& events) {
  std::vector<message::TransitionEvent> out;
  for (const Event& e : events) {
    if (const auto* t = std::get_if<message::TransitionEvent>(&e)) out.push_back(*t);
  }
  return out;
}

// Writes `bytes` to `path`, making its parents.
void write_making_parents(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  tessaron_testing::write_file(path, bytes);
}

class OperationsTest : public test_support::ServedBuildsSuite<128 * 1024> {
 protected:
  OperationsTest() {
    LogCapture::instance().clear();
    record_ = test_support::record_of(served().first(), install_dir());
    options_.driver = &driver_;
  }

  fs::path install_dir() const { return tmp_.path() / "games" / "app"; }
  fs::path lock_file() const { return install_dir() / ".lock"; }

  static api_client::config::Config api() { return store_config(); }

  // Installs a build of one file, "bin/game", with its record, and
  // uninstalls it: the uninstall's events, its thread ended.
  std::vector<Event> uninstall_a_build() {
    write_making_parents(install_dir() / "content" / "bin" / "game", "game");
    Manifest installed;
    installed.ids = {"1"};
    installed.files["bin/game"] = manifest::File{0, 4, false, {}};
    installed.write(Manifest::path(absolute_path::AbsolutePath::with_path(install_dir())));
    record_.save();
    auto [sender, receiver] = message::channel();
    uninstall(record_, sender);
    { MessageSender dropped = std::move(sender); }
    std::vector<Event> events = events_until_exit(receiver);
    expect_threads_ended(receiver);
    return events;
  }

  // Starts an update (or a repair) on a channel of its own; the test keeps
  // the receiver.
  MessageReceiver start_update(bool is_repair = false) {
    auto [sender, receiver] = message::channel();
    if (is_repair) {
      repair(std::move(sender), record_, "win64", api(), interrupt::Interrupt(), options_);
    } else {
      update(std::move(sender), record_, "win64", api(), interrupt::Interrupt(), options_);
    }
    return std::move(receiver);
  }

  tessaron_testing::TempDir tmp_{"tessaron-operations"};
  application_info::ApplicationInfo record_;
  FakePatchDriver driver_;
  OperationOptions options_;
};

// Every entry below `dir` with the bytes of each file (and the target of
// each symbolic link, not followed).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[fs::relative(e.path(), dir).string()] = e.is_symlink()   ? "-> " + fs::read_symlink(e.path()).string()
                                                : e.is_directory() ? "/"
                                                                   : tessaron_testing::read_file(e.path());
  }
  return out;
}

// What an uninstall or cancel refused in another branch's directory adds to
// the refusal.
const std::string kForgotten = "; this branch's record is forgotten, and nothing in the directory is touched";

TEST(VersionTest, IsTheEngineVersion) { EXPECT_EQ(version(), "0.1.5"); }

// Regression: an uninstall or cancel whose install directory was gone
// (another engine's uninstall removed it, or the user did) ended well: a
// cancel then had the manager call the record complete over nothing. Now
// the record of an installed build is forgotten, as in a directory that is
// not the branch's, with a refusal that names the folder; one without an
// installed build loses nothing, and its uninstall ends well. Nothing is
// made or removed, no thread runs and nothing is sent but the exit event.
TEST_F(OperationsTest, CleanupOfAGoneDirectoryForgetsTheRecordAtOnceWithoutAThread) {
  const fs::path outside = tmp_.path() / "outside";
  fs::create_directories(outside / "folder");
  tessaron_testing::write_file(outside / "file", "a file of the user's");
  const struct Case {
    const char* what;
    std::function<void()> make;  // what stands at the install path
    std::string stands;          // after "does not exist any more"
  } cases[] = {
      {"nothing at the path", [] {}, ""},
      {"a parent that is a file",
       [&] {
         fs::remove(install_dir().parent_path());
         tessaron_testing::write_file(install_dir().parent_path(), "not a library");
       },
       ""},
      {"a symbolic link to nothing", [&] { fs::create_symlink(outside / "gone", install_dir()); },
       " (a symbolic link to nothing stands at its path)"},
      {"a symbolic link to a file", [&] { fs::create_symlink(outside / "file", install_dir()); },
       " (a symbolic link to a file stands at its path)"},
      {"a file", [&] { tessaron_testing::write_file(install_dir(), "a file of the user's"); },
       " (a file stands at its path)"},
  };
  for (const Case& c : cases) {
    for (const bool is_uninstall : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (is_uninstall ? ", uninstall" : ", cancel"));
      fs::remove_all(tmp_.path() / "games");
      fs::create_directories(install_dir().parent_path());
      c.make();
      record_.build_id = "1";
      const auto before = snapshot(tmp_.path());
      auto [sender, receiver] = message::channel();
      if (is_uninstall) {
        uninstall(record_, sender);
      } else {
        cancel(record_, sender);
      }
      { MessageSender dropped = std::move(sender); }
      // Sent before the call returned, from this thread; nothing else holds
      // the channel, so it is closed right after.
      auto got = receiver.try_recv();
      ASSERT_TRUE(got);
      const Event& event = *got->event();
      const message::ExitResult* result = nullptr;
      bool foreign = false;
      if (const auto* e = std::get_if<message::UninstallExitEvent>(&event); e && is_uninstall) {
        result = &e->result;
        foreign = e->foreign_directory;
      }
      if (const auto* e = std::get_if<message::CancelExitEvent>(&event); e && !is_uninstall) {
        result = &e->result;
        foreign = e->foreign_directory;
        EXPECT_FALSE(e->patch_kept);
      }
      ASSERT_TRUE(result != nullptr && !result->ok()) << tessaron_json::debug_string(event);
      EXPECT_EQ(tessaron_error::code(result->error()), 2049);
      EXPECT_EQ(result->error().display(), "Application info save failed. inner=the install directory \"" +
                                               install_dir().string() + "\" does not exist any more" + c.stands +
                                               kForgotten);
      EXPECT_TRUE(foreign) << "the manager would keep the record";
      EXPECT_EQ(receiver.try_recv().error(), thread_utils::RecvError::Disconnected);
      EXPECT_EQ(snapshot(tmp_.path()), before);

      // Without an installed build: nothing to tell.
      if (!is_uninstall) continue;
      record_.build_id.reset();
      auto [first_sender, first_receiver] = message::channel();
      uninstall(record_, first_sender);
      { MessageSender dropped = std::move(first_sender); }
      auto first = first_receiver.try_recv();
      ASSERT_TRUE(first);
      const auto* exit = std::get_if<message::UninstallExitEvent>(first->event());
      ASSERT_TRUE(exit != nullptr && exit->result.ok() && !exit->foreign_directory)
          << tessaron_json::debug_string(*first);
      EXPECT_EQ(first_receiver.try_recv().error(), thread_utils::RecvError::Disconnected);
      EXPECT_EQ(snapshot(tmp_.path()), before);
    }
  }
}

TEST_F(OperationsTest, ARelativeInstallPathEndsTheOperationBeforeAnythingIsCreated) {
  record_.install_path = "tessaron-operations-relative/app";
  MessageReceiver receiver = start_update();
  const auto events = events_until_exit(receiver);
  ASSERT_EQ(events.size(), 1u);
  const auto& exit = exit_of<message::UpdateExitEvent>(events);
  ASSERT_FALSE(exit.result.ok());
  EXPECT_EQ(tessaron_error::code(exit.result.error()), 9001);
  EXPECT_EQ(exit.result.error().display(), "Path \"tessaron-operations-relative/app\" is not absolute.");
  EXPECT_FALSE(fs::exists("tessaron-operations-relative"));
  expect_threads_ended(receiver);
}

TEST_F(OperationsTest, TheLockKeepsASecondOperationOutAndIsGoneWhenTheExitEventArrives) {
  // The branch's record, as "SetTargetManifest" leaves it.
  fs::create_directories(install_dir());
  record_.save();
  // The update stops inside the driver until the test lets it go on.
  auto [entered_sender, entered] = thread_utils::channel<bool>();
  auto [release_sender, release] = thread_utils::channel<bool>();
  driver_.on_patch = [&, entered_sender = std::move(entered_sender)](patch::patcher::PatchRequest&) {
    entered_sender.send(true);
    (void)release.recv_timeout(kWait);
  };
  MessageReceiver receiver = start_update();
  ASSERT_TRUE(entered.recv_timeout(kWait)) << "the update did not reach the driver";

  // Another process cannot take the lock, and neither can another operation.
  EXPECT_EQ(tessaron_testing::run({"flock", "-n", lock_file().native(), "true"}).exit_code, 1);
  {
    auto [sender, cancel_receiver] = message::channel();
    cancel(record_, sender);
    { MessageSender dropped = std::move(sender); }
    const auto cancelled = events_until_exit(cancel_receiver);
    const auto& exit = exit_of<message::CancelExitEvent>(cancelled);
    ASSERT_FALSE(exit.result.ok());
    EXPECT_EQ(kind_of(exit.result.error()), Kind::ApplicationLockFailed);
    EXPECT_EQ(tessaron_error::code(exit.result.error()), 2076);
    EXPECT_FALSE(exit.patch_kept) << "a lock failure is no refusal to keep the patch";
    expect_threads_ended(cancel_receiver);
  }
  const auto errors = LogCapture::instance().messages(Level::Error, "tessaron::application_lock");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to acquire lock on path AbsolutePath")) << errors[0];
  EXPECT_TRUE(fs::exists(lock_file())) << "the refused operation must leave the holder's lock alone";

  release_sender.send(true);
  const auto events = events_until_exit(receiver);
  EXPECT_FALSE(fs::exists(lock_file())) << "the lock is released before the exit event";
  const auto& exit = exit_of<message::UpdateExitEvent>(events);
  ASSERT_TRUE(exit.result.ok()) << exit.result.error().debug();
  EXPECT_EQ(exit.result.value(), Manifest::read(absolute_path::AbsolutePath::with_path(
                                     served().first().manifests[0].file)));
  expect_threads_ended(receiver);
}

TEST_F(OperationsTest, ACrashOfTheWorkBecomesThreadPanicNamedAfterTheOperation) {
  tessaron_error::testing::CrashRecorder crashes;
  driver_.on_patch = [](patch::patcher::PatchRequest&) { throw std::runtime_error("patch exploded"); };
  driver_.on_download = [](patch::patcher::RepairDownloadRequest&) { throw std::runtime_error("repair exploded"); };

  for (const bool is_repair : {false, true}) {
    // Nothing installed: every chunk is corrupt, so a repair downloads.
    MessageReceiver receiver = start_update(is_repair);
    const auto events = events_until_exit(receiver);
    const auto& exit = exit_of<message::UpdateExitEvent>(events);
    ASSERT_FALSE(exit.result.ok());
    EXPECT_EQ(exit.result.error().display(),
              is_repair ? "Thread panic. name=repairer inner=repair exploded"
                        : "Thread panic. name=patcher inner=patch exploded");
    EXPECT_FALSE(fs::exists(lock_file()));
    expect_threads_ended(receiver);
  }
  EXPECT_EQ(crashes.messages(), (std::vector<std::string>{"patch exploded", "repair exploded"}));
  EXPECT_EQ(LogCapture::instance().messages(Level::Debug, "tessaron"),
            (std::vector<std::string>{"Starting update. version=\"0.1.5\"", "Starting repair. version=\"0.1.5\""}));
}

TEST_F(OperationsTest, UninstallReportsItsStepsAndRemovesTheBuild) {
  const auto events = uninstall_a_build();
  const auto steps = transitions(events);
  ASSERT_EQ(steps.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(steps[i].stage, patch::Stage::Uninstalling);
    EXPECT_EQ(steps[i].progress, i);
    EXPECT_EQ(steps[i].total, 1u);
    EXPECT_EQ(steps[i].application_id, record_.application_id);
  }
  EXPECT_TRUE(exit_of<message::UninstallExitEvent>(events).result.ok());
  // The directory goes too, once the lock file that kept it from being empty
  // is gone; its parent stays.
  EXPECT_FALSE(fs::exists(install_dir()));
  EXPECT_TRUE(fs::exists(install_dir().parent_path()));
}

TEST_F(OperationsTest, CancelForgetsTheUnfinishedPatchAndKeepsTheBuild) {
  fs::create_directories(install_dir());
  record_.save();  // as "SetTargetManifest" leaves it
  fs::create_directories(install_dir() / "downloading" / "bin");
  fs::create_directories(install_dir() / "content");
  tessaron_testing::write_file(install_dir() / "downloading" / "bin" / "game", "half");
  tessaron_testing::write_file(install_dir() / "content" / "game", "installed");

  auto [sender, receiver] = message::channel();
  cancel(record_, sender);
  { MessageSender dropped = std::move(sender); }
  const auto events = events_until_exit(receiver);
  ASSERT_EQ(events.size(), 1u) << "a cancel sends no transition";
  EXPECT_TRUE(exit_of<message::CancelExitEvent>(events).result.ok());
  EXPECT_FALSE(fs::exists(install_dir() / "downloading"));
  EXPECT_TRUE(fs::exists(install_dir() / "journal.sqlite"));
  EXPECT_EQ(tessaron_testing::read_file(install_dir() / "content" / "game"), "installed");
  expect_threads_ended(receiver);
}

// Regression: an update that had completed ("MANIFEST" written, the journal
// cleared) before its record was saved was cancelled into "complete" as the
// build before it. The cancel reads the build "content" holds, under the
// lock, for the manager to record; none when "MANIFEST" cannot be read.
TEST_F(OperationsTest, ACancelTellsTheBuildThatContentHolds) {
  for (const bool with_manifest : {true, false}) {
    SCOPED_TRACE(with_manifest ? "MANIFEST of build 2" : "no MANIFEST");
    fs::remove_all(install_dir());
    write_making_parents(install_dir() / "content" / "bin" / "game", "build 2");
    if (with_manifest) {
      Manifest completed;
      completed.ids = {"m2"};
      completed.build_id = "2";
      completed.size = 7;
      completed.files["bin/game"] = manifest::File{0, 7, false, {}};
      completed.write(Manifest::path(absolute_path::AbsolutePath::with_path(install_dir())));
    }
    // What the completed patch left of its journal: nothing.
    { tessaron_journal::journal::Journal journal(absolute_path::AbsolutePath::with_path(install_dir())); }
    record_.save();

    auto [sender, receiver] = message::channel();
    cancel(record_, sender);
    { MessageSender dropped = std::move(sender); }
    const auto events = events_until_exit(receiver);
    const auto& exit = exit_of<message::CancelExitEvent>(events);
    ASSERT_TRUE(exit.result.ok()) << exit.result.error().debug();
    if (with_manifest) {
      ASSERT_TRUE(exit.installed);
      EXPECT_EQ(exit.installed->ids, std::vector<std::string>{"m2"});
      EXPECT_EQ(exit.installed->build_id, "2");
    } else {
      EXPECT_FALSE(exit.installed);
    }
    expect_threads_ended(receiver);
  }
}

// Regression: a patch killed during its move, then cancelled, had its journal
// cleared and the record marked complete over "content" that was half the new
// build. Once the transfer is recorded done, a cancel is refused and the
// patch kept for a patch or repair to finish.
TEST_F(OperationsTest, CancelKeepsAPatchWhoseMoveMayHaveBegun) {
  fs::create_directories(install_dir());
  record_.save();  // as "SetTargetManifest" leaves it
  fs::create_directories(install_dir() / "downloading" / "bin");
  fs::create_directories(install_dir() / "content");
  tessaron_testing::write_file(install_dir() / "downloading" / "bin" / "game", "new build");
  tessaron_testing::write_file(install_dir() / "content" / "moved", "new build");
  {
    tessaron_journal::journal::Journal journal(absolute_path::AbsolutePath::with_path(install_dir()));
    journal.set_patch_intent({"app", "branch", "2", {"m2"}});
    journal.log_checkpoint(tessaron_journal::model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED);
  }

  auto [sender, receiver] = message::channel();
  cancel(record_, sender);
  { MessageSender dropped = std::move(sender); }
  const auto events = events_until_exit(receiver);
  const auto& exit = exit_of<message::CancelExitEvent>(events);
  ASSERT_FALSE(exit.result.ok());
  EXPECT_NE(exit.result.error().display().find("its move may have begun"), std::string::npos)
      << exit.result.error().debug();
  EXPECT_TRUE(exit.patch_kept) << "the manager would report the refusal";
  EXPECT_FALSE(exit.foreign_directory);
  EXPECT_TRUE(fs::exists(install_dir() / "downloading" / "bin" / "game"));
  tessaron_journal::journal::Journal journal(absolute_path::AbsolutePath::with_path(install_dir()));
  EXPECT_TRUE(journal.has_checkpoint(tessaron_journal::model::checkpoint_types::CHECKPOINT_TYPE_DOWNLOADED));
  expect_threads_ended(receiver);
}

// Regression: a cancel that failed because something went wrong (its journal
// could not be opened) ended like the refusal that keeps a patch on
// purpose, which the manager only logs: the host never heard of it. Its
// exit event now says which it is; the patch stays as it was.
TEST_F(OperationsTest, ACancelThatFailsIsNoRefusalToKeepThePatch) {
  write_making_parents(install_dir() / "content" / "game", "installed");
  write_making_parents(install_dir() / "downloading" / "game", "half of the update");
  record_.save();  // as "SetTargetManifest" leaves it
  // The journal's file replaced by a directory: it cannot be opened.
  fs::create_directories(install_dir() / "journal.sqlite" / "x");
  const auto before = snapshot(install_dir());

  auto [sender, receiver] = message::channel();
  cancel(record_, sender);
  { MessageSender dropped = std::move(sender); }
  const auto events = events_until_exit(receiver);
  const auto& exit = exit_of<message::CancelExitEvent>(events);
  ASSERT_FALSE(exit.result.ok());
  EXPECT_FALSE(exit.patch_kept) << exit.result.error().debug();
  EXPECT_FALSE(exit.foreign_directory);
  // What the host is then told names what failed.
  EXPECT_EQ(tessaron_error::code(exit.result.error()), 2054) << exit.result.error().debug();
  EXPECT_NE(exit.result.error().display().find((install_dir() / "journal.sqlite").string()), std::string::npos)
      << exit.result.error().display();
  expect_threads_ended(receiver);
  EXPECT_EQ(snapshot(install_dir()), before);
}

// Regression: two engines on one install path chose one directory for two
// games; the second one's operations then patched, repaired, cancelled or
// uninstalled the first game's files.
TEST_F(OperationsTest, NoOperationWritesIntoADirectoryHoldingAnotherBranchsRecord) {
  fs::create_directories(install_dir() / "content");
  tessaron_testing::write_file(install_dir() / "content" / "game", "the other game");
  tessaron_testing::write_file(install_dir() / "MANIFEST", "the other game's manifest");
  fs::create_directories(install_dir() / "downloading");
  tessaron_testing::write_file(install_dir() / "downloading" / "part", "the other game's patch");
  application_info::ApplicationInfo other = record_;
  other.application_id = "7";
  other.name = "Space Game";
  other.save();
  const auto before = snapshot(install_dir());
  const std::string refusal = "Application info save failed. inner=the install directory \"" +
                              install_dir().string() +
                              "\" holds the record of another application branch: application_id=\"7\" branch_id=\"" +
                              record_.branch_id + "\"";

  enum class Op { Update, Repair, Uninstall, Cancel };
  for (const Op op : {Op::Update, Op::Repair, Op::Uninstall, Op::Cancel}) {
    SCOPED_TRACE(static_cast<int>(op));
    auto [sender, receiver] = message::channel();
    switch (op) {
      case Op::Update: update(std::move(sender), record_, "win64", api(), interrupt::Interrupt(), options_); break;
      case Op::Repair: repair(std::move(sender), record_, "win64", api(), interrupt::Interrupt(), options_); break;
      case Op::Uninstall: uninstall(record_, sender); break;
      case Op::Cancel: cancel(record_, sender); break;
    }
    { MessageSender dropped = std::move(sender); }
    const auto events = events_until_exit(receiver);
    ASSERT_FALSE(events.empty());
    const Event& exit = events.back();
    const tessaron_error::Error* failure = nullptr;
    if (const auto* e = std::get_if<message::UpdateExitEvent>(&exit); e && !e->result.ok()) failure = &e->result.error();
    if (const auto* e = std::get_if<message::UninstallExitEvent>(&exit); e && !e->result.ok()) failure = &e->result.error();
    if (const auto* e = std::get_if<message::CancelExitEvent>(&exit); e && !e->result.ok()) failure = &e->result.error();
    ASSERT_NE(failure, nullptr) << tessaron_json::debug_string(exit);
    EXPECT_EQ(tessaron_error::code(*failure), 2049);
    const bool cleanup = op == Op::Uninstall || op == Op::Cancel;
    EXPECT_EQ(failure->display(), cleanup ? refusal + kForgotten : refusal);
    EXPECT_EQ(snapshot(install_dir()), before) << "the other game's directory was changed";
    expect_threads_ended(receiver);
  }
  EXPECT_TRUE(driver_.patches().empty());
}

// Regression: the install folder of an installed build, or of a patch that
// had begun, swapped for a folder of the user's (or a link to one): an
// update or repair wrote the build, "MANIFEST" and the lock into it over the
// user's files and said "complete". A record whose folder has held its record
// and no longer holds it (or is gone) is now forgotten, as an uninstall or a
// cancel forgets it: one refusal, no transition, nothing touched. A first
// install whose folder is not there goes on, and so does a folder moved
// elsewhere and linked back that holds the record.
TEST_F(OperationsTest, APatchWhoseFolderNoLongerHoldsItsRecordForgetsItAndTouchesNothing) {
  const fs::path user = tmp_.path() / "outside" / "photos";
  const fs::path moved = tmp_.path() / "outside" / "moved";
  const std::string dir = install_dir().string();
  const std::string no_record = "Application info save failed. inner=the install directory \"" + dir +
                                "\" no longer holds this branch's record (\"application_info.json\")";
  const auto users_folder = [&](const fs::path& at) {
    write_making_parents(at / "photo.jpg", "a photo");
    write_making_parents(at / "content" / "bin" / "game", "a file of the user's at a path the build uses");
  };
  enum class Held { Installed, Begun };
  const struct Case {
    const char* what;
    std::function<void()> make;  // what stands at the install path
    std::string refusal;         // before kForgotten; empty: the patch runs
    bool first_install_runs = false;  // a begun first install (no build) runs there
    bool forgotten = true;            // false: the refusal begins so, and the record is kept
  } cases[] = {
      {"a link to a folder of the user's",
       [&] {
         users_folder(user);
         fs::create_symlink(user, install_dir());
       },
       no_record + " (a symbolic link to \"" + user.string() + "\" stands at its path)"},
      {"a folder of the user's", [&] { users_folder(install_dir()); }, no_record},
      {"another branch's record",
       [&] {
         users_folder(install_dir());
         application_info::ApplicationInfo other = record_;
         other.application_id = "7";
         other.state = application_info::Complete{};
         other.save();
       },
       "Application info save failed. inner=the install directory \"" + dir +
           "\" holds the record of another application branch: application_id=\"7\" branch_id=\"" +
           record_.branch_id + "\""},
      {"nothing", [] {}, "Application info save failed. inner=the install directory \"" + dir +
                             "\" does not exist any more",
       true},
      // It may be the branch's own, on a failing disk: kept.
      {"a record that cannot be read",
       [&] { write_making_parents(install_dir() / "application_info.json", "{\"application_id\""); },
       "Application info save failed. inner=the install directory \"" + dir + "\" holds a record that cannot be read: ",
       false, false},
      {"the folder moved elsewhere and linked back, holding its record",
       [&] {
         fs::create_directories(install_dir());
         record_.save();
         fs::create_directories(moved.parent_path());
         fs::rename(install_dir(), moved);
         fs::create_symlink(moved, install_dir());
       },
       ""},
  };
  for (const Held held : {Held::Installed, Held::Begun}) {
    for (const Case& c : cases) {
      for (const bool is_repair : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (held == Held::Installed ? ", installed" : ", begun") +
                     (is_repair ? ", repair" : ", update"));
        fs::remove_all(tmp_.path() / "games");
        fs::remove_all(tmp_.path() / "outside");
        fs::create_directories(install_dir().parent_path());
        record_ = test_support::record_of(served().first(), install_dir());
        if (held == Held::Installed) {
          record_.build_id = "1";
        } else {
          record_.state = application_info::Transition{patch::Stage::Patching, 0, 0, 0, 5, 10, true};
        }
        c.make();
        const bool runs = c.refusal.empty() || (held == Held::Begun && c.first_install_runs);
        // The repair of a build is not what this looks at: the patch starting is.
        if (runs && is_repair) continue;
        const auto before = snapshot(tmp_.path());
        const bool linked = fs::is_symlink(install_dir());
        const std::size_t patches = driver_.patches().size();
        MessageReceiver receiver = start_update(is_repair);
        const auto events = events_until_exit(receiver);
        expect_threads_ended(receiver);
        const auto& exit = exit_of<message::UpdateExitEvent>(events);
        if (runs) {
          EXPECT_TRUE(exit.result.ok()) << exit.result.error().debug();
          EXPECT_FALSE(exit.foreign_directory);
          EXPECT_EQ(driver_.patches().size(), patches + 1);
          EXPECT_EQ(fs::is_symlink(install_dir()), linked) << "the link back was replaced";
          continue;
        }
        ASSERT_FALSE(exit.result.ok());
        EXPECT_EQ(tessaron_error::code(exit.result.error()), 2049);
        const std::string display = exit.result.error().display();
        if (c.forgotten) {
          EXPECT_EQ(display, c.refusal + kForgotten);
        } else {
          EXPECT_TRUE(display.starts_with(c.refusal) && !display.ends_with(kForgotten)) << display;
        }
        EXPECT_EQ(exit.foreign_directory, c.forgotten) << "whether the manager forgets the record";
        EXPECT_EQ(events.size(), 1u) << "a transition would have the manager save the record there";
        EXPECT_EQ(driver_.patches().size(), patches);
        EXPECT_EQ(snapshot(tmp_.path()), before);
      }
    }
  }
}

// Regression: an uninstall or cancel of a record whose directory another
// branch had taken (another engine installed into the folder the record's
// uninstall left) failed without a word on what to do, and nothing ever got
// rid of the record; an operation of that branch holding its lock turned the
// refusal into a lock failure, and a lock file of that branch not held was
// deleted by the release of the refused operation's lock.
TEST_F(OperationsTest, AnUninstallOrCancelInAnotherBranchsDirectoryTouchesNothingAndSaysSo) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> make;  // beside "content" with another game's files and saves
    std::string holds;                               // after "the install directory \"<dir>\" holds "
  };
  std::optional<file_lock::FileLock> held;
  const auto another_record = [&](const fs::path& dir) {
    application_info::ApplicationInfo other = record_;
    other.application_id = "72";
    other.name = "Space Game!";
    other.install_path = dir.string();
    other.save();
  };
  const std::string another = "the record of another application branch: application_id=\"72\" branch_id=\"" +
                              record_.branch_id + "\"";
  const std::vector<Case> cases = {
      {"another branch's record", another_record, another},
      {"another branch's record and its lock, held by its operation",
       [&](const fs::path& dir) {
         another_record(dir);
         held.emplace(absolute_path::AbsolutePath::with_path(dir / ".lock"));
       },
       another},
      {"another branch's record and its lock file, not held",
       [&](const fs::path& dir) {
         another_record(dir);
         tessaron_testing::write_file(dir / ".lock", "");
       },
       another},
      // It may be another branch's as well: nothing is touched.
      {"a record that cannot be read",
       [](const fs::path& dir) { tessaron_testing::write_file(dir / "application_info.json", "{\"application_id\""); },
       "a record that cannot be read: "},
  };
  for (const bool uninstalling : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(uninstalling ? "uninstall, " : "cancel, ") + c.what);
      fs::remove_all(install_dir());
      write_making_parents(install_dir() / "content" / "game", "the other game");
      write_making_parents(install_dir() / "content" / "saves" / "slot1.sav", "the first game's saves");
      write_making_parents(install_dir() / "MANIFEST", "the other game's manifest");
      c.make(install_dir());
      const auto before = snapshot(install_dir());

      auto [sender, receiver] = message::channel();
      if (uninstalling) {
        uninstall(record_, sender);
      } else {
        cancel(record_, sender);
      }
      { MessageSender dropped = std::move(sender); }
      const auto events = events_until_exit(receiver);
      ASSERT_FALSE(events.empty());
      const message::ExitResult* result = nullptr;
      bool foreign = false;
      if (const auto* e = std::get_if<message::UninstallExitEvent>(&events.back())) {
        result = &e->result;
        foreign = e->foreign_directory;
      }
      if (const auto* e = std::get_if<message::CancelExitEvent>(&events.back())) {
        result = &e->result;
        foreign = e->foreign_directory;
      }
      ASSERT_TRUE(result != nullptr && !result->ok()) << tessaron_json::debug_string(events.back());
      EXPECT_EQ(tessaron_error::code(result->error()), 2049);
      const std::string display = result->error().display();
      const std::string opening =
          "Application info save failed. inner=the install directory \"" + install_dir().string() + "\" holds " + c.holds;
      EXPECT_TRUE(display.starts_with(opening) && display.ends_with(kForgotten)) << display;
      EXPECT_TRUE(foreign) << "the exit event does not say that the directory is another's";
      expect_threads_ended(receiver);
      EXPECT_EQ(snapshot(install_dir()), before) << "the other game's directory was changed";
      held.reset();
    }
  }
}

// Regression: another engine uninstalled the build (its saves stay); a cancel
// of the record this engine still held made a journal there and ended well,
// and the manager saved the record as complete over a folder without a
// build. The cancel now forgets the record the way it does in another
// branch's directory, and touches nothing.
TEST_F(OperationsTest, ACancelWhereTheBuildWasUninstalledForgetsTheRecordAndTouchesNothing) {
  fs::remove_all(install_dir());
  write_making_parents(install_dir() / "content" / "saves" / "slot1.sav", "progress");
  const auto before = snapshot(install_dir());
  auto [sender, receiver] = message::channel();
  cancel(record_, sender);
  { MessageSender dropped = std::move(sender); }
  const auto events = events_until_exit(receiver);
  ASSERT_FALSE(events.empty());
  const auto* exit = std::get_if<message::CancelExitEvent>(&events.back());
  ASSERT_NE(exit, nullptr);
  ASSERT_FALSE(exit->result.ok());
  EXPECT_EQ(tessaron_error::code(exit->result.error()), 2049);
  EXPECT_EQ(exit->result.error().display(), "Application info save failed. inner=the install directory \"" +
                                                install_dir().string() +
                                                "\" holds no installed build any more (no \"application_info.json\", "
                                                "no \"MANIFEST\")" + std::string(kForgotten));
  EXPECT_TRUE(exit->foreign_directory);
  expect_threads_ended(receiver);
  EXPECT_EQ(snapshot(install_dir()), before);
}

// An uninstall keeps what the user made in "content" and notes beside it
// whose it is, so that no other game takes the folder; with nothing kept, the
// folder goes (UninstallReportsItsStepsAndRemovesTheBuild).
TEST_F(OperationsTest, AnUninstallNotesWhoseTheSavesItKeepsAre) {
  write_making_parents(install_dir() / "content" / "saves" / "slot1.sav", "progress");
  EXPECT_TRUE(exit_of<message::UninstallExitEvent>(uninstall_a_build()).result.ok());
  EXPECT_EQ(snapshot(install_dir()),
            (std::map<std::string, std::string>{
                {"content", "/"},
                {"content/saves", "/"},
                {"content/saves/slot1.sav", "progress"},
                {"saves_owner.json", "{\n  \"application_id\": \"" + record_.application_id + "\"\n}"}}));
}

TEST_F(OperationsTest, AnOperationWhoseManagerHasEndedStopsWithoutAnExitEvent) {
  auto [sender, receiver] = message::channel();
  { MessageReceiver gone = std::move(receiver); }
  update(std::move(sender), record_, "win64", api(), interrupt::Interrupt(), options_);
  // Its first send fails: the thread logs that and lets go of the lock.
  const std::string expected = "[patcher] The manager has ended: the operation stops without an exit event.";
  bool stopped = false;
  for (int i = 0; i < 3000 && !stopped; ++i) {
    const auto warnings = LogCapture::instance().messages(Level::Warn, "tessaron");
    stopped = std::find(warnings.begin(), warnings.end(), expected) != warnings.end();
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(stopped) << "the operation did not stop within 30 s";
  EXPECT_FALSE(fs::exists(lock_file()));
  EXPECT_TRUE(driver_.patches().empty());
}

// Runs in a child process (a death test), so it reports by exit code: both a
// refused update and a refused uninstall still send their exit event, with
// the failure of the thread start.
void refused_thread_start_scenario(const application_info::ApplicationInfo& record,
                                   const api_client::config::Config& api, const OperationOptions& options) {
  auto [sender, receiver] = message::channel();
  MessageSender uninstall_sender = sender;
  // Threads that ended earlier in this process left their stacks in the C
  // library's cache, where a new thread would find one: hold them all.
  auto [hold_sender, hold] = thread_utils::channel<bool>();
  std::vector<std::thread> holders;
  for (int i = 0; i < 16; ++i) holders.emplace_back([hold = hold]() mutable { (void)hold.recv_timeout(kWait); });
  tessaron_testing::starve_thread_stacks(1 << 20);  // less than one thread stack
  update(std::move(sender), record, "win64", api, interrupt::Interrupt(), options);
  uninstall(record, uninstall_sender);
  const auto refused = [](const auto& result) {
    const auto* io = result.ok() ? nullptr : result.error().template as<IoFailure>();
    return io != nullptr && io->raw_os_error() == EAGAIN;
  };
  auto first = receiver.try_recv();
  auto second = receiver.try_recv();
  const auto* update_exit = first ? std::get_if<message::UpdateExitEvent>(first->event()) : nullptr;
  const auto* uninstall_exit = second ? std::get_if<message::UninstallExitEvent>(second->event()) : nullptr;
  if (update_exit == nullptr || !refused(update_exit->result) || uninstall_exit == nullptr ||
      !refused(uninstall_exit->result)) {
    std::fprintf(stderr, "unexpected events: %s / %s\n", first ? tessaron_json::debug_string(*first).c_str() : "none",
                 second ? tessaron_json::debug_string(*second).c_str() : "none");
    _exit(1);
  }
  _exit(0);
}

TEST_F(OperationsTest, ARefusedThreadStartStillSendsTheExitEvent) {
  if (tessaron_testing::kSanitized) GTEST_SKIP() << "sanitizers reserve address space up front";
  fs::create_directories(install_dir());  // so that the uninstall needs a thread
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(refused_thread_start_scenario(record_, api(), options_), ::testing::ExitedWithCode(0), "");
}


// A file system that loses every write to one file and reports success: a
// damage that comes back however often the file is repaired.
class LostWritesFileSystem final : public tessaron_testing::ForwardingFileSystem {
 public:
  explicit LostWritesFileSystem(fs::path lost) : lost_(std::move(lost)) {}

  std::unique_ptr<tessaron_fs::File> open(const fs::path& path, tessaron_fs::OpenMode mode) const override {
    auto file = base().open(path, mode);
    if (path != lost_) return file;
    return std::make_unique<LostWrites>(std::move(file));
  }

 private:
  class LostWrites final : public tessaron_testing::ForwardingFile {
   public:
    using ForwardingFile::ForwardingFile;
    void write_at(std::uint64_t, const void*, std::size_t) override {}
  };

  fs::path lost_;
};

// `count` bytes of `path` at `offset` replaced by their complement, with dd.
void flip_bytes(const fs::path& path, std::uint64_t offset, std::uint64_t count) {
  std::string bytes = tessaron_testing::read_file(path).substr(offset, count);
  for (char& c : bytes) c = static_cast<char>(~c);
  tessaron_testing::output_of(
      {"dd", "of=" + path.native(), "bs=1", "seek=" + std::to_string(offset), "conv=notrunc", "status=none"}, bytes);
}

std::vector<message::VerificationFailureEvent> verification_failures(const std::vector<Event>& events) {
  std::vector<message::VerificationFailureEvent> out;
  for (const Event& e : events) {
    if (const auto* a = std::get_if<message::AnalyticsEvent>(&e)) {
      out.push_back(std::get<message::VerificationFailureEvent>(*a));
    }
  }
  return out;
}

// The operations with the engine's own patch driver, reader and writer,
// against the store and content server serving a published build.
class EngineOperationsTest : public test_support::ServedBuildsSuite<2 * 1024 * 1024, /*SecondVersion=*/true> {
 protected:
  EngineOperationsTest() { record_ = test_support::record_of(served().first(), install_dir()); }

  fs::path install_dir() const { return tmp_.path() / "app"; }
  fs::path content() const { return install_dir() / "content"; }
  std::size_t blocks_fetched() const { return served().store().count("GET", served().blocks_path() + "*"); }
  Manifest published() const { return test_support::published_manifest(served().first()); }

  // Runs one update or repair with `driver` to its exit event.
  std::vector<Event> run(bool is_repair, const patch::patcher::PatchDriver& driver) {
    OperationOptions options;
    options.driver = &driver;
    auto [sender, receiver] = message::channel();
    if (is_repair) {
      repair(std::move(sender), record_, "win64", store_config(), interrupt::Interrupt(), options);
    } else {
      update(std::move(sender), record_, "win64", store_config(), interrupt::Interrupt(), options);
    }
    auto events = events_until_exit(receiver);
    expect_threads_ended(receiver);
    return events;
  }

  bool content_matches_source() const {
    return tessaron_testing::run({"diff", "-r", "-q", served().first_tree().native(), content().native()}).exit_code ==
           0;
  }

  // How many times each chunk hash stands in `build`.
  static std::map<manifest::ChunkHash, int> chunk_uses(const Manifest& build) {
    std::map<manifest::ChunkHash, int> uses;
    for (const auto& [path, file] : build.files) {
      for (const auto& chunk : file.chunks) ++uses[chunk.hash];
    }
    return uses;
  }

  // A file of the build, other than `except`, that is no user data and has
  // at least two chunks, each found nowhere else in the build: repairing it
  // can only fetch its chunks.
  std::string file_of_unique_chunks(const std::set<std::string>& except) const {
    const Manifest build = published();
    auto uses = chunk_uses(build);
    for (const auto& [path, file] : build.files) {
      if (except.contains(path) || path.starts_with("config/user/") || file.chunks.size() < 2) continue;
      if (std::all_of(file.chunks.begin(), file.chunks.end(), [&](const auto& c) { return uses[c.hash] == 1; })) {
        return path;
      }
    }
    ADD_FAILURE() << "the build has no further file of unique chunks";
    return {};
  }

  tessaron_testing::TempDir tmp_{"tessaron-engine-operations"};
  application_info::ApplicationInfo record_;
  patch::patcher::EnginePatchDriver engine_;
};

TEST_F(EngineOperationsTest, TheUpdateHoldsTheLockInstallsTheBuildAndThenHasNothingToDo) {
  // The update stops once it has planned, until the test lets it go on.
  auto [planned_sender, planned] = thread_utils::channel<bool>();
  auto [release_sender, release] = thread_utils::channel<bool>();
  patch::patcher::DriverEnvironment environment;
  environment.observer = [&, planned_sender = std::move(planned_sender)](std::string_view step) {
    if (step != patch::patcher::kStepPlanned) return;
    planned_sender.send(true);
    (void)release.recv_timeout(kWait);
  };
  const patch::patcher::EnginePatchDriver pausing_driver(environment);
  OperationOptions options;
  options.driver = &pausing_driver;
  auto [sender, receiver] = message::channel();
  update(std::move(sender), record_, "win64", store_config(), interrupt::Interrupt(), options);
  ASSERT_TRUE(planned.recv_timeout(kWait)) << "the update did not get to its plan";

  EXPECT_EQ(tessaron_testing::run({"flock", "-n", (install_dir() / ".lock").native(), "true"}).exit_code, 1);
  const auto refused = run(/*is_repair=*/true, engine_);
  // Only the exit event, with the lock's failure.
  EXPECT_EQ(refused.size(), 1u);
  const auto* refusal = refused.empty() ? nullptr : std::get_if<message::UpdateExitEvent>(&refused.back());
  EXPECT_TRUE(refusal != nullptr && !refusal->result.ok() && tessaron_error::code(refusal->result.error()) == 2076)
      << (refused.empty() ? "no event" : tessaron_json::debug_string(refused.back()));

  release_sender.send(true);
  const auto events = events_until_exit(receiver);
  EXPECT_FALSE(fs::exists(install_dir() / ".lock"));
  const auto& exit = exit_of<message::UpdateExitEvent>(events);
  ASSERT_TRUE(exit.result.ok()) << exit.result.error().debug();
  EXPECT_EQ(exit.result.value(), published());
  EXPECT_TRUE(content_matches_source());
  EXPECT_EQ(Manifest::read(Manifest::path(absolute_path::AbsolutePath::with_path(install_dir()))), published());
  EXPECT_GT(blocks_fetched(), 0u);
  expect_threads_ended(receiver);

  // Up to date: the second update fetches nothing and writes nothing.
  served().store().reset();
  const auto again = run(/*is_repair=*/false, engine_);
  ASSERT_TRUE(exit_of<message::UpdateExitEvent>(again).result.ok());
  EXPECT_EQ(blocks_fetched(), 0u);
  EXPECT_FALSE(fs::exists(install_dir() / "downloading"));
  EXPECT_FALSE(fs::exists(install_dir() / ".lock"));
}

TEST_F(EngineOperationsTest, AnUpdateReplacesAFileThatBecomesADirectory) {
  ASSERT_TRUE(exit_of<message::UpdateExitEvent>(run(/*is_repair=*/false, engine_)).result.ok());
  ASSERT_TRUE(fs::is_regular_file(content() / std::string(tessaron_testing::kFileBecomingDirectory)));

  record_ = test_support::record_of(*served().second(), install_dir());
  const auto events = run(/*is_repair=*/false, engine_);
  const auto& exit = exit_of<message::UpdateExitEvent>(events);
  ASSERT_TRUE(exit.result.ok()) << exit.result.error().debug();
  EXPECT_TRUE(fs::is_directory(content() / std::string(tessaron_testing::kFileBecomingDirectory)));
  // User data stays as the first version left it.
  // User data stays as the first version left it; the directory the removed
  // files leave empty stays too.
  EXPECT_TRUE(fs::is_empty(content() / "locale" / "fr"));
  const auto diff = tessaron_testing::run({"diff", "-r", "-q", "-x", "user", "-x", "fr",
                                          served().second_tree().native(), content().native()});
  EXPECT_EQ(diff.exit_code, 0) << diff.out;
}

TEST_F(EngineOperationsTest, ARepairFetchesExactlyTheDamagedChunks) {
  ASSERT_TRUE(exit_of<message::UpdateExitEvent>(run(/*is_repair=*/false, engine_)).result.ok());
  const Manifest build = published();

  // One byte flipped inside the third chunk of the largest file, a file cut
  // short and a file deleted, each made of chunks found nowhere else.
  std::string largest;
  for (const auto& [path, file] : build.files) {
    if (largest.empty() || file.size > build.files.at(largest).size) largest = path;
  }
  const auto& large = build.files.at(largest);
  ASSERT_GE(large.chunks.size(), 4u);
  auto uses = chunk_uses(build);
  std::uint64_t offset = 0;
  std::size_t damaged_chunk = 0;
  for (; damaged_chunk < large.chunks.size(); offset += large.chunks[damaged_chunk++].size) {
    if (damaged_chunk >= 2 && uses[large.chunks[damaged_chunk].hash] == 1) break;
  }
  ASSERT_LT(damaged_chunk, large.chunks.size()) << "no chunk of the largest file is unique";
  flip_bytes(content() / largest, offset + 100, 1);
  const std::string truncated = file_of_unique_chunks({largest});
  const std::string deleted = file_of_unique_chunks({largest, truncated});
  tessaron_testing::output_of({"truncate", "-s", "1000", (content() / truncated).native()});
  fs::remove(content() / deleted);
  const std::size_t expected = 1 + build.files.at(truncated).chunks.size() + build.files.at(deleted).chunks.size();

  served().store().reset();
  const auto events = run(/*is_repair=*/true, engine_);
  const auto& exit = exit_of<message::UpdateExitEvent>(events);
  ASSERT_TRUE(exit.result.ok()) << exit.result.error().debug();
  EXPECT_TRUE(content_matches_source());
  EXPECT_EQ(tessaron_testing::run({"cmp", (served().first_tree() / largest).native(), (content() / largest).native()})
                .exit_code,
            0);
  EXPECT_EQ(blocks_fetched(), expected);
  const auto failures = verification_failures(events);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].repair_attempts, 0u);
  EXPECT_FALSE(fs::exists(install_dir() / ".lock"));
}

TEST_F(EngineOperationsTest, ADamageThatComesBackEveryPassEndsTheRepairAfterFiveDownloads) {
  ASSERT_TRUE(exit_of<message::UpdateExitEvent>(run(/*is_repair=*/false, engine_)).result.ok());
  const std::string damaged = file_of_unique_chunks({});
  flip_bytes(content() / damaged, 10, 1);
  const std::string manifest_before = tessaron_testing::read_file(install_dir() / "MANIFEST");

  const LostWritesFileSystem lost_writes(content() / damaged);
  patch::patcher::DriverEnvironment environment;
  environment.transfer.file_system = &lost_writes;
  const patch::patcher::EnginePatchDriver driver(environment);
  served().store().reset();
  const auto events = run(/*is_repair=*/true, driver);

  const auto& exit = exit_of<message::UpdateExitEvent>(events);
  ASSERT_FALSE(exit.result.ok());
  EXPECT_EQ(tessaron_error::code(exit.result.error()), 2005);
  const auto failures = verification_failures(events);
  ASSERT_EQ(failures.size(), 5u);
  for (std::uint64_t i = 0; i < failures.size(); ++i) {
    EXPECT_EQ(failures[i], (message::VerificationFailureEvent{record_.application_id, record_.branch_id, 1, i}));
  }
  EXPECT_EQ(blocks_fetched(), 5u) << "one fetch of the damaged chunk per pass";
  EXPECT_EQ(tessaron_testing::read_file(install_dir() / "MANIFEST"), manifest_before);
  EXPECT_FALSE(fs::exists(install_dir() / ".lock"));
}


TEST_F(EngineOperationsTest, AnUpdateInstallsTheRedistributablesItsBuildStillNeeds) {
  // The redistributables application publishes one manifest whose install
  // script has not run here; the build names its label.
  const std::string redist = std::to_string(request_signer::redistributables_application_id());
  const fs::path redist_tree = tmp_.path() / "redist-tree";
  std::string setup_bytes;
  for (int i = 0; setup_bytes.size() < 40 * 1024; ++i) setup_bytes += "redistributable block " + std::to_string(i) + "\n";
  fs::create_directories(redist_tree / "redist");
  tessaron_testing::write_file(redist_tree / "redist" / "setup.bin", setup_bytes);
  tessaron_testing::PublishOptions publish;
  publish.application_id = redist;
  publish.branch_id = redist;
  publish.build_id = "900000000000000001";
  publish.manifests = {{"910000000000000001", "600000000000000001", "runtime", 0, {}}};
  publish.chunk_size = 16 * 1024;
  publish.user_data_patterns = {};
  const tessaron_testing::PublishedBuild runtime = tessaron_testing::publish_build(redist_tree, served().out(), publish);

  Manifest redist_manifest = Manifest::read(absolute_path::AbsolutePath::with_path(runtime.manifests[0].file));
  redist_manifest.post_install_scripts["win64"] = {test_support::command("redist/setup.bin")};
  Manifest base = published();
  base.redistributable_label_ids = {"600000000000000001"};
  const auto serve = [&] {
    served().store().script("GET", tessaron_testing::manifest_url_path(redist, runtime.build_id, "910000000000000001"),
                            {tessaron_testing::FakeAnswer::json(200, tessaron_json::to_string(redist_manifest))});
    const auto& first = served().first();
    served().store().script("GET",
                            tessaron_testing::manifest_url_path(first.application_id, first.build_id,
                                                                first.manifests[0].id),
                            {tessaron_testing::FakeAnswer::json(200, tessaron_json::to_string(base))});
  };
  serve();

  const auto events = run(/*is_repair=*/false, engine_);
  const auto& exit = exit_of<message::UpdateExitEvent>(events);
  ASSERT_TRUE(exit.result.ok()) << exit.result.error().debug();
  EXPECT_EQ(exit.result.value(), manifest::merge(base, redist_manifest));
  EXPECT_FALSE(content_matches_source()) << "the redistributable is installed beside the build";
  EXPECT_EQ(tessaron_testing::read_file(content() / "redist" / "setup.bin"), setup_bytes);
  fs::remove_all(content() / "redist");
  EXPECT_TRUE(content_matches_source());
  EXPECT_EQ(served().store().count("GET", tessaron_testing::block_url_path(redist, "") + "*"),
            runtime.unique_chunks);

  // A store failure while the redistributables are fetched fails the whole
  // update, before anything is touched.
  served().store().reset();
  serve();
  served().store().script("POST", tessaron_testing::signatures_url_path(redist),
                          {tessaron_testing::FakeAnswer::json(500, R"({"code":10036,"message":"gone"})")});
  const auto failed = run(/*is_repair=*/false, engine_);
  const auto& failure = exit_of<message::UpdateExitEvent>(failed);
  ASSERT_FALSE(failure.result.ok());
  EXPECT_EQ(kind_of(failure.result.error()), Kind::GetRedistributablesFailed);
  EXPECT_EQ(tessaron_error::code(failure.result.error()), 2027);
  EXPECT_TRUE(failure.result.error().display().starts_with("Could not get redistributables. inner="))
      << failure.result.error().display();
  EXPECT_EQ(blocks_fetched(), 0u);
  EXPECT_EQ(Manifest::read(Manifest::path(absolute_path::AbsolutePath::with_path(install_dir()))),
            manifest::merge(base, redist_manifest));
}

// The end of an uninstall (or cancel) of `record`: its exit event's result,
// whether it forgets the record, and whether the exit was there as soon as
// the call returned, as it is when no thread runs. Its threads have ended.
struct CleanupEnd {
  message::ExitResult result = message::exit_success();
  bool foreign_directory = false;
  bool at_once = false;
};
CleanupEnd run_cleanup(const application_info::ApplicationInfo& record, bool is_uninstall) {
  auto [sender, receiver] = message::channel();
  if (is_uninstall) {
    uninstall(record, sender);
  } else {
    cancel(record, sender);
  }
  { MessageSender dropped = std::move(sender); }
  CleanupEnd end;
  std::vector<Event> events;
  if (auto first = receiver.try_recv()) {
    end.at_once = is_exit(*first->event());
    events.push_back(std::move(*first->event()));
  }
  if (!end.at_once) {
    for (Event& e : events_until_exit(receiver)) events.push_back(std::move(e));
  }
  expect_threads_ended(receiver);
  if (events.empty()) throw std::runtime_error("no exit event");
  if (const auto* e = std::get_if<message::UninstallExitEvent>(&events.back())) {
    end.result = e->result;
    end.foreign_directory = e->foreign_directory;
  } else {
    const auto& cancelled = std::get<message::CancelExitEvent>(events.back());
    end.result = cancelled.result;
    end.foreign_directory = cancelled.foreign_directory;
  }
  return end;
}

// A game folder kept on another drive and linked back at the install path is
// no gone folder: an uninstall removes the build through the link, and a
// cancel forgets the unfinished patch there; the link stays. A link that
// loops leads nowhere: it is refused at once like a link to nothing, with
// the record forgotten, rather than failing on a thread every time it is
// asked again.
TEST_F(OperationsTest, ALinkToAFolderAtTheInstallPathIsFollowedAndALinkLoopIsGone) {
  const fs::path elsewhere = tmp_.path() / "other-drive" / "app";
  record_.build_id = "1";
  for (const bool is_uninstall : {true, false}) {
    SCOPED_TRACE(is_uninstall ? "uninstall" : "cancel");
    fs::remove_all(tmp_.path() / "games");
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
    fs::create_directories(install_dir().parent_path());
    fs::create_directory_symlink(elsewhere, install_dir());
    write_making_parents(install_dir() / "content" / "bin" / "game", "game");
    Manifest installed;
    installed.ids = {"1"};
    installed.files["bin/game"] = manifest::File{0, 4, false, {}};
    installed.write(Manifest::path(absolute_path::AbsolutePath::with_path(install_dir())));
    record_.save();
    write_making_parents(install_dir() / "downloading" / "bin" / "game", "half of the update");

    const CleanupEnd end = run_cleanup(record_, is_uninstall);
    EXPECT_TRUE(end.result.ok()) << end.result.error().display();
    EXPECT_TRUE(fs::is_symlink(install_dir()));
    EXPECT_FALSE(fs::exists(elsewhere / "downloading"));
    EXPECT_EQ(fs::exists(elsewhere / "content" / "bin" / "game"), !is_uninstall);
    EXPECT_EQ(fs::exists(elsewhere / "application_info.json"), !is_uninstall);
  }

  fs::remove_all(tmp_.path() / "games");
  fs::create_directories(install_dir().parent_path());
  fs::create_symlink(install_dir(), install_dir());
  // The library's entries (a walk that looked into the loop would fail).
  const auto library = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(install_dir().parent_path())) names.insert(e.path().filename());
    return names;
  };
  for (const bool is_uninstall : {true, false}) {
    SCOPED_TRACE(is_uninstall ? "uninstall of a loop" : "cancel of a loop");
    const CleanupEnd end = run_cleanup(record_, is_uninstall);
    EXPECT_TRUE(end.at_once) << "a thread was started for a link that leads nowhere";
    ASSERT_FALSE(end.result.ok());
    EXPECT_EQ(tessaron_error::code(end.result.error()), 2049);
    EXPECT_EQ(end.result.error().display(), "Application info save failed. inner=the install directory \"" +
                                                install_dir().string() + "\" does not exist any more" +
                                                " (a symbolic link to nothing stands at its path)" + kForgotten);
    EXPECT_TRUE(end.foreign_directory) << "the manager would keep the record";
    EXPECT_EQ(library(), std::set<std::string>{"app"});
    EXPECT_EQ(fs::read_symlink(install_dir()), install_dir());
  }
}

// Another engine uninstalled the build and kept the saves: the folder holds
// neither a record nor "MANIFEST". An uninstall of the record this engine
// still holds has nothing left to do there: it ends well and leaves the
// saves, where a cancel would have to call a build that is gone complete
// (ACancelWhereTheBuildWasUninstalledForgetsTheRecordAndTouchesNothing).
TEST_F(OperationsTest, AnUninstallWhereNeitherARecordNorAManifestIsLeftEndsWell) {
  fs::remove_all(install_dir());
  write_making_parents(install_dir() / "content" / "saves" / "slot1.sav", "progress");
  record_.build_id = "1";
  const auto before = snapshot(install_dir());
  const CleanupEnd end = run_cleanup(record_, /*is_uninstall=*/true);
  EXPECT_TRUE(end.result.ok()) << end.result.error().display();
  EXPECT_FALSE(end.foreign_directory);
  EXPECT_EQ(snapshot(install_dir()), before);
}

}  // namespace
}  // namespace tessaron
