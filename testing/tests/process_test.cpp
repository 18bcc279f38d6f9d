#include "tessaron_testing/process.hpp"

#include <signal.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaron_testing {
namespace {

using ::testing::HasSubstr;

TEST(RunTest, ReportsExitCodeAndBothStreams) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string input;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"exit 0", {"true"}, "", 0, "", ""},
      {"exit 3", {"sh", "-c", "exit 3"}, "", 3, "", ""},
      {"streams kept apart", {"sh", "-c", "printf out; printf err >&2"}, "", 0, "out", "err"},
      // Arguments reach the program unchanged: no shell splits or expands them.
      {"arguments as given", {"printf", "%s|", "a b", "$HOME", "'q'", ""}, "", 0, "a b|$HOME|'q'||", ""},
      {"input then end of file", {"cat"}, std::string("x\0y\n", 4), 0, std::string("x\0y\n", 4), ""},
      {"no input is an empty standard input", {"wc", "-c"}, "", 0, "0\n", ""},
      {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, "", 128 + SIGTERM, "", ""},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.argv, c.input);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

// Input and output both larger than a pipe buffer: feeding and reading must
// interleave, or parent and child wait for each other forever.
TEST(RunTest, LargeInputAndOutputDoNotDeadlock) {
  std::string input;
  for (int i = 0; input.size() < (4u << 20); ++i) input += std::to_string(i) + "\n";
  const RunResult r = run({"cat"}, input);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_TRUE(r.out == input);
}

// A child that exits without reading its input must not end the test program
// with SIGPIPE.
TEST(RunTest, ChildIgnoringItsInputIsNoFailure) {
  const RunResult r = run({"sh", "-c", "exec 0<&-; echo done"}, std::string(1 << 20, 'x'));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "done\n");
}

TEST(RunTest, ChildGetsDefaultSignalDispositions) {
  sigset_t pipe_set, saved;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe_set, &saved), 0);
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old), 0);
  const RunResult r = run({"sh", "-c", "grep -E '^Sig(Blk|Ign):' /proc/self/status"});
  sigaction(SIGPIPE, &old, nullptr);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  // Only the classic signals count: the C library keeps some real-time ones
  // (32, 33) ignored for itself.
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << r.out;
  EXPECT_EQ(blocked & 0x7fffffffull, 0u) << r.out;
  EXPECT_EQ(ignored & 0x7fffffffull, 0u) << r.out;
}

TEST(RunTest, ChildSeesOnlyTheStandardDescriptors) {
  const RunResult r = run({"sh", "-c", "ls /proc/self/fd"});
  // 0-2, and the descriptor ls opened to list the folder; even descriptors the
  // test program inherited without close-on-exec stay behind.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");
}

TEST(RunTest, ProgramThatCannotStartSaysSo) {
  const RunResult r = run({"tessaron-no-such-program"});
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_THAT(r.err, HasSubstr("cannot start tessaron-no-such-program"));
  EXPECT_THROW(run({}), std::invalid_argument);
}

TEST(RunTest, ChildPastTheLimitIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  const RunResult r = run({"sleep", "30"}, {}, std::chrono::seconds(1));
  EXPECT_EQ(r.exit_code, -1);
  EXPECT_THAT(r.err, HasSubstr("killed after 1 s"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(OutputOfTest, GivesStandardOutputOrThrowsWithTheCommandAndItsError) {
  EXPECT_EQ(output_of({"tr", "a-z", "A-Z"}, "abc"), "ABC");
  try {
    (void)output_of({"sh", "-c", "echo why >&2; exit 4"});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "'sh' '-c' 'echo why >&2; exit 4' exited with 4: why\n");
  }
}

}  // namespace
}  // namespace tessaron_testing
