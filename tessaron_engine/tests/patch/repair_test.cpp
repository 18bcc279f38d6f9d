/*
 * Runs a repair against an install directory in a temporary folder and checks what it leaves in
 * "content" and "MANIFEST", which events it sends and what it asks of its driver. Most cases first
 * lay down the build, then damage or alter it, run the repair, and compare the tree, the manifest
 * and the calls the fake driver recorded. The fake's download copies chunks from the source tree,
 * so a second verification can pass; one case uses the engine's own driver over a disk that fails
 * its flushes. The last two cases call the verification loop directly with made-up files.
 */
#include "tessaron/patch/repair.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/app_sender_probe.hpp"
#include "support/fake_patch_driver.hpp"
#include "support/served_builds_suite.hpp"
#include "api_client/patch_calls_support.hpp"
#include "tessaron/message/event.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/patch/app_sender.hpp"
#include "tessaron/patch/stage.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/test_build_store.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron::patch::repair {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::Manifest;
using message::VerificationFailureEvent;
using patcher::RepairDownloadRequest;
using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::testing::failure_of;
using test_support::AppSenderProbe;
using test_support::FakePatchDriver;

using api_client::test_support::kind_of;
using test_support::published_manifest;

// `size` bytes of `path` from `offset`.
std::string read_range(const fs::path& path, std::uint64_t offset, std::uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string bytes(size, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // A short read is reported here but does not stop the test: the string keeps its full size, with
  // zero bytes after whatever was read.
  EXPECT_EQ(static_cast<std::uint64_t>(in.gcount()), size) << path;
  return bytes;
}

// A download that writes every planned chunk with the bytes of `source`: what
// the transfer loop does with chunks it fetched.
std::function<void(RepairDownloadRequest&)> download_from(fs::path source) {
  // The path is moved into the closure, so the function may be stored in a driver and called once
  // per download, long after the argument is gone.
  return [source = std::move(source)](RepairDownloadRequest& request) {
    for (const plan::PatchChunk& chunk : request.plan.read_requests) {
      const std::string bytes = read_range(source / *chunk.relative_path, chunk.offset, chunk.size);
      // Opening with both in and out neither truncates nor creates. The chunks that were good stay
      // as they are, and the file must already exist, so the repair has to have allocated it
      // before it calls the driver.
      std::fstream out(request.target_dir.path() / *chunk.relative_path, std::ios::binary | std::ios::in | std::ios::out);
      // A fatal assertion only returns from this lambda: the remaining chunks stay unwritten and
      // the repair goes on to its next step.
      ASSERT_TRUE(out) << *chunk.relative_path;
      out.seekp(static_cast<std::streamoff>(chunk.offset));
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  };
}

// Overwrites `count` bytes of `path` at `offset` with their complement, by dd.
void flip_bytes(const fs::path& path, std::uint64_t offset, std::uint64_t count) {
  std::string bytes = read_range(path, offset, count);
  // The complement differs from the original for every value, as 0x00 becomes 0xFF, so the damage
  // is certain whatever the file holds. Flipping the same range twice would restore it.
  for (char& c : bytes) c = static_cast<char>(~c);
  // Without an input file dd takes the bytes from its standard input. A block size of 1 makes
  // "seek" count bytes, and "notrunc" keeps what follows the overwritten range; without it the
  // file would end there.
  tessaron_testing::output_of(
      {"dd", "of=" + path.native(), "bs=1", "seek=" + std::to_string(offset), "conv=notrunc", "status=none"}, bytes);
}

// Keeps the order in which the events were sent. An analytics event of any other kind makes
// std::get throw, so it fails the test instead of being passed over.
std::vector<VerificationFailureEvent> analytics(std::vector<message::Event>& events) {
  std::vector<VerificationFailureEvent> out;
  for (auto& event : events) {
    if (auto* a = std::get_if<message::AnalyticsEvent>(&event)) out.push_back(std::get<VerificationFailureEvent>(*a));
  }
  return out;
}

// Copies the transitions in the order they were sent and drops all other events, so that front()
// and back() are the first and last step the repair announced.
std::vector<message::TransitionEvent> transitions(std::vector<message::Event>& events) {
  std::vector<message::TransitionEvent> out;
  for (auto& event : events) {
    if (auto* t = std::get_if<message::TransitionEvent>(&event)) out.push_back(*t);
  }
  return out;
}

// The verification passes a repair ran: its forced `Verifying` 0 transitions.
std::size_t verification_passes(const std::vector<message::TransitionEvent>& events) {
  std::size_t passes = 0;
  // Each comparison adds 0 or 1. Both counters must be zero, so the later Verifying transitions of
  // a pass, which carry progress, do not count as passes of their own.
  for (const auto& t : events) passes += t.stage == Stage::Verifying && t.disk_progress == 0 && t.progress == 0;
  return passes;
}

// Gives each test a fresh install with an empty "content", a probe that collects the events, and a
// fake driver that repairs from the source tree. The options hold only a pointer to the driver, so
// a test that puts in its own must keep it alive until the repair returns.
class RepairTest : public test_support::ServedBuildsSuite<512 * 1024> {
 protected:
  RepairTest() {
    record_ = test_support::record_of(served().first(), install_.path());
    fs::create_directories(content());
    driver_.on_download = download_from(served().first_tree());
    options_.driver = &driver_;
  }

  fs::path content() const { return install_.path() / "content"; }

  // The source tree in "content" and its manifest in "MANIFEST".
  void install_first_build() {
    // Files already in "content" under the same names are replaced, but others stay: a test that
    // needs an exact copy of the build has to start from an empty directory.
    fs::copy(served().first_tree(), content(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    published_manifest(served().first()).write(Manifest::path(install_));
  }

  // Reads the options and the driver's download function at the time of the call, so a test
  // changes them first. Returns the manifest the repair ended on; a failure comes out as an
  // exception, which the tests catch with failure_of.
  Manifest run_repair() {
    api_client::ApiClient client = store_client();
    return repair(record_, probe_.sender, client, install_, "win64", interrupt_, options_);
  }

  bool content_matches_source() const {
    // diff exits with 0 only when both trees hold the same names and bytes, so a missing file, an
    // extra one or an error of diff itself all count as a mismatch.
    return tessaron_testing::run({"diff", "-r", "-q", served().first_tree().native(), content().native()}).exit_code == 0;
  }

  // Must stay ahead of the install path, whose initializer uses it: members are initialized in the
  // order they are declared.
  tessaron_testing::TempDir tmp_{"tessaron-repair"};
  AbsolutePath install_ = AbsolutePath::with_path(tmp_.path() / "install");
  application_info::ApplicationInfo record_;
  AppSenderProbe probe_;
  FakePatchDriver driver_;
  RepairOptions options_;
  interrupt::Interrupt interrupt_;
};

TEST_F(RepairTest, AnIntactInstallIsVerifiedOnceAndItsManifestRewritten) {
  install_first_build();
  // A plain-JSON "MANIFEST" (still readable) comes back as the engine writes it.
  const Manifest desired = published_manifest(served().first());
  tessaron_testing::write_file(Manifest::path(install_).path(), tessaron_json::to_string(desired));

  EXPECT_EQ(run_repair(), desired);

  auto events = probe_.drain();
  EXPECT_TRUE(analytics(events).empty());
  EXPECT_TRUE(driver_.downloads().empty());
  EXPECT_TRUE(driver_.patches().empty());
  const auto steps = transitions(events);
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(steps.front().stage, Stage::Planning);
  // One pass is enough when nothing is bad: a second one follows only a download, and the driver
  // was asked for none.
  EXPECT_EQ(verification_passes(steps), 1u);
  // The last transition is the forced one at the end of the pass: all checked.
  EXPECT_EQ(steps.back().stage, Stage::Verifying);
  // Progress is counted in units of 1024 bytes, rounded down: a build of 2500 bytes would end at 2
  // of 2.
  EXPECT_EQ(steps.back().progress, desired.size / 1024);
  EXPECT_EQ(steps.back().total, desired.size / 1024);
  // JSON text cannot begin with these bytes, so the file was really written again and not left
  // alone because it already described the desired build.
  EXPECT_EQ(tessaron_testing::read_file(Manifest::path(install_).path()).substr(0, 4), "\x28\xB5\x2F\xFD");
}

TEST_F(RepairTest, CorruptedFilesGetExactlyTheirBadChunksBack) {
  install_first_build();
  const Manifest desired = published_manifest(served().first());
  // The largest file, one byte flipped inside its third chunk; a truncated
  // file; a deleted file.
  std::string largest;
  for (const auto& [path, file] : desired.files) {
    // The comparison is strict, so among files of equal size the first in path order is taken and
    // the choice is the same on every run.
    if (largest.empty() || file.size > desired.files.at(largest).size) largest = path;
  }
  const auto& large = desired.files.at(largest);
  // With four chunks or more, the damaged third one has intact neighbours on both sides, so
  // fetching too much in either direction would show.
  ASSERT_GE(large.chunks.size(), 4u);
  // A chunk starts where the sizes before it add up to: after chunks of 300 and 200 bytes the
  // third begins at 500. The damage goes 100 bytes further in, so the repair has to name the start
  // of the chunk and not the place of the bad byte.
  const std::uint64_t third_chunk = large.chunks[0].size + large.chunks[1].size;
  flip_bytes(content() / largest, third_chunk + 100, 1);

  std::vector<std::string> multi_chunk;
  for (const auto& [path, file] : desired.files) {
    // The largest file is left out so that each kind of damage has a file to itself, and the
    // chunks expected back can be told apart by path.
    if (path != largest && file.chunks.size() >= 2) multi_chunk.push_back(path);
  }
  ASSERT_GE(multi_chunk.size(), 2u);
  const std::string truncated = multi_chunk[0];
  const std::string deleted = multi_chunk[1];
  tessaron_testing::output_of({"truncate", "-s", "1000", (content() / truncated).native()});
  fs::remove(content() / deleted);

  run_repair();

  EXPECT_TRUE(content_matches_source());
  const auto downloads = driver_.downloads();
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].stage, Stage::Repairing);
  EXPECT_TRUE(downloads[0].has_chunk_index);
  EXPECT_EQ(downloads[0].target_dir, content().native());
  // Pairs of path and offset are compared as sets, because the order in which bad chunks are
  // planned does not matter here. A good chunk fetched needlessly fails the comparison just as a
  // bad one left out does.
  std::set<std::pair<std::string, std::uint64_t>> fetched;
  for (const auto& chunk : downloads[0].plan.read_requests) fetched.insert({chunk.relative_path->native(), chunk.offset});
  std::set<std::pair<std::string, std::uint64_t>> expected = {{largest, third_chunk}};
  // Of the truncated file and the deleted one every chunk is expected, the one at offset 0
  // included; of the largest file only the third. Offsets are again the running sum of the chunk
  // sizes.
  for (const std::string& path : {truncated, deleted}) {
    std::uint64_t offset = 0;
    for (const auto& chunk : desired.files.at(path).chunks) {
      expected.insert({path, offset});
      offset += chunk.size;
    }
  }
  EXPECT_EQ(fetched, expected);

  auto events = probe_.drain();
  const auto failures = analytics(events);
  ASSERT_EQ(failures.size(), 1u);
  // The event reports as many bad chunks as were fetched, and 0 repair attempts, because none had
  // been made when the first pass found them.
  EXPECT_EQ(failures[0], (VerificationFailureEvent{record_.application_id, record_.branch_id, expected.size(), 0}));
  // The first pass finds the damage, the second checks what the download wrote. Only a pass that
  // finds nothing bad ends the repair with success.
  EXPECT_EQ(verification_passes(transitions(events)), 2u);
}

TEST_F(RepairTest, ACorruptionThatComesBackEveryPassGivesUpAfterFiveDownloads) {
  install_first_build();
  const Manifest desired = published_manifest(served().first());
  const auto& [path, file] = *desired.files.rbegin();
  ASSERT_FALSE(file.chunks.empty());
  // Instead of writing the chunks, each download deletes the file again, so every pass finds the
  // same damage. The closure refers to locals of this test and must not be called after it ends.
  driver_.on_download = [&](RepairDownloadRequest&) { fs::remove(content() / path); };
  fs::remove(content() / path);
  const std::string manifest_before = tessaron_testing::read_file(Manifest::path(install_).path());

  const Error e = failure_of([&] { run_repair(); });
  EXPECT_EQ(kind_of(e), Kind::MaxRepairAttemptsExceeded);
  EXPECT_EQ(tessaron_error::code(e), 2005);

  auto events = probe_.drain();
  const auto failures = analytics(events);
  ASSERT_EQ(failures.size(), 5u);
  // The attempts count the downloads made before the event: 0 for the first failed pass, 4 for the
  // fifth. After the fifth download the repair gives up without a sixth pass.
  for (std::uint64_t i = 0; i < 5; ++i) EXPECT_EQ(failures[i].repair_attempts, i);
  EXPECT_EQ(driver_.downloads().size(), 5u);
  EXPECT_EQ(verification_passes(transitions(events)), 5u) << "the fifth download is not verified";
  // A repair that gives up must leave "MANIFEST" byte for byte as it was, since "content" does not
  // match the build.
  EXPECT_EQ(tessaron_testing::read_file(Manifest::path(install_).path()), manifest_before);
}

TEST_F(RepairTest, ARepairWhoseBytesNeverReachTheDiskFailsWithTheFlushFailure) {
  // One damaged chunk: a small repair, whose file the writer flushes only as
  // it stops. Every fdatasync fails; the verification after the download
  // would read the bytes back from the page cache and pass.
  install_first_build();
  const Manifest desired = published_manifest(served().first());
  const auto& [path, file] = *desired.files.begin();
  ASSERT_FALSE(file.chunks.empty());
  flip_bytes(content() / path, 0, 1);
  const std::string manifest_before = tessaron_testing::read_file(Manifest::path(install_).path());

  tessaron_testing::FaultInjectingFileSystem failing_disk;
  // Fails each data sync from the first one on, so it does not matter how many the writer makes or
  // which of them belongs to the repaired file.
  failing_disk.fail_from(tessaron_testing::FsOp::SyncData, 1, EIO);
  patcher::DriverEnvironment environment;
  environment.transfer.file_system = &failing_disk;
  // The engine's own driver takes the place of the fake, because the flush under test happens in
  // its transfer. The fake's download writes through plain streams and would never reach the
  // failing file system.
  const patcher::EnginePatchDriver engine(environment);
  options_.driver = &engine;

  const Error e = failure_of([&] { run_repair(); });
  // The flush's I/O failure, under the path it failed on.
  const tessaron_error::IoFailure* io = nullptr;
  // The I/O failure may sit at any depth under the error that came out, so the chain of causes is
  // walked until the first one is found. None at all fails the assertion below, with the whole
  // error printed.
  for (const Error* at = &e; at != nullptr && io == nullptr; at = at->cause()) io = at->as<tessaron_error::IoFailure>();
  ASSERT_NE(io, nullptr) << e.debug();
  EXPECT_EQ(io->raw_os_error(), EIO) << e.debug();
  // Shows that a data sync was really attempted; an I/O error from elsewhere would not prove that
  // the flush was checked.
  EXPECT_GE(failing_disk.calls(tessaron_testing::FsOp::SyncData), 1u);
  EXPECT_EQ(tessaron_testing::read_file(Manifest::path(install_).path()), manifest_before);
}

TEST_F(RepairTest, AnInstallBehindItsTargetIsPatchedBeforeItIsVerified) {
  install_first_build();
  Manifest behind = published_manifest(served().first());
  // Only the ids differ; the files listed and those on disk are already the target's. That is
  // enough for the install to count as behind, and the verification after the patch finds nothing
  // to download.
  behind.ids = {"1"};
  behind.write(Manifest::path(install_));

  const Manifest desired = run_repair();
  const auto patches = driver_.patches();
  ASSERT_EQ(patches.size(), 1u);
  // The driver is given the manifest as it was on disk and the one the repair returns, which is
  // also what "MANIFEST" holds at the end.
  EXPECT_EQ(patches[0].local, behind);
  EXPECT_EQ(patches[0].target, desired);
  EXPECT_EQ(Manifest::read(Manifest::path(install_)), desired);
}

// Regression: a repair of a build already at its target never ran the
// driver, so a patch stopped in its move (files of another build placed in
// "content", its journal left) was never settled: the repair verified the
// build's files, wrote "MANIFEST", and left the other build's files and the
// journal behind. A patch in progress now goes to the driver first, also
// when nothing is installed yet.
TEST_F(RepairTest, APatchInProgressIsSettledByTheDriverBeforeTheVerification) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "over an installed build" : "over a first install");
    // The fake is shared by both rounds and keeps its record of patches, so the count is taken
    // first and one more is expected after.
    const std::size_t before = driver_.patches().size();
    fs::remove_all(install_.path());
    fs::create_directories(content());
    if (installed) install_first_build();
    {
      // The journal lives in a scope of its own, so this object is gone before the repair looks
      // for a patch in progress.
      tessaron_journal::journal::Journal journal(install_);
      journal.start_plan(tessaron_journal::model::PatchIntent{"1", "2", "3", {"4"}}, {"x.bin"},
                         {"planned_patch", "inherits_nothing", "downloaded"});
    }
    const Manifest desired = run_repair();
    const auto patches = driver_.patches();
    ASSERT_EQ(patches.size(), before + 1);
    // With nothing installed the driver gets an empty manifest as the local build. In the other
    // round the installed build already is the target, so only the journal can have caused the
    // patch.
    EXPECT_EQ(patches.back().local, installed ? published_manifest(served().first()) : Manifest{});
    EXPECT_EQ(patches.back().target, desired);
  }
}

TEST_F(RepairTest, WithoutAManifestTheDesiredBuildIsRepairedIntoPlace) {
  // Nothing installed: no patch runs; the files are made at full length and
  // every chunk is repaired.
  EXPECT_EQ(run_repair(), published_manifest(served().first()));
  EXPECT_TRUE(driver_.patches().empty());
  // The fake's download opens existing files only, so a matching tree also proves that the repair
  // created each file that has chunks, directories included, before it asked for them.
  EXPECT_TRUE(content_matches_source());
  auto events = probe_.drain();
  EXPECT_EQ(analytics(events).size(), 1u);
}

// A folder of the user's where a file of the build goes, or a file where it
// needs a directory, would stop the repair's allocation (or the move of the
// patch before it) with an unknown error: it is refused first, naming the
// path, and nothing is touched.
TEST_F(RepairTest, SomethingOfTheUsersInTheWayIsRefusedBeforeAnythingIsTouched) {
  const Manifest desired = published_manifest(served().first());
  // A file of a directory of its own, and that directory.
  std::string file;
  for (const auto& [path, f] : desired.files) {
    // There is no break, so the last matching path is used. It must contain a slash, because one
    // of the cases replaces its parent directory with a file.
    if (path.find('/') != std::string::npos && path.find("config/user") == std::string::npos) file = path;
  }
  ASSERT_FALSE(file.empty());
  const std::string directory = file.substr(0, file.rfind('/'));
  // Paths sort as strings, so the first one not below "dir/" is the first file inside "dir". The
  // chosen file lies there too, so the lookup cannot come up empty. The refusal names this first
  // file, which need not be the chosen one.
  const std::string first_in_directory = desired.files.lower_bound(directory + "/")->first;
  const auto folder_with_mine = [&] {
    fs::remove(content() / file);
    fs::create_directories(content() / file);
    tessaron_testing::write_file(content() / file / "mine.txt", "mine");
  };
  // The link's destination lies outside the install, so clearing the install between cases removes
  // the link and leaves the folder it leads to.
  const auto link_to_elsewhere = [&] {
    fs::remove(content() / file);
    fs::create_directories(tmp_.path() / "elsewhere");
    fs::create_symlink(tmp_.path() / "elsewhere", content() / file);
  };
  const std::string link_text =
      "the target build's file \"" + file + "\" goes where \"content\" holds a symbolic link to a directory; it is kept";
  // Each case puts its obstacle over a complete install; the path and the text are what the
  // refusal must say, word for word.
  const struct Case {
    const char* name;
    bool behind;  // the installed build is not the target: the patch runs first
    std::function<void()> lay;
    std::string path;
    std::string text;
  } cases[] = {
      {"a folder where a file goes", false, folder_with_mine, file,
       "the target build's file \"" + file + "\" goes where \"content\" holds a directory, which holds \"" + file +
           "/mine.txt\", which is not an obsolete file of the installed build; it is kept"},
      {"an empty folder where a file goes", false,
       [&] {
         fs::remove(content() / file);
         fs::create_directories(content() / file);
       },
       file,
       "the target build's file \"" + file +
           "\" goes where \"content\" holds an empty directory, and nothing is moved to clear it; it is kept"},
      {"a file where a directory goes", false,
       [&] {
         fs::remove_all(content() / directory);
         tessaron_testing::write_file(content() / directory, "mine");
       },
       first_in_directory,
       "the target build's file \"" + first_in_directory + "\" needs \"" + directory +
           "\" to be a directory, but \"content\" holds a file there, which is not an obsolete file of the "
           "installed build; it is kept"},
      {"a link to a folder where a file goes", false, link_to_elsewhere, file, link_text},
      {"a link to a folder where a file goes, behind the target", true, link_to_elsewhere, file, link_text},
      {"a folder where a file goes, behind the target", true, folder_with_mine, file,
       "the target build's file \"" + file + "\" goes where \"content\" holds a directory, which holds \"" + file +
           "/mine.txt\", which is not an obsolete file of the installed build; it is kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_.path());
    fs::create_directories(content());
    install_first_build();
    // Being behind would send the repair through the driver's patch first. These cases show that
    // the obstacle is found before that too, with the same message as without a patch.
    if (c.behind) {
      Manifest behind = desired;
      behind.ids = {"1"};
      behind.write(Manifest::path(install_));
    }
    // Comes after the install, because it replaces something the build has put there, and before
    // the snapshots, so that they include the obstacle.
    c.lay();
    const std::string manifest_before = tessaron_testing::read_file(Manifest::path(install_).path());
    // The listing holds names, sizes, link targets and full modification times, so even a file
    // rewritten with the same bytes would show as a difference.
    const auto listing = tessaron_testing::output_of({"ls", "-lR", "--time-style=full-iso", content().native()});
    // A new fake for each case starts with empty records, so the checks below speak of this case
    // alone.
    FakePatchDriver driver;
    driver.on_download = download_from(served().first_tree());
    options_.driver = &driver;

    const Error e = failure_of([&] { run_repair(); });
    EXPECT_EQ(tessaron_error::code(e), 2084) << e.debug();
    // The reason appears inside the message as quoted debug text, where its own quotation marks
    // are escaped, so the expected text goes through the same quoting before it is compared.
    EXPECT_EQ(e.display(), "Manifest read failed. path=" + c.path + " cause=Custom { kind: InvalidData, error: " +
                               tessaron_error::debug_text::quote(c.text) + " }");
    EXPECT_TRUE(driver.patches().empty());
    EXPECT_TRUE(driver.downloads().empty());
    EXPECT_EQ(tessaron_testing::read_file(Manifest::path(install_).path()), manifest_before);
    EXPECT_EQ(tessaron_testing::output_of({"ls", "-lR", "--time-style=full-iso", content().native()}), listing);
  }
}

// The flag is cleared only in the manifest on disk. No event at all may come out, not even the
// Planning transition that opens a normal repair.
TEST_F(RepairTest, ABuildThatForbidsPatchingIsRefused) {
  Manifest installed = published_manifest(served().first());
  installed.should_patch = false;
  installed.write(Manifest::path(install_));
  EXPECT_EQ(kind_of(failure_of([&] { run_repair(); })), Kind::PatchingDisabled);
  EXPECT_TRUE(probe_.drain().empty());
}

// A corrupt chunk is downloaded whole: one that no real build can hold is
// refused before anything is allocated, verified or downloaded for it.
TEST(VerifyAndRepairTest, AChunkNoBuildCanHoldIsRefusedBeforeAnythingIsTouched) {
  tessaron_testing::TempDir tmp("tessaron-repair-hostile");
  const AbsolutePath dir = AbsolutePath::with_path(tmp.path() / "content");
  manifest::File hostile;
  // 16 GiB, or 17179869184 bytes, in a single chunk, against a limit of 67108864. The file's size
  // equals the sum of its chunks, so that sum gives no other reason to refuse it.
  hostile.size = std::uint64_t{16} << 30;
  hostile.chunks.push_back(manifest::Chunk{0x01, hostile.size, 0});
  const std::map<std::string, manifest::File> files = {{"hostile.bin", hostile}};

  application_info::ApplicationInfo record;
  const request_signer::RequestSigner signer(nullptr, request_signer::TargetBuild{"1", "2", "3"}, {}, {}, "win64",
                                             api_client::ApiClient(api_client::config::Config{
                                                 "http://127.0.0.1:9", credentials::PlainCredentials{"7", "t"}}));
  FakePatchDriver driver;
  RepairOptions options;
  options.driver = &driver;
  AppSenderProbe probe;
  const Error e = failure_of([&] {
    verify_and_repair_files(record, probe.sender, dir, nullptr, dir, files, signer, interrupt::Interrupt(), options);
  });
  EXPECT_EQ(tessaron_error::code(e), 2084) << e.debug();
  EXPECT_NE(e.display().find("path=hostile.bin "), std::string::npos) << e.debug();
  EXPECT_NE(e.display().find("more than the 67108864 bytes any chunk may have"), std::string::npos) << e.debug();
  EXPECT_TRUE(probe.transitions().empty());
  EXPECT_TRUE(driver.downloads().empty());
  // The directory was never created by the test, so its absence shows that the refusal came before
  // the allocation.
  EXPECT_FALSE(fs::exists(dir.path()));
}

TEST(VerifyAndRepairTest, AnInterruptStopsThePassInProgress) {
  // A sparse file of 2 GiB whose chunks never match: one worker takes long
  // enough to be interrupted while it reads.
  tessaron_testing::TempDir tmp("tessaron-repair-interrupt");
  const AbsolutePath dir = AbsolutePath::with_path(tmp.path());
  manifest::File big;
  // 2048 chunks of 1048576 bytes add up to exactly the file size set below, 2147483648. Their
  // hashes are just the numbers 1 to 2048.
  for (int i = 0; i < 2048; ++i) big.chunks.push_back(manifest::Chunk{static_cast<manifest::ChunkHash>(i + 1), 1 << 20, 0});
  big.size = std::uint64_t{2048} << 20;
  const std::map<std::string, manifest::File> files = {{"big.bin", big}};

  application_info::ApplicationInfo record;
  record.application_id = "1";
  record.branch_id = "2";
  // No label ids: the signer asks the store for nothing.
  const request_signer::RequestSigner signer(nullptr, request_signer::TargetBuild{"1", "2", "3"}, {}, {}, "win64",
                                             api_client::ApiClient(api_client::config::Config{
                                                 "http://127.0.0.1:9", credentials::PlainCredentials{"7", "t"}}));
  FakePatchDriver driver;
  RepairOptions options;
  options.driver = &driver;
  // With a single worker the chunks are read one after another, which keeps the pass running long
  // enough for the interrupt to land inside it.
  options.verification.workers = 1;

  {
    // Set before the pass: nothing is verified.
    AppSenderProbe probe;
    interrupt::Interrupt interrupt;
    interrupt.interrupt();
    const Error e = failure_of(
        [&] { verify_and_repair_files(record, probe.sender, dir, nullptr, dir, files, signer, interrupt, options); });
    EXPECT_EQ(kind_of(e), Kind::Interrupted);
    EXPECT_TRUE(probe.transitions().empty());
  }

  // The second half uses a bare channel in place of the probe, because it has to wait, with a time
  // limit, for the first event while the repair is still running.
  auto [events_sender, events] = message::channel();
  app_sender::AppSender sender(std::move(events_sender), "1", "2");
  interrupt::Interrupt interrupt;
  auto [done_sender, done] = thread_utils::channel<Error>();
  // Declared after the sender, the interrupt and the channels it uses, so that on leaving the
  // scope the thread is joined before any of them is destroyed.
  std::jthread repairing([&, done_sender = std::move(done_sender)] {
    done_sender.send(failure_of(
        [&] { verify_and_repair_files(record, sender, dir, nullptr, dir, files, signer, interrupt, options); }));
  });
  // The pass has started once its first Verifying transition is out.
  const auto started = events.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(started) << "the verification did not start";
  // Sent only after the first transition has arrived: earlier it could be seen before the pass
  // began, which is the case already covered above.
  interrupt.interrupt();
  const auto ended = done.recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(ended) << "the repair did not stop";
  EXPECT_EQ(kind_of(*ended), Kind::Interrupted);
  // Every chunk read so far was bad, yet nothing is downloaded: an interrupted pass ends in the
  // error and its findings are not acted on.
  EXPECT_TRUE(driver.downloads().empty());
}

}  // namespace
}  // namespace tessaron::patch::repair
