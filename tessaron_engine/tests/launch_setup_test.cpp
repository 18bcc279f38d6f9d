// Launch setup: real scripts below "content" for the road the host sees, and a
// recording fake of the script services for the order of calls, the platform
// choice and every failure path.
#include "tessaron/launch_setup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::launch_setup {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using manifest::ExecutableCommand;
using manifest::Manifest;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kTarget = "tessaron::launch_setup";

using Report = std::tuple<std::string, std::uint64_t, std::uint64_t>;

// With no executable given, the name doubles as one, which suits the fake services since they go
// by name only.
ExecutableCommand script(std::string name, std::string executable = "") {
  ExecutableCommand c;
  // Reads the name before the next line moves from it; in the other order the executable would be
  // taken from a moved-from string.
  c.executable = executable.empty() ? name : std::move(executable);
  c.name = std::move(name);
  c.exit_codes = std::vector<std::int32_t>{0};
  return c;
}

std::vector<ExecutableCommand> scripts(std::initializer_list<const char*> names) {
  std::vector<ExecutableCommand> out;
  for (const char* n : names) out.push_back(script(n));
  return out;
}

// Builds the error a script run ends with on an unexpected exit code. The script must have its
// list of exit codes set, because the optional is dereferenced unchecked; script() sets it to {0}.
Error exit_failure(const ExecutableCommand& s, std::int32_t code) {
  return Error(TessaronError::ExecutableFailed(s.name, s.executable, s.arguments, *s.exit_codes, code));
}

// The kind and the script a run's failure names, or its display text for a
// failure of another sort; "ok" for success.
std::string summary(const std::optional<Error>& failure) {
  if (!failure) return "ok";
  const auto* kind = failure->as<TessaronError>();
  if (kind == nullptr) return failure->display();
  std::string out(TessaronError::kind_name(kind->kind()));
  // Kinds without a "name" field yield a null pointer here and are shown by kind alone, so an
  // unreadable manifest gives "ManifestReadFailed" while a failed script b gives
  // "PostInstallFailed name=b".
  if (const auto* name = kind->field<std::string>("name")) out += " name=" + *name;
  return out;
}

// The script services, scripted: which scripts count as complete, which fail
// and how, and a record of every call.
class FakeScripts final : public ScriptServices {
 public:
  // Names of the scripts whose conditions count as met. Mutable because the const execute() adds
  // to it during a run, which lets a later should_run() answer differently from an earlier one.
  mutable std::set<std::string> complete;
  std::map<std::string, Error> failures;
  // Running the key meets the completion conditions of the values.
  std::map<std::string, std::vector<std::string>> also_completes;
  // Name of the one script whose marking throws. While unset it compares unequal to every name, so
  // no marking fails.
  std::optional<std::string> failing_mark;
  bool fail_set_keys = false;
  mutable std::vector<std::string> calls;

  bool should_run(const ExecutableCommand& s) const override { return !complete.contains(s.name); }
  void execute(const ExecutableCommand& s, const AbsolutePath& working_dir) const override {
    // Recorded before anything can throw, so a script that fails still shows up in the call list.
    // The other recording methods keep the same order.
    calls.push_back("execute " + s.name);
    EXPECT_EQ(working_dir.path().filename(), "content");
    // Applied before the failure lookup below, so a script set up to fail can still complete
    // others.
    if (const auto it = also_completes.find(s.name); it != also_completes.end()) {
      complete.insert(it->second.begin(), it->second.end());
    }
    if (const auto it = failures.find(s.name); it != failures.end()) throw it->second;
  }
  void mark_complete(const ExecutableCommand& s) const override {
    calls.push_back("mark_complete " + s.name);
    if (failing_mark == s.name) throw Error(tessaron_error::IoFailure(EIO));
  }
  void set_keys(const std::vector<registry::RegistryKey>& keys, const AbsolutePath& content_dir) const override {
    calls.push_back("set_keys " + std::to_string(keys.size()));
    EXPECT_EQ(content_dir.path().filename(), "content");
    if (fail_set_keys) throw Error(tessaron_error::IoFailure(EACCES));
  }
};

class LaunchSetupTest : public ::testing::Test {
 protected:
  // The content directory has to exist before a test writes shell scripts into it. The log capture
  // is one shared instance, so it is emptied here to keep messages of earlier tests out of the
  // exact matches below.
  LaunchSetupTest() {
    fs::create_directories(content());
    LogCapture::instance().clear();
    // These two keys go into every manifest the fixture writes, hence the "set_keys 2" in the
    // expected call lists.
    registry_keys_ = {{"HKLM\\Software\\Game", "1", std::nullopt}, {"HKLM\\Software\\Game\\Path", "x", "REG_SZ"}};
  }

  AbsolutePath install_dir() const { return AbsolutePath::with_path(root_.path()); }
  fs::path content() const { return root_ / "content"; }

  // The platform test calls this once per case on the same path, so each call has to replace the
  // manifest before it.
  void write_manifest(std::map<std::string, std::vector<ExecutableCommand>> post_install_scripts) const {
    Manifest m;
    m.post_install_scripts = std::move(post_install_scripts);
    m.registry_keys = registry_keys_;
    m.write(Manifest::path(install_dir()));
  }

  // A /bin/sh script inside "content".
  void shell_script(const std::string& file, const std::string& body) const {
    const fs::path p = content() / file;
    // The temporary stream closes at the end of this statement, so the script is completely
    // written, and no longer open for writing, by the time it is made executable and started.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
  }

  // Runs with `services`; the outcome's summary.
  std::string run_with(const ScriptServices& services, std::string_view platform = "win64") {
    try {
      run(install_dir(), platform, [this](std::string_view n, std::uint64_t i, std::uint64_t t) {
        // Reports pile up over repeated runs in one test; a test that compares them per run has to
        // clear the list in between.
        reports_.emplace_back(std::string(n), i, t);
      }, services);
    } catch (const Error& e) {
      // Only the project's own error type becomes a summary. Any other exception passes through
      // and fails the test.
      return summary(e);
    }
    return "ok";
  }

  tessaron_testing::TempDir root_{"tessaron-launch-setup"};
  std::vector<registry::RegistryKey> registry_keys_;
  std::vector<Report> reports_;
};

TEST_F(LaunchSetupTest, AFailedScriptDoesNotStopTheOthersAndIsReportedAtTheEnd) {
  // Each script appends to a relative path, so the file's place shows the working directory and
  // its lines show the order of execution.
  shell_script("first.sh", "echo first >> ran.txt\n");
  shell_script("second.sh", "echo second >> ran.txt\nexit 1\n");
  shell_script("third.sh", "echo third >> ran.txt\n");
  const std::vector<ExecutableCommand> list = {script("First", "first.sh"), script("Second", "second.sh"),
                                               script("Third", "third.sh")};
  write_manifest({{"win64", list}});

  const Error e = failure_of([&] {
    // Called without a services argument, so the default services start the shell scripts for
    // real.
    run(install_dir(), "win64",
        [this](std::string_view n, std::uint64_t i, std::uint64_t t) { reports_.emplace_back(std::string(n), i, t); });
  });

  EXPECT_EQ(tessaron_error::code(e), 2025);
  EXPECT_EQ(e.display(),
            "Failed to run post install scripts. inner=Executable failed. name=Second executable=second.sh "
            "arguments=[] expected_codes=[0] actual_code=1, name=Second");
  // The third line is the proof that the exit code 1 of the second script did not end the loop.
  EXPECT_EQ(tessaron_testing::read_file(content() / "ran.txt"), "first\nsecond\nthird\n");
  EXPECT_THAT(reports_, ElementsAre(Report{"First", 1, 3}, Report{"Second", 2, 3}, Report{"Third", 3, 3}));
  const std::vector<std::string> warnings = LogCapture::instance().messages(Level::Warn, kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  // Only the start of the message is compared: the whole command, then the outer and inner error
  // kinds. The remaining error text is left open.
  EXPECT_THAT(warnings[0], StartsWith("Failed to run command! command=" + tessaron_json::debug_string(list[1]) +
                                      " error=PostInstallFailed { inner: ExecutableFailed {"));
}

TEST_F(LaunchSetupTest, AScriptWhoseCompletionConditionIsMetIsSkipped) {
  // This platform's registry reads every value as empty, so a condition
  // expecting the empty value is met.
  shell_script("redist.sh", "touch redist-ran\n");
  shell_script("game.sh", "touch game-ran\n");
  ExecutableCommand done = script("Redistributable", "redist.sh");
  // The condition expects an empty string, which equals what the lookup returns here, so the
  // script counts as done before it ever ran.
  done.completion_conditions.registry_keys = {{"HKLM\\Software\\Redist\\Installed", "", std::nullopt}};
  write_manifest({{"win64", {done, script("Game", "game.sh")}}});

  EXPECT_EQ(run_with(system_script_services()), "ok");

  EXPECT_FALSE(fs::exists(content() / "redist-ran"));
  EXPECT_TRUE(fs::exists(content() / "game-ran"));
  // A script skipped from the outset is missing from the total as well: two are listed, one is
  // due, so the host sees 1 of 1 and not 2 of 2.
  EXPECT_THAT(reports_, ElementsAre(Report{"Game", 1, 1}));
  const std::vector<std::string> debug = LogCapture::instance().messages(Level::Debug, kTarget);
  EXPECT_THAT(debug, ElementsAre("Not running command. command=" + tessaron_json::debug_string(done),
                                 StartsWith("Running command. command=ExecutableCommand { executable: \"game.sh\"")));
}

TEST_F(LaunchSetupTest, ScriptsRunInOrderAndFailuresAreJudgedAtTheEnd) {
  const std::vector<ExecutableCommand> abc = scripts({"a", "b", "c"});
  // The first fields load the fake, the last three are what must come out: the service calls in
  // order, the progress reports and the summary of the outcome.
  struct Case {
    const char* what;
    mutable std::set<std::string> complete;
    std::map<std::string, Error> failures;
    std::map<std::string, std::vector<std::string>> also_completes;
    std::optional<std::string> failing_mark;
    bool fail_set_keys;
    std::vector<std::string> calls;
    std::vector<Report> reports;
    std::string outcome;
  };
  // The total is fixed before the first script starts, while completion is asked again before each
  // one. With b complete from the start, c reports 2 of 2; when a completes b during the run, b is
  // skipped but c reports 2 of 3. A failed script is not marked and the loop goes on, yet the
  // registry keys are then left unwritten, and the last failure is the one reported: b and c
  // failing gives c. A failed marking ends the run at once with its own unwrapped error, so its
  // outcome is plain display text.
  const Case cases[] = {
      {"all run", {}, {}, {}, {}, false,
       {"execute a", "mark_complete a", "execute b", "mark_complete b", "execute c", "mark_complete c", "set_keys 2"},
       {{"a", 1, 3}, {"b", 2, 3}, {"c", 3, 3}}, "ok"},
      {"the second is complete already", {"b"}, {}, {}, {}, false,
       {"execute a", "mark_complete a", "execute c", "mark_complete c", "set_keys 2"},
       {{"a", 1, 2}, {"c", 2, 2}}, "ok"},
      {"the first meets the second's conditions", {}, {}, {{"a", {"b"}}}, {}, false,
       {"execute a", "mark_complete a", "execute c", "mark_complete c", "set_keys 2"},
       {{"a", 1, 3}, {"c", 2, 3}}, "ok"},
      {"every script complete", {"a", "b", "c"}, {}, {}, {}, false, {"set_keys 2"}, {}, "ok"},
      {"the second fails", {}, {{"b", exit_failure(abc[1], 1)}}, {}, {}, false,
       {"execute a", "mark_complete a", "execute b", "execute c", "mark_complete c"},
       {{"a", 1, 3}, {"b", 2, 3}, {"c", 3, 3}}, "PostInstallFailed name=b"},
      {"the second and the third fail", {}, {{"b", exit_failure(abc[1], 1)}, {"c", exit_failure(abc[2], 2)}}, {},
       {}, false, {"execute a", "mark_complete a", "execute b", "execute c"},
       {{"a", 1, 3}, {"b", 2, 3}, {"c", 3, 3}}, "PostInstallFailed name=c"},
      {"a failure that cannot start", {}, {{"a", Error(tessaron_error::IoFailure(ENOENT))}}, {}, {}, false,
       {"execute a", "execute b", "mark_complete b", "execute c", "mark_complete c"},
       {{"a", 1, 3}, {"b", 2, 3}, {"c", 3, 3}}, "PostInstallFailed name=a"},
      {"marking the first complete fails", {}, {}, {}, "a", false, {"execute a", "mark_complete a"}, {{"a", 1, 3}},
       "Input/output error (os error 5)"},
      // The earlier script failure is dropped for the marking failure.
      {"marking fails after a failed script", {}, {{"b", exit_failure(abc[1], 1)}}, {}, "c", false,
       {"execute a", "mark_complete a", "execute b", "execute c", "mark_complete c"},
       {{"a", 1, 3}, {"b", 2, 3}, {"c", 3, 3}}, "Input/output error (os error 5)"},
      {"writing the registry keys fails", {}, {}, {}, {}, true,
       {"execute a", "mark_complete a", "execute b", "mark_complete b", "execute c", "mark_complete c", "set_keys 2"},
       {{"a", 1, 3}, {"b", 2, 3}, {"c", 3, 3}}, "Permission denied (os error 13)"},
  };
  // One manifest serves all the cases, since they differ only in how the fake behaves.
  write_manifest({{"win64", abc}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case, because a run changes both its completed set and its call record.
    FakeScripts fake;
    fake.complete = c.complete;
    fake.failures = c.failures;
    fake.also_completes = c.also_completes;
    fake.failing_mark = c.failing_mark;
    fake.fail_set_keys = c.fail_set_keys;
    // This list belongs to the fixture, not to the fake, so without clearing it the reports of the
    // previous case would be compared too.
    reports_.clear();
    EXPECT_EQ(run_with(fake), c.outcome);
    EXPECT_EQ(fake.calls, c.calls);
    EXPECT_EQ(reports_, c.reports);
  }
}

// The fallback goes one way: "win64" takes the "win32" list when it has none of its own, but
// "win32" never takes the "win64" list. Keys match by exact case, so a "Win64" list is not found
// for "win64". A platform without a list is no error; the run succeeds with no script executed.
TEST_F(LaunchSetupTest, ThePlatformChoosesTheScriptList) {
  using Scripts = std::map<std::string, std::vector<ExecutableCommand>>;
  const struct {
    Scripts scripts;
    std::string_view platform;
    std::vector<std::string> executed;
  } cases[] = {
      {{{"win32", scripts({"w32"})}}, "win64", {"execute w32"}},
      {{{"win32", scripts({"w32"})}, {"win64", scripts({"w64"})}}, "win64", {"execute w64"}},
      // A "win64" list, even an empty one, is the one taken.
      {{{"win32", scripts({"w32"})}, {"win64", {}}}, "win64", {}},
      {{{"win32", scripts({"w32"})}, {"win64", scripts({"w64"})}}, "win32", {"execute w32"}},
      {{{"win64", scripts({"w64"})}}, "win32", {}},
      {{{"linux", scripts({"l"})}, {"win32", scripts({"w32"})}}, "linux", {"execute l"}},
      {{{"macos", scripts({"m"})}}, "macos", {"execute m"}},
      // No fallback for any other platform.
      {{{"win32", scripts({"w32"})}, {"win64", scripts({"w64"})}}, "linux", {}},
      {{{"Win64", scripts({"x"})}}, "win64", {}},
      {{}, "win64", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.platform) + " over " + std::to_string(c.scripts.size()) + " lists");
    write_manifest(c.scripts);
    FakeScripts fake;
    EXPECT_EQ(run_with(fake, c.platform), "ok");
    std::vector<std::string> executed;
    for (const std::string& call : fake.calls) {
      // The record also holds the marking and registry calls, which this test leaves out to
      // compare the chosen scripts alone.
      if (call.starts_with("execute ")) executed.push_back(call);
    }
    EXPECT_EQ(executed, c.executed);
    // The registry keys are written whatever ran.
    EXPECT_EQ(fake.calls.back(), "set_keys 2");
  }
}

// Covers a manifest that is absent, then one cut off in the middle of its JSON. Both end in the
// same error kind before any service is called, so not even the registry keys are written.
TEST_F(LaunchSetupTest, WithoutAReadableManifestNothingRuns) {
  FakeScripts fake;
  EXPECT_EQ(run_with(fake), "ManifestReadFailed");
  tessaron_testing::write_file(root_ / "MANIFEST", "{\"version\":");
  EXPECT_EQ(run_with(fake), "ManifestReadFailed");
  EXPECT_THAT(fake.calls, IsEmpty());
  EXPECT_THAT(reports_, IsEmpty());
}

TEST(ConvertExecutableFailure, TellsAUserCancelFromAFailure) {
  const ExecutableCommand s = script("Setup");
  // The exit failure varies in executable and code only; the script name and the expected code 0
  // stay fixed, so a differing result can come only from those two.
  const auto exit_of = [](std::string executable, std::int32_t code) {
    return Error(TessaronError::ExecutableFailed("Setup", std::move(executable), {}, {0}, code));
  };
  // A cancel is recognised in two forms: a bare OS error 1223, or exit code 1602 from an
  // executable spelled exactly "msiexec". Both parts of the second form are needed, so 1603 from
  // msiexec and 1602 from "setup" are ordinary failures, as are variants with a path, an extension
  // or capitals.
  const struct {
    const char* what;
    Error failure;
    std::string expected;
  } cases[] = {
      {"OS error 1223", Error(tessaron_error::IoFailure(1223)), "PostInstallCancelled name=Setup"},
      {"msiexec exiting with 1602", exit_of("msiexec", 1602), "PostInstallCancelled name=Setup"},
      {"another OS error", Error(tessaron_error::IoFailure(ENOENT)), "PostInstallFailed name=Setup"},
      {"msiexec with another code", exit_of("msiexec", 1603), "PostInstallFailed name=Setup"},
      {"msiexec with an extension", exit_of("msiexec.exe", 1602), "PostInstallFailed name=Setup"},
      {"msiexec with a path", exit_of("bin/msiexec", 1602), "PostInstallFailed name=Setup"},
      {"MSIEXEC", exit_of("MSIEXEC", 1602), "PostInstallFailed name=Setup"},
      {"another program with 1602", exit_of("setup", 1602), "PostInstallFailed name=Setup"},
      // Only the failure itself counts, not what it wraps.
      {"1223 inside a path annotation",
       tessaron_error::annotate(Error(tessaron_error::IoFailure(1223)), "op", "/x"), "PostInstallFailed name=Setup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Error converted = convert_executable_failure(s, c.failure);
    EXPECT_EQ(summary(converted), c.expected);
    if (c.expected.starts_with("PostInstallFailed")) {
      // An ordinary failure keeps the original error inside it, so its text must survive the
      // conversion word for word.
      const auto* inner = converted.as<TessaronError>()->field<Error>("inner");
      ASSERT_NE(inner, nullptr);
      EXPECT_EQ(inner->display(), c.failure.display());
    }
  }
  EXPECT_EQ(convert_executable_failure(s, exit_of("msiexec", 1602)).display(),
            "Post install script was cancelled. name=Setup");
}

// The thread body answers exactly once, whatever the run does.
class RunAndReplyTest : public LaunchSetupTest {
 protected:
  RunAndReplyTest() : saved_hook_(tessaron_error::take_crash_hook()) {
    tessaron_error::set_crash_hook([this](const tessaron_error::CrashInfo& info) {
      crashes_.push_back(info.message.value_or("<none>"));
    });
  }
  // The recording hook holds a pointer to this fixture, so it has to be replaced before the
  // fixture's members are destroyed.
  ~RunAndReplyTest() override { tessaron_error::set_crash_hook(std::move(saved_hook_)); }

  // Collects the replies in a list instead of keeping the last one, so a missing or repeated reply
  // shows as a wrong length. The list is local and captured by reference, so the reply must arrive
  // before run_and_reply returns.
  std::vector<std::string> answers(const ScriptServices& services) {
    std::vector<std::string> out;
    run_and_reply(
        install_dir(), "win64", [](std::string_view, std::uint64_t, std::uint64_t) {},
        [&](const std::optional<Error>& failure) { out.push_back(summary(failure)); }, services);
    return out;
  }

  std::vector<std::string> crashes_;

 private:
  tessaron_error::CrashHook saved_hook_;
};

// A script runner that crashes.
class CrashingScripts final : public ScriptServices {
 public:
  // Says yes for every script, so that the run is sure to reach the throwing execute().
  bool should_run(const ExecutableCommand&) const override { return true; }
  void execute(const ExecutableCommand&, const AbsolutePath&) const override {
    // Deliberately not the project's error type: this takes the crash path, not the one for a
    // script failure, which would have been wrapped and named after the script.
    throw std::logic_error("runner broke");
  }
  void mark_complete(const ExecutableCommand&) const override {}
  void set_keys(const std::vector<registry::RegistryKey>&, const AbsolutePath&) const override {}
};

TEST_F(RunAndReplyTest, AnswersSuccessFailureAndCrashOnce) {
  write_manifest({{"win64", scripts({"a", "b"})}});
  FakeScripts ok;
  EXPECT_THAT(answers(ok), ElementsAre("ok"));

  FakeScripts failing;
  // Exit code 3 is outside the expected {0}. Script a succeeds first, so the single reply has to
  // name b.
  failing.failures.emplace("b", exit_failure(script("b"), 3));
  EXPECT_THAT(answers(failing), ElementsAre("PostInstallFailed name=b"));

  std::optional<Error> crash;
  // Called directly instead of through answers(), because the full display text is wanted and the
  // summary would leave out the inner message.
  run_and_reply(
      install_dir(), "win64", [](std::string_view, std::uint64_t, std::uint64_t) {},
      [&](const std::optional<Error>& failure) {
        EXPECT_FALSE(crash.has_value()) << "answered twice";
        crash = failure;
      },
      CrashingScripts());
  // Fails for a missing reply and for a reply of success alike, since both leave the optional
  // empty.
  ASSERT_TRUE(crash.has_value());
  EXPECT_EQ(crash->display(), "Thread panic. name=launch-setup inner=runner broke");
  // The list spans the whole test, so the single entry also shows that neither the success nor the
  // script failure above set off the crash hook.
  EXPECT_THAT(crashes_, ElementsAre("runner broke"));
}

}  // namespace
}  // namespace tessaron::launch_setup
