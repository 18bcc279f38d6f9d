// A process killed with SIGKILL while it commits progress must leave a
// journal that reopens with its intent, checkpoints and positions intact.
//
// The writer is this test binary itself, run as a child with a filter that
// selects the disabled test below; it reports each committed position on a
// pipe, and the parent kills it at an arbitrary moment of its commit loop.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include "tessaron_journal/journal.hpp"

extern char** environ;

namespace tessaron_journal::journal {
namespace {

using model::PatchIntent;

constexpr const char* kDirVariable = "TESSARON_JOURNAL_CRASH_CHILD_DIR";
constexpr int kReportFd = 3;
constexpr uint64_t kChunk = 4096;
constexpr uint64_t kFileSize = uint64_t{1} << 40;  // never completes before the kill
const std::vector<std::string> kFiles = {"a.bin", "sub/b.bin", "sub/c d.bin"};
const PatchIntent kIntent{"app", "branch", "build-2", {"m1", "m2"}};

// The child: sets the journal up on its first run, resumes it on later runs,
// then commits progress to every file in turn until it is killed.
TEST(JournalCrashChild, DISABLED_CommitLoop) {
  const char* dir = std::getenv(kDirVariable);
  if (dir == nullptr) GTEST_SKIP() << "runs only as the child of JournalCrashTest";
  Journal journal(absolute_path::AbsolutePath::with_path(dir));
  FileProgressTrackersTransaction batch;
  if (!journal.has_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH)) {
    journal.clear_intents();
    journal.log_file_intents(kFiles);
    journal.log_checkpoint(model::checkpoint_types::CHECKPOINT_TYPE_PLANNED_PATCH);
    journal.set_patch_intent(kIntent);
    for (const std::string& file : kFiles) batch.track_file(file, kFileSize);
  } else {
    for (const model::FileIntent& intent : journal.get_file_intents()) {
      batch.track_file_with_position(intent.relative_path, kFileSize, static_cast<uint64_t>(intent.position));
    }
  }
  journal.commit_file_progress_trackers_transaction(std::move(batch));

  std::map<std::string, uint64_t> next;
  for (const model::FileIntent& intent : journal.get_file_intents()) {
    next[intent.relative_path] = static_cast<uint64_t>(intent.position);
  }
  for (uint64_t round = 0;; ++round) {
    for (size_t i = 0; i < kFiles.size(); ++i) {
      journal.track_file_write(kFiles[i], next[kFiles[i]], kChunk);
      next[kFiles[i]] += kChunk;
      journal.commit_file_progress(kFiles[i]);
      const std::string report = std::to_string(i) + " " + std::to_string(next[kFiles[i]]) + "\n";
      if (::write(kReportFd, report.data(), report.size()) != static_cast<ssize_t>(report.size())) return;
    }
    if (round % 16 == 15) journal.wal_checkpoint();
  }
}

pid_t spawn_child(const std::string& dir, int report_write_end) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, report_write_end, kReportFd);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=JournalCrashChild.DISABLED_CommitLoop"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::string prefix(kDirVariable);
  prefix += '=';
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(prefix)) env_text.emplace_back(*e);
  }
  env_text.push_back(prefix + dir);
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

TEST(JournalCrashTest, KilledWhileCommittingReopensIntact) {
  testing::TempDir dir;
  const uint32_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::vector<uint64_t> last_reported(kFiles.size(), 0);

  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const pid_t pid = spawn_child(dir.path().string(), pipe_fds[1]);
    ::close(pipe_fds[1]);
    ASSERT_GT(pid, 0);

    // Wait for a random number of reports, at most 60 s in all.
    const int wanted = 50 + static_cast<int>(random() % 400);
    int received = 0;
    std::string pending;
    auto take_reports = [&] {
      size_t newline;
      while ((newline = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, newline);
        pending.erase(0, newline + 1);
        const size_t space = line.find(' ');
        last_reported[std::stoul(line.substr(0, space))] = std::stoull(line.substr(space + 1));
        ++received;
      }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool child_ended = false;
    while (received < wanted) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fd{pipe_fds[0], POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) {
        child_ended = true;
        break;
      }
      pending.append(buffer, static_cast<size_t>(n));
      take_reports();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child went on committing (and reporting into the pipe) until the
    // kill landed: its reports still in the pipe count too. It is dead, so
    // the pipe ends after them.
    char rest[4096];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], rest, sizeof rest)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) pending.append(rest, static_cast<size_t>(n));
    }
    take_reports();
    ::close(pipe_fds[0]);
    ASSERT_FALSE(child_ended) << "the child stopped by itself";
    ASSERT_GE(received, wanted) << "the child reported too slowly";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // The journal reopens (recovering its log) with everything committed.
    Journal journal(dir.absolute());
    EXPECT_EQ(journal.get_patch_intent(), kIntent);
    EXPECT_EQ(journal.get_checkpoints(), (std::set<std::string>{"planned_patch"}));
    std::map<std::string, int64_t> positions;
    for (const model::FileIntent& intent : journal.get_file_intents()) {
      positions[intent.relative_path] = intent.position;
    }
    ASSERT_EQ(positions.size(), kFiles.size());
    for (size_t i = 0; i < kFiles.size(); ++i) {
      SCOPED_TRACE(kFiles[i]);
      // Every reported commit is durable; at most one more commit of the file
      // can have happened between its last report and the kill.
      const auto position = static_cast<uint64_t>(positions[kFiles[i]]);
      EXPECT_TRUE(position == last_reported[i] || position == last_reported[i] + kChunk)
          << "stored " << position << ", last reported " << last_reported[i];
      last_reported[i] = position;
    }
  }
}

}  // namespace
}  // namespace tessaron_journal::journal
