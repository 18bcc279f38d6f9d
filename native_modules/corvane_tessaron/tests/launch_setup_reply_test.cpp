// What the host's command function receives for "RunLaunchSetup": progress
// states, then exactly one final answer.
#include "corvane_tessaron/launch_setup_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture_fixture.hpp"
#include "crash_report/testing/recording_transport.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace corvane_tessaron::launch_setup_reply {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using crash_report::testing::at;
using crash_report::testing::str;
using tessaron::manifest::ExecutableCommand;
using tessaron::manifest::Manifest;
using tessaron::message::ReplyFunction;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_logging::Level;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// One call of the reply function.
struct Reply {
  // In the answers expected below, one of the three strings is filled for each call and the others
  // stay empty: error for a failure, result for success, progress for a state.
  std::string error;
  std::string result;
  std::string progress;
  friend bool operator==(const Reply&, const Reply&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Reply& r) {
    return os << "{error=" << r.error << " result=" << r.result << " progress=" << r.progress << "}";
  }
};

// Writes both counters as JSON strings, not numbers, so step 1 of 3 reads "progress": "1" and
// "total": "3". Nothing is escaped, so a name must need no escaping.
std::string progress_json(std::string_view name, std::string_view number, std::string_view total) {
  return "{\n  \"name\": \"" + std::string(name) + "\",\n  \"progress\": \"" + std::string(number) +
         "\",\n  \"total\": \"" + std::string(total) + "\"\n}";
}

// The error report of a failure without an application record, as the host
// receives it without a crash-report client.
std::string report_json(int code, const std::vector<std::pair<std::string, std::string>>& context) {
  // The result is compared as text, so spacing and the order of the context pairs both count.
  std::string out = "{\n  \"code\": " + std::to_string(code) +
                    ",\n  \"uuid\": \"00000000000000000000000000000000\",\n  \"application_id\": null,\n"
                    "  \"branch_id\": null,\n  \"context\": {";
  for (std::size_t i = 0; i < context.size(); ++i) {
    // The separator goes before each entry, which leaves no comma after the last: two pairs give
    // "\n", the first, ",\n", the second.
    out += (i == 0 ? "\n" : ",\n");
    out += "    \"" + context[i].first + "\": \"" + context[i].second + "\"";
  }
  return out + "\n  }\n}";
}

// Gives each test an install directory of its own and a list of the calls the host would have
// received, in order.
class LaunchSetupReplyTest : public testing::CaptureTest {
 protected:
  // Makes only the "content" folder. A test that writes no manifest therefore runs against an
  // install without one.
  LaunchSetupReplyTest() { fs::create_directories(root_ / "content"); }

  AbsolutePath install_dir() const { return AbsolutePath::with_path(root_.path()); }

  // The strings are copied because the views need not outlive the call. The lambda keeps a pointer
  // to the fixture, so the function must not be called after the test ends.
  ReplyFunction recorder() {
    return ReplyFunction([this](std::string_view e, std::string_view r, std::string_view p) {
      replies_.push_back({std::string(e), std::string(r), std::string(p)});
    });
  }

  void shell_script(const std::string& file, const std::string& body) const {
    const fs::path p = root_ / "content" / file;
    // The temporary stream is closed at the end of this statement, so the script is complete
    // before its mode is changed and before it is run.
    std::ofstream(p) << "#!/bin/sh\n" << body;
    // Without the execute bit the script could not be started directly.
    fs::permissions(p, fs::perms::owner_all);
  }

  void write_manifest(std::vector<ExecutableCommand> scripts) const {
    Manifest m;
    // An empty list adds no "win64" key at all, since operator[] would create one.
    if (!scripts.empty()) m.post_install_scripts["win64"] = std::move(scripts);
    m.write(Manifest::path(install_dir()));
  }

  static ExecutableCommand command(std::string name, std::string executable) {
    ExecutableCommand c;
    c.name = std::move(name);
    c.executable = std::move(executable);
    c.exit_code = 0;
    return c;
  }

  tessaron_testing::TempDir root_{"tessaron-launch-setup-reply"};
  std::vector<Reply> replies_;
};

// A failing script does not stop the run: the third is still announced and run, and the failure of
// the second is held back for the final answer.
TEST_F(LaunchSetupReplyTest, ProgressForEveryScriptThenTheFailureOfTheOneThatFailed) {
  shell_script("a.sh", "exit 0\n");
  shell_script("b.sh", "exit 1\n");
  shell_script("c.sh", "touch c-ran\n");
  write_manifest({command("Runtime", "a.sh"), command("Fonts", "b.sh"), command("Game", "c.sh")});

  const ReplyFunction reply = recorder();
  run_launch_setup(install_dir(), "win64", reply);

  // The name appears twice because the inner error describes the command and the outer one adds
  // the script it belongs to.
  const std::string description =
      "Failed to run post install scripts. inner=Executable failed. name=Fonts executable=b.sh arguments=[] "
      "expected_codes=[0] actual_code=1, name=Fonts";
  EXPECT_THAT(replies_, ElementsAre(Reply{"", "", progress_json("Runtime", "1", "3")},
                                    Reply{"", "", progress_json("Fonts", "2", "3")},
                                    Reply{"", "", progress_json("Game", "3", "3")},
                                    Reply{report_json(2025, {{"description", description},
                                                             {"name", "Fonts"},
                                                             {"version", "1.10.2"}}),
                                          "", ""}));
  // The script touches a relative path, so this also shows that scripts run with "content" as
  // their working directory.
  EXPECT_TRUE(fs::exists(root_ / "content" / "c-ran"));
}

TEST_F(LaunchSetupReplyTest, ABuildWithoutScriptsGetsOnlyTheFinalAnswer) {
  // The manifest exists but lists no scripts, unlike the next test, where there is none to read.
  write_manifest({});
  const ReplyFunction reply = recorder();
  run_launch_setup(install_dir(), "win64", reply);
  EXPECT_THAT(replies_, ElementsAre(Reply{"", "{}", ""}));
}

TEST_F(LaunchSetupReplyTest, AMissingManifestIsAnsweredWithItsReport) {
  const ReplyFunction reply = recorder();
  run_launch_setup(install_dir(), "win64", reply);
  // Stops the test here if the count is wrong, as the lines below index the first reply.
  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_THAT(replies_[0].error, StartsWith("{\n  \"code\": 2084,\n"));
  EXPECT_EQ(replies_[0].result, "");
  EXPECT_EQ(replies_[0].progress, "");
}

// A state that cannot be written ends the answers with its report; the host
// hears nothing more of the run.
TEST_F(LaunchSetupReplyTest, AnUnwritableProgressStateIsTheFinalAnswer) {
  const ReplyFunction reply = recorder();
  LaunchSetupReplies replies(reply);
  // The byte 0xff cannot occur in UTF-8, so this name cannot be written as JSON text.
  replies.progress("Setup \xff", 1, 2);
  EXPECT_TRUE(replies.finished());
  // Neither this state nor the finish after it reaches the host, so the count below stays at one.
  replies.progress("Next", 2, 2);
  replies.finish(std::nullopt);

  ASSERT_EQ(replies_.size(), 1u);
  EXPECT_EQ(replies_[0].error, report_json(2039, {{"description", "Failed to serialize message"},
                                                  {"version", "1.10.2"}}));
  // Only the late finish is logged, not the dropped state; std::nullopt stands for success in its
  // outcome.
  EXPECT_THAT(log().messages(Level::Warn, "corvane_tessaron::launch_setup_reply"),
              ElementsAre("Launch setup already answered. outcome=success"));
}

TEST_F(LaunchSetupReplyTest, AnUnwritableReportIsReplacedSoTheHostIsStillAnswered) {
  // With a client running, the reports are also recorded as events, which are read back below.
  start_client();
  const ReplyFunction reply = recorder();
  LaunchSetupReplies replies(reply);
  replies.finish(Error(TessaronError::PostInstallFailed(Error(tessaron_error::IoFailure(ENOENT)), "Setup \xff")));

  ASSERT_EQ(replies_.size(), 1u);
  // The host gets the code of the replacement, 2007, in place of the report that could not be
  // written.
  EXPECT_THAT(replies_[0].error, StartsWith("{\n  \"code\": 2007,\n"));
  const auto recorded = events();
  // One finish leaves two events under the same source, the second with the replacement's code.
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(str(at(at(recorded[0], "tags"), "source")), "run_launch_setup");
  EXPECT_EQ(str(at(at(recorded[1], "tags"), "code")), "2007");
  EXPECT_EQ(str(at(at(recorded[1], "tags"), "source")), "run_launch_setup");
}

}  // namespace
}  // namespace corvane_tessaron::launch_setup_reply
