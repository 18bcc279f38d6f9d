/*
 * Runs real scripts through `execute` and checks how a command is started, what its process
 * inherits and how its exit is judged. Each fixture test gets its own temporary directory with
 * small scripts that leave files behind, and the tests read those files to learn what the child
 * saw or whether it ran at all. Failures fall into two groups: an IoFailure when the program could
 * not be started or was refused, and a TessaronError when it ran and ended with a code that was
 * not allowed. The last tests leave processes aside and check how completion conditions decide
 * whether a command is due, and what marking them logs.
 */
#include "tessaron/manifest/install_scripts.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::manifest {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using tessaron_error::Error;
using tessaron_error::IoFailure;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_logging::testing::LogCapture;
using tessaron_testing::read_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A working directory with real /bin/sh scripts in it, removed afterwards.
class InstallScripts : public ::testing::Test {
 protected:
  // gtest calls this before each test of the fixture, so a file such as `ran` or `args.out` left
  // by one test cannot mislead another.
  void SetUp() override {
    fs::create_directories(dir());
    // Exits with its first argument.
    script("exit.sh", "exit \"$1\"\n");
    // Records $0 and every argument, each ended by a NUL.
    script("args.sh", "printf '%s\\0' \"$0\" \"$@\" > args.out\n");
    // Ends itself with a signal.
    script("killed.sh", "kill -KILL $$\n");
  }

  // The working directory lies one level below the temporary root. Tests can thus put files
  // outside it, as with `root_ / "bin"`, and still have them removed together with the root.
  fs::path dir() const { return root_ / "content"; }
  AbsolutePath working_dir() const { return AbsolutePath::with_path(dir()); }

  // The default mode is 0750. A new file has no execute bit, so without an explicit mode the
  // scripts would fail to start with EACCES.
  void script(const std::string& relative, const std::string& body,
              fs::perms mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec) {
    const fs::path p = dir() / relative;
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of this statement. That matters because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, mode);
  }

  // Leaves `exit_codes` and `exit_code` unset, which means that no exit code is checked. A test
  // that expects a judgement has to set one of them.
  static ExecutableCommand command(std::string executable, std::vector<std::string> arguments = {}) {
    ExecutableCommand c;
    c.name = "Script";
    c.executable = std::move(executable);
    c.arguments = std::move(arguments);
    return c;
  }

  tessaron_testing::TempDir root_{"tessaron-install-scripts"};
};

TEST_F(InstallScripts, ExitCodeJudgement) {
  using Codes = std::optional<std::vector<std::int32_t>>;
  struct Case {
    const char* what;
    Codes exit_codes;
    std::optional<std::int32_t> exit_code;
    int child_exits;
    bool succeeds;
    std::vector<std::int32_t> expected_codes;  // when it fails
  };
  // The rows fix the order of the rules: a list that is present decides alone, otherwise the
  // single code does, and with neither every exit passes. With the list {0, 2}, the single code 5
  // and a child that exits with 5, the run fails and reports {0, 2}. The last two rows show that
  // listed codes are not cut to eight bits: -1 would become 255 and 256 would become 0, which are
  // just the codes those children return.
  const std::vector<Case> cases = {
      {"present but empty list: every run fails", Codes{std::vector<std::int32_t>{}}, std::nullopt, 0,
       false, {}},
      {"single code matches", std::nullopt, 0, 0, true, {}},
      {"single code does not match", std::nullopt, 0, 1, false, {0}},
      {"the list wins over the single code", Codes{{0, 2}}, 5, 5, false, {0, 2}},
      {"a listed code succeeds", Codes{{0, 2}}, 5, 2, true, {}},
      {"nothing allowed means nothing is checked", std::nullopt, std::nullopt, 7, true, {}},
      {"255 is a real exit code", Codes{{255}}, std::nullopt, 255, true, {}},
      {"a code outside 0..255 never matches", Codes{{-1, 256}}, std::nullopt, 255, false, {-1, 256}},
      {"a code outside 0..255 never matches (0)", Codes{{256}}, std::nullopt, 0, false, {256}},
  };
  for (const Case& c : cases) {
    // exit.sh ends with its first argument as status, so the row chooses the code the child really
    // returns.
    ExecutableCommand cmd = command("exit.sh", {std::to_string(c.child_exits)});
    cmd.exit_codes = c.exit_codes;
    cmd.exit_code = c.exit_code;
    if (c.succeeds) {
      EXPECT_NO_THROW(execute(cmd, working_dir())) << c.what;
      continue;
    }
    const Error e = failure_of([&] { execute(cmd, working_dir()); });
    // Null here means that the command failed to start instead of being judged, so the field
    // checks below would have nothing to read.
    const auto* kind = e.as<TessaronError>();
    ASSERT_NE(kind, nullptr) << c.what << ": " << e.display();
    EXPECT_EQ(tessaron_error::code(e), 2083) << c.what;
    EXPECT_EQ(*kind->field<std::string>("name"), "Script");
    EXPECT_EQ(*kind->field<std::string>("executable"), "exit.sh") << "as stored, without ./";
    EXPECT_EQ(*kind->field<std::vector<std::string>>("arguments"),
              std::vector<std::string>{std::to_string(c.child_exits)});
    // The error carries the codes that were in force: a single code arrives as a list of one, and
    // a list that overrides it arrives alone.
    EXPECT_EQ(*kind->field<std::vector<std::int32_t>>("expected_codes"), c.expected_codes) << c.what;
    EXPECT_EQ(*kind->field<std::int32_t>("actual_code"), c.child_exits) << c.what;
  }
}

TEST_F(InstallScripts, AChildEndedByASignal) {
  ExecutableCommand cmd = command("killed.sh");
  EXPECT_NO_THROW(execute(cmd, working_dir())) << "nothing allowed: nothing checked";

  // With one code allowed the same run now fails. A child killed by a signal has no exit code, so
  // -9999 is reported in its place; it lies outside 0..255 and cannot be mistaken for a real one.
  cmd.exit_code = 0;
  const Error e = failure_of([&] { execute(cmd, working_dir()); });
  ASSERT_NE(e.as<TessaronError>(), nullptr) << e.display();
  EXPECT_EQ(*e.as<TessaronError>()->field<std::int32_t>("actual_code"), -9999);
  EXPECT_EQ(e.display(),
            "Executable failed. name=Script executable=killed.sh arguments=[] expected_codes=[0] "
            "actual_code=-9999");
}

TEST_F(InstallScripts, StartFailuresAreTheOsErrorNotAnExitCode) {
  // Mode 0600 has no execute bit for anybody, so the start fails with EACCES even when the tests
  // run as root.
  script("not_executable.sh", "exit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    const char* what;
    std::string executable;
    fs::path directory;
    int expected_errno;
  };
  // In the second row exit.sh exists, but not below the directory given, so the missing directory
  // is what fails. The last row has an empty name: with the "./" prefix it becomes the directory
  // itself, which cannot be executed.
  const std::vector<Case> cases = {
      {"missing program", "nope.sh", dir(), ENOENT},
      {"missing working directory", "exit.sh", root_ / "missing", ENOENT},
      {"not executable", "not_executable.sh", dir(), EACCES},
      {"a directory", "", dir(), EACCES},
  };
  for (const Case& c : cases) {
    ExecutableCommand cmd = command(c.executable, {"0"});
    // An allowed code is set so that a start failure passed off as an exit code, such as the 127 a
    // shell returns, would show up as a TessaronError. The next check rules that out.
    cmd.exit_code = 0;
    const Error e = failure_of([&] { execute(cmd, AbsolutePath::with_path(c.directory)); });
    EXPECT_EQ(e.as<TessaronError>(), nullptr) << c.what << ": " << e.display();
    const auto* io = e.as<IoFailure>();
    ASSERT_NE(io, nullptr) << c.what << ": " << e.display();
    EXPECT_EQ(io->raw_os_error(), c.expected_errno) << c.what;
    EXPECT_EQ(tessaron_error::code(e), 9001);
  }
}

TEST_F(InstallScripts, ArgumentsArriveByteExact) {
  // The list mixes characters a shell would expand or split on with an empty argument, which must
  // keep its place, and with bytes that are not valid UTF-8, which must pass unchanged.
  const std::vector<std::string> args = {
      "a b", "  lead and trail  ", "\"double\"", "'single'", "$HOME", "$(touch pwned)", "`touch pwned`",
      "", "back\\slash", "tab\tnew\nline", "*", "caf\xC3\xA9", "\xFF\xFE", "-n", ";", "a=b"};
  execute(command("args.sh", args), working_dir());
  // The script sees its name with the "./" prefix the launcher adds. The NUL is appended as a
  // character because adding a C string stops at its first NUL.
  std::string expected = "./args.sh";
  expected += '\0';
  for (const std::string& a : args) {
    expected += a;
    expected += '\0';
  }
  // NUL is the separator because an argument cannot contain it, whereas one of them does contain a
  // newline.
  EXPECT_EQ(read_file(dir() / "args.out"), expected);
  EXPECT_FALSE(fs::exists(dir() / "pwned")) << "no shell read the arguments";
}

TEST_F(InstallScripts, ANulCharacterIsRefusedBeforeAnythingStarts) {
  script("marker.sh", "touch ran\n");
  struct Case {
    const char* what;
    ExecutableCommand cmd;
    std::string mentions;
  };
  using namespace std::string_literals;
  // The `s` suffix keeps the text behind the NUL, which a plain C string would lose. The first
  // name starts with that of a real script: cut at the NUL it would run marker.sh and leave `ran`
  // behind. Arguments are counted from 1, so "bad" is argument 2.
  const std::vector<Case> cases = {
      {"in the executable", command("marker.sh\0.exe"s), "executable"},
      {"in an argument", command("marker.sh", {"fine", "bad\0tail"s}), "argument 2"},
  };
  for (const Case& c : cases) {
    const Error e = failure_of([&] { execute(c.cmd, working_dir()); });
    const auto* io = e.as<IoFailure>();
    ASSERT_NE(io, nullptr) << c.what << ": " << e.display();
    EXPECT_EQ(io->kind(), IoFailure::Kind::InvalidInput) << c.what;
    // No system error number is present because the refusal comes from the launcher's own check,
    // not from a failed system call.
    EXPECT_EQ(io->raw_os_error(), std::nullopt) << c.what;
    EXPECT_THAT(e.display(), HasSubstr(c.mentions)) << c.what;
    EXPECT_FALSE(fs::exists(dir() / "ran")) << c.what << ": no child may run";
  }
}

TEST_F(InstallScripts, ProgramsResolveBelowTheWorkingDirectory) {
  script("sub/tool.sh", "pwd > where.out\n");
  script("abs.sh", "echo relative > abs.out\n");
  execute(command("sub/tool.sh"), working_dir());
  EXPECT_EQ(read_file(dir() / "where.out"), fs::canonical(dir()).string() + "\n")
      << "runs in the working directory, not next to the program";

  // A leading "/" still gets the "./" prefix: the file below the working
  // directory runs, never a path of the system.
  execute(command("/abs.sh"), working_dir());
  EXPECT_EQ(read_file(dir() / "abs.out"), "relative\n");
  // Nothing exists at bin/true below the working directory, so the start must fail. Had the
  // system's program run, it would have returned the allowed 0 and there would be no error to
  // catch.
  ExecutableCommand system_program = command("/bin/true");
  system_program.exit_code = 0;
  EXPECT_NE(failure_of([&] { execute(system_program, working_dir()); }).as<IoFailure>(), nullptr);
}

// The launcher resolves programs below the working directory; a ".." would
// reach beyond it, even behind a leading "/" or a Windows separator.
TEST_F(InstallScripts, AnExecutableThatClimbsOutIsRefusedBeforeAnythingStarts) {
  // The target outside the working directory really exists and can run. Without it the paths below
  // would fail as missing files, and the test could not tell a refusal from a failed lookup.
  fs::create_directories(root_ / "bin");
  std::ofstream(root_ / "bin" / "sh") << "#!/bin/sh\ntouch ran\n";
  fs::permissions(root_ / "bin" / "sh", fs::perms::owner_all);
  // The third path starts inside the working directory but ends one level above it, so looking at
  // the first component is not enough. In the last one the backslashes count as separators,
  // although Linux treats them as ordinary characters of a name.
  for (const std::string executable : {"../bin/sh", "/../bin/sh", "sub/../../bin/sh", "..\\bin\\sh"}) {
    const Error e = failure_of([&] { execute(command(executable), working_dir()); });
    const auto* io = e.as<IoFailure>();
    ASSERT_NE(io, nullptr) << executable << ": " << e.display();
    EXPECT_EQ(io->kind(), IoFailure::Kind::InvalidInput) << executable;
    EXPECT_EQ(io->raw_os_error(), std::nullopt) << executable;
    EXPECT_EQ(e.display(), "executable leaves the working directory through a \"..\" component: " +
                               tessaron_error::debug_text::quote(executable));
    EXPECT_FALSE(fs::exists(dir() / "ran")) << executable << ": no child may run";
  }
  // Names that only look like dots stay below and run.
  script("..sh", "touch dots\n");
  // The component here is "..sh", not "..", so a check that only searched for two dots would
  // wrongly refuse it.
  execute(command("./..sh"), working_dir());
  EXPECT_TRUE(fs::exists(dir() / "dots"));
}

// The host ignores SIGPIPE, may block signals on its threads and may hold
// descriptors without close-on-exec; a script must see none of that.
TEST_F(InstallScripts, TheChildStartsClean) {
  // awk reads its own status: a shell would clear its signal mask on start.
  const fs::path awk_script = dir() / "signals.awk";
  // Written directly because `script` would put a /bin/sh line first, and this file needs awk as
  // its interpreter.
  std::ofstream(awk_script)
      << "#!/usr/bin/awk -f\n"
         "BEGIN { while ((getline line < \"/proc/self/status\") > 0)\n"
         "          if (line ~ /^Sig(Blk|Ign):/) print line > \"signals.out\" }\n";
  fs::permissions(awk_script, fs::perms::owner_all);
  // Each entry in /proc/$$/fd links to a file the shell holds open, so an inherited descriptor
  // shows up in fds.out under the path of its file.
  script("env.sh",
         "for f in /proc/$$/fd/*; do readlink \"$f\"; done > fds.out\n"
         "printf '%s' \"$PATH\" > path.out\n");

  const fs::path marker = root_ / "leaked-descriptor-marker";
  std::ofstream(marker) << "x";
  const int leaked = ::open(marker.c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {};
  // Ignored signals and the signal mask both survive exec, unlike handlers, which are reset. The
  // launcher must therefore undo both itself.
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t previous_mask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask), 0);

  execute(command("signals.awk"), working_dir());
  execute(command("env.sh"), working_dir());

  // The old mask and SIGPIPE action come back before the results are checked, so that a failing
  // expectation cannot leave them changed for later tests in this process.
  pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  sigaction(SIGPIPE, &previous, nullptr);
  ::close(leaked);

  // Signal masks as /proc shows them: bit n-1 stands for signal n.
  std::istringstream signals(read_file(dir() / "signals.out"));
  std::string blk_label, ign_label;
  // Starting at 1 makes an empty signals.out fail: a stream that has already run dry leaves these
  // values alone, and the checks below want zeros.
  std::uint64_t blocked = 1, ignored = 1;
  // `std::hex` stays in force for the rest of the stream, so it covers both masks. The kernel
  // lists SigBlk before SigIgn, which fixes the reading order.
  signals >> blk_label >> std::hex >> blocked >> ign_label >> ignored;
  EXPECT_EQ(blk_label, "SigBlk:");
  EXPECT_EQ(blocked, 0u) << "no signal may stay blocked";
  EXPECT_EQ(ign_label, "SigIgn:");
  // glibc keeps its two internal real-time signals (32 and 33) ignored in a
  // spawned child and refuses to put them in a signal set; a glibc program
  // installs its own handlers for them. Every standard signal must be default.
  EXPECT_EQ(ignored & 0x7FFFFFFFu, 0u) << "SigIgn " << std::hex << ignored;
  EXPECT_THAT(read_file(dir() / "fds.out"), Not(HasSubstr("leaked-descriptor-marker")));
  const char* path = std::getenv("PATH");
  // The fallback to an empty text is needed because `getenv` returns null for an unset variable,
  // and a string must not be built from null.
  EXPECT_EQ(read_file(dir() / "path.out"), path ? path : "") << "the environment is inherited";
}

TEST(CompletionConditions, MetOnlyWhenKeysAreListedAndAllMatch) {
  // This platform's registry reads every key as the empty text.
  struct Case {
    const char* what;
    std::vector<registry::RegistryKey> keys;
    bool met;
  };
  // Every key has to match, and an empty list counts as not met. Since a key reads as empty here,
  // an expected "" matches and an expected "1" does not, so one such key makes the whole set
  // unmet.
  const std::vector<Case> cases = {
      {"no keys: never done", {}, false},
      {"every expected value empty", {{"HKLM\\a", "", std::nullopt}, {"HKLM\\b", "", "REG_SZ"}}, true},
      {"one non-empty expected value", {{"HKLM\\a", "", std::nullopt}, {"HKLM\\b", "1", std::nullopt}},
       false},
  };
  for (const Case& c : cases) {
    ExecutableCommand cmd;
    cmd.completion_conditions.registry_keys = c.keys;
    EXPECT_EQ(are_met(cmd.completion_conditions), c.met) << c.what;
    EXPECT_EQ(should_run(cmd), !c.met) << c.what;
    // Marking changes nothing on this platform: a script that was due stays due.
    mark_complete(cmd);
    EXPECT_EQ(should_run(cmd), !c.met) << c.what;
    mark_incomplete(cmd);
    EXPECT_EQ(should_run(cmd), !c.met) << c.what;
  }
}

TEST(CompletionConditions, MarkingLogsOneLinePerKeyInOrder) {
  LogCapture& capture = LogCapture::instance();
  // The capture is a single shared instance, so lines logged by earlier tests would otherwise be
  // counted here.
  capture.clear();
  CompletionConditions conditions;
  conditions.registry_keys = {{"first", "1", std::nullopt}, {"second", "2", "REG_DWORD"}};
  mark_complete(conditions);
  mark_incomplete(conditions);
  // Conditions without keys must log nothing; ElementsAre below would fail on a fifth line.
  mark_complete(CompletionConditions{});
  const std::vector<std::string> lines =
      capture.messages(tessaron_logging::Level::Debug, "tessaron::manifest::completion_conditions");
  EXPECT_THAT(lines,
              ElementsAre(R"([mark_complete] Marking registry key complete. key=RegistryKey { key: "first", value: "1", typ: None })",
                          R"([mark_complete] Marking registry key complete. key=RegistryKey { key: "second", value: "2", typ: Some("REG_DWORD") })",
                          R"([mark_incomplete] Deleting registry key. key=RegistryKey { key: "first", value: "1", typ: None })",
                          R"([mark_incomplete] Deleting registry key. key=RegistryKey { key: "second", value: "2", typ: Some("REG_DWORD") })"));
}

}  // namespace
}  // namespace tessaron::manifest
