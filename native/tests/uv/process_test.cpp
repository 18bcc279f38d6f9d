// The child-process container on a loop of Debian's libuv.
#include "native/uv/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace corvane::uv {
namespace {

struct Exit {
  std::int32_t code = 0;
  std::string output;
};

// Runs `argv` on a fresh loop until its exit callback (or the time limit).
class ProcessRun {
 public:
  ProcessRun() { uv_loop_init(&loop_); }
  ~ProcessRun() {
    uv_run(&loop_, UV_RUN_DEFAULT);
    uv_loop_close(&loop_);
  }

  std::weak_ptr<ProcessContainer> Start(std::vector<std::string> argv) {
    argv_ = std::move(argv);
    args_.clear();
    for (std::string& a : argv_) args_.push_back(a.data());
    args_.push_back(nullptr);
    uv_process_options_t options{};
    options.file = args_[0];
    options.args = args_.data();
    return RunProcess(&loop_, options, [this](std::int32_t code, std::string output) {
      exit_ = Exit{code, std::move(output)};
    });
  }

  // Runs the loop until the exit callback ran or `limit` passed.
  const std::optional<Exit>& Wait(std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exit_ && std::chrono::steady_clock::now() < deadline) uv_run(&loop_, UV_RUN_ONCE);
    return exit_;
  }

  uv_loop_t* loop() { return &loop_; }
  const std::optional<Exit>& exit() const { return exit_; }

 private:
  uv_loop_t loop_{};
  std::vector<std::string> argv_;
  std::vector<char*> args_;
  std::optional<Exit> exit_;
};

TEST(RunProcess, GivesTheExitCodeAndBothOutputs) {
  ProcessRun run;
  auto handle = run.Start({"sh", "-c", "printf out; printf err >&2; exit 3"});
  EXPECT_GT(GetProcessId(handle), 0);
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.exit()->code, 3);
  EXPECT_TRUE(run.exit()->output == "outerr" || run.exit()->output == "errout") << run.exit()->output;
  EXPECT_EQ(GetProcessId(handle), 0) << "the container is gone after the exit callback";
}

TEST(RunProcess, WaitsForTheEndOfBothPipesBeforeTheExitCallback) {
  ProcessRun run;
  // The child exits at once; output written through its pipes afterwards
  // (here by a process it started) still belongs to it.
  run.Start({"sh", "-c", "(sleep 0.2; printf late; printf also >&2) & exit 4"});
  ASSERT_TRUE(run.Wait());
  EXPECT_EQ(run.exit()->code, 4);
  EXPECT_TRUE(run.exit()->output == "latealso" || run.exit()->output == "alsolate") << run.exit()->output;
}

TEST(RunProcess, KeepsOnlyWhatArrivedAfterTheLastDropPast102400Bytes) {
  const std::string all = tessaron_testing::output_of({"seq", "1", "30000"});
  ASSERT_GT(all.size(), 150000u);
  ProcessRun run;
  run.Start({"seq", "1", "30000"});
  ASSERT_TRUE(run.Wait());
  const std::string& kept = run.exit()->output;
  EXPECT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), all.size());
  EXPECT_LE(kept.size(), MaxOutputBufferSize + 65536);
  EXPECT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0) << "a suffix of the output";
}

// Past the limit, a read that finds the pipe empty for a moment (libuv
// reports it with no bytes) must not drop what was collected: the last
// bytes would then be lost with nothing after them. Whether such a read
// comes between the last bytes and the end of the pipe varies from run to
// run, so each child runs many times; the one that keeps its pipe open a
// moment after writing makes that read all but certain.
TEST(RunProcess, AChildThatWrotePastTheLimitNeverGivesAnEmptyOutput) {
  const std::string write = "seq 1 100000 | head -c 131072";
  const std::string all = tessaron_testing::output_of({"sh", "-c", write});
  ASSERT_EQ(all.size(), 131072u);
  for (const std::string& command : {write, write + "; sleep 0.05"}) {
    for (int round = 0; round < 60; ++round) {
      ProcessRun run;
      run.Start({"sh", "-c", command});
      ASSERT_TRUE(run.Wait()) << command;
      const std::string& kept = run.exit()->output;
      ASSERT_FALSE(kept.empty()) << command << ", round " << round;
      ASSERT_EQ(all.compare(all.size() - kept.size(), kept.size(), kept), 0) << "a suffix of the output";
    }
  }
}

// Runs in a child process of its own process group, so that a signal to
// process id 0 would end that child and not the test program.
TEST(RunProcessDeathTest, AMissingProgramGivesTheSpawnErrorAndSignalsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setpgid(0, 0);
        std::optional<Exit> exit;
        {
          ProcessRun run;
          const auto handle = run.Start({"/nonexistent/program"});
          exit = run.exit();
          if (!handle.expired()) std::_Exit(10);
        }
        if (!exit || exit->code != UV_ENOENT || exit->output != "Failed to spawn process") std::_Exit(11);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KillProcess, EndsTheChildWithoutAnExitCallback) {
  ProcessRun run;
  auto handle = run.Start({"sleep", "30"});
  const int pid = GetProcessId(handle);
  ASSERT_GT(pid, 0);
  KillProcess(&handle);
  EXPECT_TRUE(handle.expired());
  KillProcess(nullptr);
  // The child is reaped once it has ended: its id is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < deadline) uv_run(run.loop(), UV_RUN_ONCE);
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(run.exit());
}

// The signals the container sends, seen by strace from outside: one SIGTERM
// for a child killed while running, and none for a failed spawn (which has
// no process id) or for a child that has exited (whose id may be another
// process's by then).
TEST(ProcessSignals, OnlyARunningChildIsSignalled) {
  if (std::getenv("CORVANE_PROCESS_SIGNAL_BODY") != nullptr) {
    {
      ProcessRun exited;
      exited.Start({"true"});
      ASSERT_TRUE(exited.Wait());
    }
    {
      ProcessRun failed;
      failed.Start({"/nonexistent/program"});
    }
    ProcessRun killed;
    auto handle = killed.Start({"sleep", "30"});
    std::printf("SLEEP_PID %d\n", GetProcessId(handle));
    KillProcess(&handle);
    return;
  }
  if (tessaron_testing::run({"strace", "-V"}).exit_code != 0) GTEST_SKIP() << "strace is not installed";
  tessaron_testing::TempDir dir;
  const std::string trace = (dir / "trace").string();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // LeakSanitizer cannot run under ptrace: the traced body goes without it.
  const auto body = tessaron_testing::run({"env", "CORVANE_PROCESS_SIGNAL_BODY=1", "ASAN_OPTIONS=detect_leaks=0",
                                          "strace", "-f", "-qq", "-e", "trace=kill,tgkill,tkill", "-e",
                                          "signal=none", "-o", trace, self,
                                          "--gtest_filter=ProcessSignals.OnlyARunningChildIsSignalled"});
  ASSERT_EQ(body.exit_code, 0) << body.out << body.err;
  std::smatch pid;
  ASSERT_TRUE(std::regex_search(body.out, pid, std::regex("SLEEP_PID ([0-9]+)"))) << body.out;
  std::ifstream in(trace);
  std::vector<std::string> kills;
  for (std::string line; std::getline(in, line);) {
    if (line.find("kill(") != std::string::npos && line.find("SIGTERM") != std::string::npos) kills.push_back(line);
  }
  ASSERT_EQ(kills.size(), 1u) << testing::PrintToString(kills);
  EXPECT_NE(kills[0].find("kill(" + pid[1].str() + ", SIGTERM)"), std::string::npos) << kills[0];
}

}  // namespace
}  // namespace corvane::uv
