/*
 * Checks the launcher against real processes, mostly small shell scripts and `sleep`. The refusal
 * and failure tests look at the error thrown, and the stream test at what a child wrote to a file.
 * The ownership tests probe the process id directly to see whether a child is still there after a
 * move, a drop, a detach or a bounded wait. Children that a test detaches are killed and reaped by
 * the test itself.
 */
#include "launcher/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/fd.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace launcher {
namespace {

namespace stdfs = std::filesystem;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_testing::read_file;
using tessaron_testing::TempDir;
using ::testing::HasSubstr;

// The other fields keep their defaults, so the child is started without a search and shares the
// parent's directory and streams.
Command program(std::vector<std::string> argv) {
  Command command;
  command.argv = std::move(argv);
  return command;
}
Command shell(const std::string& script) { return program({"/bin/sh", "-c", script}); }

TEST(LauncherTest, ANulAnywhereIsRefusedBeforeAnythingStarts) {
  using namespace std::string_literals;
  TempDir dir;
  // Each case's script would create this file. "/bin/sh\0x" cut short at the NUL is a working
  // shell, so a launcher that missed the NUL would run the script. The `s` suffix matters: a plain
  // literal would lose the text after the NUL before it reached the launcher.
  const std::string marker = (dir / "ran").string();
  struct Case {
    Command command;
    std::string names;
  };
  std::vector<Case> cases;
  cases.push_back({program({"/bin/sh\0x"s, "-c", "touch " + marker}), "executable"});
  cases.push_back({program({"/bin/sh", "-c", "touch " + marker, "a\0b"s}), "argument 3"});
  Command in_dir = shell("touch " + marker);
  in_dir.working_dir = dir.path() / "a\0b"s;
  cases.push_back({in_dir, "working directory"});
  Command searched = program({"sh", "-c", "touch " + marker});
  searched.search = true;
  searched.search_path = "/bin\0/usr/bin"s;
  cases.push_back({searched, "search path"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    try {
      spawn(c.command);
      ADD_FAILURE() << "started";
    } catch (const Error& e) {
      const auto* io = e.as<IoFailure>();
      ASSERT_NE(io, nullptr) << e.debug();
      EXPECT_EQ(io->kind(), IoFailure::Kind::InvalidInput);
      // No error number shows that the launcher refused the text itself, rather than passing on a
      // failure of the OS.
      EXPECT_EQ(io->raw_os_error(), std::nullopt);
      EXPECT_THAT(e.display(), HasSubstr(c.names + " contains a NUL character"));
    }
    EXPECT_FALSE(stdfs::exists(marker)) << "a child ran";
  }
}

TEST(LauncherTest, StartFailuresAreTheOsErrors) {
  TempDir dir;
  struct Case {
    const char* what;
    Command command;
    int error;
  };
  // The shell itself exists, so ENOENT here can only come from the directory change.
  Command missing_dir = shell("true");
  missing_dir.working_dir = dir / "missing";
  Command not_found = program({"tessaron-no-such-program"});
  not_found.search = true;
  // The first directory does not exist and the second does but lacks the program; the search has
  // to pass both before it reports ENOENT.
  not_found.search_path = (dir / "empty").string() + ":" + dir.path().string();
  const Case cases[] = {
      {"missing program", program({(dir / "missing").string()}), ENOENT},
      {"missing working directory", missing_dir, ENOENT},
      {"not on the search path", not_found, ENOENT},
  };
  for (const Case& c : cases) {
    try {
      spawn(c.command);
      ADD_FAILURE() << c.what << ": started";
    } catch (const Error& e) {
      ASSERT_NE(e.as<IoFailure>(), nullptr) << c.what;
      EXPECT_EQ(e.as<IoFailure>()->raw_os_error(), c.error) << c.what;
    }
  }
}

TEST(LauncherTest, StandardStreamsCanBeGivenOtherDescriptors) {
  TempDir dir;
  tessaron_testing::write_file(dir / "in", "from the file\n");
  const tessaron_fs::Fd in = tessaron_fs::Fd::open(dir / "in", O_RDONLY);
  const tessaron_fs::Fd out = tessaron_fs::Fd::open(dir / "out", O_WRONLY | O_CREAT | O_TRUNC);
  Command command = shell("cat; echo to-err >&2; exit 3");
  // Output and error share one open file and so one write position: the echoed line lands after
  // the copied text instead of over it.
  command.stdio = {in.get(), out.get(), out.get()};
  EXPECT_EQ(run(command).code(), 3);
  EXPECT_EQ(read_file(dir / "out"), "from the file\nto-err\n");
}

// Signal 0 sends nothing and only asks whether the id exists. A child that has ended but was not
// waited for still has its id, so ESRCH means reaped, not merely ended.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

TEST(LauncherTest, AChildNobodyWaitsForIsKilledAndReaped) {
  pid_t pid;
  {
    Child child = spawn(shell("sleep 30"));
    pid = child.pid();
    ASSERT_GT(pid, 0);
    Child moved = std::move(child);
    // Reading the moved-from object is intended: its -1 is what keeps its destructor from killing
    // the child now owned by `moved`.
    EXPECT_EQ(child.pid(), -1);
    EXPECT_FALSE(reaped(pid)) << "the move ended the child";
  }
  EXPECT_TRUE(reaped(pid));

  // A detached child is left alone.
  Child detached = spawn(shell("sleep 30"));
  pid = detached.pid();
  detached.detach();
  { Child gone = std::move(detached); }
  // Detaching must survive a move too: `gone` took over -1, so its destructor left the process
  // alone.
  EXPECT_FALSE(reaped(pid));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);

  // kill() reaches a child that is waited for afterwards.
  Child killed = spawn(shell("sleep 30"));
  killed.kill(SIGTERM);
  EXPECT_EQ(killed.wait().signal(), SIGTERM);
  EXPECT_EQ(killed.pid(), -1);
}

// A bounded wait gives the status of a child that ends, leaves one that runs
// on owned and running, and gives nothing for a child it no longer owns.
TEST(LauncherTest, ABoundedWaitReapsAChildThatEndsAndKeepsOneThatRunsOn) {
  using namespace std::chrono_literals;
  Child quick = spawn(shell("exit 3"));
  const std::optional<ExitStatus> status = quick.wait_for(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 3);
  EXPECT_EQ(quick.pid(), -1);
  EXPECT_EQ(quick.wait_for(60s), std::nullopt) << "waited for already";

  // A limit of 0 covers the single look without a nap, 20 ms the path that naps and looks again
  // until the deadline.
  for (const auto limit : {0ms, 20ms}) {
    // The program itself, not a shell that would leave it running when killed.
    Child slow = spawn(program({"/bin/sleep", "30"}));
    const pid_t pid = slow.pid();
    EXPECT_EQ(slow.wait_for(limit), std::nullopt);
    EXPECT_EQ(slow.pid(), pid);
    EXPECT_FALSE(reaped(pid));
    slow.kill(SIGTERM);
    // The 60 s only bound a failing run; the call returns soon after the signal has ended the
    // child.
    const std::optional<ExitStatus> ended = slow.wait_for(60s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->signal(), SIGTERM);
    EXPECT_TRUE(reaped(pid));
  }

  Child detached = spawn(program({"/bin/sleep", "30"}));
  const pid_t pid = detached.pid();
  detached.detach();
  // Returns at once although the process still runs, because the id was given up by `detach`.
  EXPECT_EQ(detached.wait_for(60s), std::nullopt);
  ::kill(pid, SIGKILL);
  int raw = 0;
  EXPECT_EQ(::waitpid(pid, &raw, 0), pid);
}

}  // namespace
}  // namespace launcher
