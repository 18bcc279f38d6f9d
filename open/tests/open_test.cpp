#include "open/open.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_open {
namespace {

namespace fs = std::filesystem;

using tessaron_testing::read_file;
using tessaron_testing::TempDir;

// A fake opener: a shell script that appends "NAME ARGS" to the file "calls"
// beside it, then runs `body`.
void install_fake(const fs::path& bin, const std::string& name, const std::string& body,
                  fs::perms perms = fs::perms::owner_all) {
  fs::create_directories(bin);
  const fs::path script = bin / name;
  std::ofstream(script) << "#!/bin/sh\n"
                        << "echo \"$(basename \"$0\") $*\" >> \"$(dirname \"$0\")/calls\"\n"
                        << body << "\n";
  fs::permissions(script, perms);
}

std::optional<int> os_error_of(const tessaron_error::Error& e) {
  const auto* io = e.as<tessaron_error::IoFailure>();
  return io ? io->raw_os_error() : std::nullopt;
}

TEST(OpenTest, TriesTheOpenersInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;  // fakes present, each exiting 0
    std::string expected_call;           // the one opener that ran
  };
  const Case cases[] = {
      {"all three", {"xdg-open", "gnome-open", "kde-open"}, "xdg-open"},
      {"gnome and kde", {"gnome-open", "kde-open"}, "gnome-open"},
      {"only kde", {"kde-open"}, "kde-open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path bin = dir.path() / "bin";
    for (const std::string& name : c.installed) install_fake(bin, name, "exit 0");
    // A missing directory early in the search path is skipped.
    const std::string search = (dir.path() / "nothing").string() + ":" + bin.string();
    const ExitStatus status = open_with("https://example.test/login?a=1&b=2", Options(), {}, search);
    EXPECT_TRUE(status.success());
    EXPECT_EQ(read_file(bin / "calls"), c.expected_call + " https://example.test/login?a=1&b=2\n");
  }
}

TEST(OpenTest, NoOpenerGivesTheStartErrorOfTheLast) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  // xdg-open exists but cannot be run (permission denied), gnome-open and
  // kde-open are missing: the error is kde-open's, not-found.
  install_fake(bin, "xdg-open", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  try {
    open_with("x", Options(), {}, bin.string());
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(os_error_of(e), ENOENT) << e.debug();
  }
  // Only a non-runnable kde-open: its own error, permission denied.
  install_fake(bin, "kde-open", "exit 0", fs::perms::owner_read | fs::perms::owner_write);
  try {
    open_with("x", Options(), {}, bin.string());
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(os_error_of(e), EACCES) << e.debug();
  }
  EXPECT_FALSE(fs::exists(bin / "calls"));
}

TEST(OpenTest, ExitStatusIsReportedNotThrown) {
  struct Case {
    const char* body;
    std::optional<int> code;
    std::optional<int> signal;
  };
  const Case cases[] = {
      {"exit 0", 0, std::nullopt},
      {"exit 3", 3, std::nullopt},
      {"kill -TERM $$", std::nullopt, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    TempDir dir;
    install_fake(dir.path(), "xdg-open", c.body);
    const ExitStatus status = open_with("t", Options(), {}, dir.path().string());
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.signal(), c.signal);
    EXPECT_EQ(status.success(), c.code == 0);
  }
}

TEST(OpenTest, WorkingDirectoryAndExtraArguments) {
  TempDir dir;
  const fs::path work = dir.path() / "work dir";
  fs::create_directories(work);
  install_fake(dir.path() / "bin", "xdg-open", "pwd >> \"$(dirname \"$0\")/calls\"");
  open_with("target with spaces", Options().working_dir(work), {"--a", "b"}, (dir.path() / "bin").string());
  EXPECT_EQ(read_file(dir.path() / "bin" / "calls"),
            "xdg-open target with spaces --a b\n" + fs::canonical(work).string() + "\n");
}

// The host ignores SIGPIPE, may block signals on its threads and may hold
// descriptors without close-on-exec; none of that reaches the opener.
TEST(OpenTest, ChildGetsDefaultSignalsAndNoStrayDescriptors) {
  TempDir dir;
  // The masks are read by the shell's own builtins: sh blocks every signal
  // while it waits for a child, so a helper program reading /proc/$$ could
  // see that passing mask instead of the one the opener started with.
  install_fake(dir.path(), "xdg-open",
               "while read -r key value; do\n"
               "  case \"$key\" in SigIgn:) ign=$value ;; SigBlk:) blk=$value ;; esac\n"
               "done < /proc/$$/status\n"
               "echo \"$ign $blk\" >> \"$(dirname \"$0\")/calls\"\n"
               "if [ -e /proc/$$/fd/$2 ]; then echo leaked >> \"$(dirname \"$0\")/calls\"; fi");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  const ExitStatus status =
      open_with("t", Options(), {std::to_string(fds[1])}, dir.path().string());

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(status.success());
  std::istringstream calls(read_file(dir.path() / "calls"));
  std::string call_line, masks_line, rest;
  std::getline(calls, call_line);
  std::getline(calls, masks_line);
  std::getline(calls, rest, '\0');
  EXPECT_EQ(call_line, "xdg-open t " + std::to_string(fds[1]));
  EXPECT_EQ(rest, "") << "the pipe's descriptor reached the opener";
  std::istringstream masks(masks_line);
  std::string ignored_hex, blocked_hex;
  masks >> ignored_hex >> blocked_hex;
  ASSERT_FALSE(blocked_hex.empty()) << masks_line;
  // Bit n-1 stands for signal n. (The C library keeps its own internal
  // real-time signals out of reach; only the ordinary ones are checked.)
  const unsigned long long ignored = std::stoull(ignored_hex, nullptr, 16);
  const unsigned long long blocked = std::stoull(blocked_hex, nullptr, 16);
  const unsigned long long ordinary = (1ull << 31) - 1;
  EXPECT_EQ(ignored & ordinary, 0u) << "ignored signals inherited: " << ignored_hex;
  EXPECT_EQ(blocked, 0u) << "blocked signals inherited: " << blocked_hex;
}

TEST(OptionsTest, DefaultsAndChainedSetters) {
  const Options defaults;
  EXPECT_FALSE(defaults.working_dir().has_value());
  EXPECT_TRUE(defaults.wait());
  EXPECT_FALSE(defaults.request_elevation());
  EXPECT_FALSE(defaults.show());
  Options changed;
  const Options built = changed.wait(false).request_elevation(true).show(true).build();
  EXPECT_FALSE(built.wait());
  EXPECT_TRUE(built.request_elevation());
  EXPECT_TRUE(built.show());
  EXPECT_FALSE(changed.wait());  // changed in place
}

TEST(OpenTest, WithoutWaitReturnsSuccessAtOnce) {
  TempDir dir;
  // A program that needs nothing of the directory, which is gone before the
  // child ends.
  fs::create_symlink("/bin/false", dir.path() / "xdg-open");
  const ExitStatus status = open_with("t", Options().wait(false), {}, dir.path().string());
  EXPECT_TRUE(status.success());
}

}  // namespace
}  // namespace tessaron_open
