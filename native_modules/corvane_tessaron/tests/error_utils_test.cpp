/*
 * Checks what a captured error or a crash turns into: an event with tags, a fingerprint and user
 * details, and for a crash also a log line. capture() writes the code, the source and an optional
 * record's values into the calling thread's scope, and the event takes its tags from there, so
 * earlier captures on a thread can show in later ones. Crashes pass through a chain of hooks in
 * which the one installed last runs first. That is why the crash test calls set_panic_hook()
 * before it starts the client.
 */
#include "corvane_tessaron/error_utils.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.hpp"
#include "corvane_tessaron/sentry_client.hpp"
#include "crash_report/client.hpp"
#include "crash_report/dsn.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/spawn_monitor.hpp"

// The POSIX array of "NAME=value" strings, ended by a null pointer. POSIX leaves its declaration
// to the program.
extern char** environ;

namespace corvane_tessaron::error_utils {
namespace {

using crash_report::testing::at;
using crash_report::testing::has;
using crash_report::testing::items;
using crash_report::testing::str;
using crash_report::testing::strings;
using tessaron::application_info::ApplicationInfo;
using tessaron::patch::Stage;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_logging::Level;
using testing::CaptureTest;
using testing::patching_record;

constexpr std::string_view kTarget = "corvane_tessaron::error_utils";

// Returns a reference into the event, so the event must outlive the result; the tests keep their
// events in a local vector.
const tessaron_json::Value& tags(const tessaron_json::Value& event) { return at(event, "tags"); }

TEST(StageTagTest, EveryStageHasItsTag) {
  // Patching is the one stage whose tag, "downloading", is not simply its name in snake case.
  const std::map<Stage, std::string_view> expected = {
      {Stage::Queued, "queued"},
      {Stage::Planning, "planning"},
      {Stage::AllocatingDisk, "allocating_disk"},
      {Stage::Patching, "downloading"},
      {Stage::Finalizing, "finalizing"},
      {Stage::Pausing, "pausing"},
      {Stage::Verifying, "verifying"},
      {Stage::RunningInstallScripts, "running_install_scripts"},
      {Stage::Repairing, "repairing"},
      {Stage::Uninstalling, "uninstalling"},
  };
  // Stops the test when a stage is added without an entry here, before expected.at() below would
  // throw for it.
  ASSERT_EQ(expected.size(), tessaron::patch::kAllStages.size());
  for (const Stage stage : tessaron::patch::kAllStages) {
    EXPECT_EQ(stage_tag(stage), expected.at(stage)) << tessaron::patch::debug_name(stage);
    EXPECT_EQ(state_tag(tessaron::application_info::Transition{stage}), expected.at(stage));
  }
  // A stage value without a tag of its own falls back to "queued".
  EXPECT_EQ(stage_tag(static_cast<Stage>(200)), "queued");
  EXPECT_EQ(state_tag(tessaron::application_info::Complete{}), "complete");
}

TEST(ReleaseTest, ReleaseIsNameAtVersion) { EXPECT_EQ(release_name(), "corvane_tessaron@1.10.2"); }

// Known codes group events by code and release, so 2034 in two releases makes two groups. 9001
// stands for many unrelated failures, and one shared fingerprint would merge them, so it uses the
// service's marker for default grouping.
TEST_F(CaptureTest, FingerprintIsCodeAndReleaseOrTheServiceDefaultFor9001) {
  start_client();
  capture(Error(TessaronError::ApplicationLoadFailed("/games/x", tessaron_error::io_error(ENOENT))),
          "load_applications", std::nullopt);
  capture(tessaron_error::io_error(EACCES), "command", std::nullopt);
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(strings(at(recorded[0], "fingerprint")), (std::vector<std::string>{"2034", "corvane_tessaron@1.10.2"}));
  EXPECT_EQ(str(at(tags(recorded[0]), "code")), "2034");
  EXPECT_EQ(str(at(tags(recorded[0]), "source")), "load_applications");
  // Holds because no capture with a record came earlier on this thread; otherwise its tags would
  // still be there.
  EXPECT_FALSE(has(tags(recorded[0]), "application_id"));
  EXPECT_EQ(strings(at(recorded[1], "fingerprint")), std::vector<std::string>{"{{default}}"});
  EXPECT_EQ(str(at(tags(recorded[1]), "code")), "9001");
  EXPECT_EQ(str(at(tags(recorded[1]), "source")), "command");
}

TEST_F(CaptureTest, ARecordAddsItsEightTags) {
  start_client();
  ApplicationInfo repairing = patching_record();
  // The flag has its own tag and leaves the stage alone: the first event is expected to say "true"
  // and still "downloading".
  repairing.repairing = true;
  ApplicationInfo installed = patching_record();
  installed.build_id = "build-1";
  installed.manifest_ids = std::vector<std::string>{"m-0", "odd \"id\""};
  // An empty list is written as "[]", which differs from the "None" of an absent one.
  installed.target_manifest_ids = {};
  installed.state = tessaron::application_info::Complete{};
  capture(Error(TessaronError::Interrupted()), "handle_update_exit", repairing);
  capture(Error(TessaronError::Interrupted()), "send_analytics", installed);

  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  // Absent values are written as "None" rather than left out. As tags stay on the thread, leaving
  // them out would let an earlier record's build id show on a later one.
  const std::map<std::string, std::string> first = {
      {"code", "2055"}, {"source", "handle_update_exit"}, {"js_build_number", "77"},
      {"application_id", "app-1"}, {"branch_id", "branch-1"}, {"build_id", "None"},
      {"target_build_id", "build-2"}, {"manifest_ids", "None"}, {"target_manifest_ids", "[\"m-1\", \"m-2\"]"},
      {"reparing", "true"}, {"stage", "downloading"}};
  // Ids in a list are quoted and escaped, so the quotes inside the odd id appear with backslashes.
  const std::map<std::string, std::string> second = {
      {"code", "2055"}, {"source", "send_analytics"}, {"js_build_number", "77"},
      {"application_id", "app-1"}, {"branch_id", "branch-1"}, {"build_id", "build-1"},
      {"target_build_id", "build-2"}, {"manifest_ids", "[\"m-0\", \"odd \\\"id\\\"\"]"},
      {"target_manifest_ids", "[]"}, {"reparing", "false"}, {"stage", "complete"}};
  // Whole tag maps are compared, so an unexpected extra tag fails as well as a missing one: eight
  // from the record plus code, source and js_build_number.
  for (const auto& [event, expected] : {std::pair{recorded[0], first}, std::pair{recorded[1], second}}) {
    std::map<std::string, std::string> got;
    for (const auto& [key, value] : std::get<tessaron_json::Value::Object>(tags(event).data())) got[key] = str(value);
    EXPECT_EQ(got, expected);
  }
}

// The thread's scope keeps what a capture set: a later capture without a
// record still carries the earlier record's tags, with its own code and source.
TEST_F(CaptureTest, RecordTagsStayOnTheThreadUntilOverwritten) {
  start_client();
  capture(Error(TessaronError::Interrupted()), "handle_update_exit", patching_record());
  capture(tessaron_error::io_error(ENOENT), "handle_message", std::nullopt);
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(str(at(tags(recorded[1]), "application_id")), "app-1");
  EXPECT_EQ(str(at(tags(recorded[1]), "code")), "9001");
  EXPECT_EQ(str(at(tags(recorded[1]), "source")), "handle_message");
  // The fingerprint does not linger like the record's tags: the first capture had a known code,
  // yet this one is back to the default.
  EXPECT_EQ(strings(at(recorded[1], "fingerprint")), std::vector<std::string>{"{{default}}"});
}

TEST_F(CaptureTest, ConcurrentCapturesKeepTheirOwnTags) {
  start_client();
  constexpr int kThreads = 6;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      ApplicationInfo info = patching_record();
      info.application_id = "app-" + std::to_string(t);
      // The record is passed on even rounds, starting with round 0. Odd rounds rely on the
      // thread's scope still holding the application id, so a scope shared between threads would
      // show up as a foreign id.
      for (int i = 0; i < kEach; ++i) {
        const Error e(TessaronError::ApplicationNotFound(info.application_id, "b", "t" + std::to_string(t)));
        capture(e, "source-" + std::to_string(t), i % 2 == 0 ? std::optional(info) : std::nullopt);
      }
    });
  }
  // Each capture has finished before the events are counted: 6 threads of 10 make 60.
  for (auto& th : threads) th.join();
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& event : recorded) {
    const std::string value = str(at(items(at(at(event, "exception"), "values"))[0], "value"));
    // Events arrive in no fixed order, so the thread number is read from the error's own text.
    // "action=t" has 8 characters, and what follows them is the number: "action=t3" gives "3".
    const std::string t = value.substr(value.rfind("action=t") + 8);
    EXPECT_EQ(str(at(tags(event), "source")), "source-" + t) << value;
    EXPECT_EQ(str(at(tags(event), "application_id")), "app-" + t) << value;
  }
}

// Holds complete "NAME=value" strings, so a changed value is noticed as well as an added or
// removed variable, while their order does not matter.
std::set<std::string> environment() {
  std::set<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.insert(*e);
  return out;
}

TEST_F(CaptureTest, SentryClientSwitchesBacktracesOnWithoutTouchingTheEnvironment) {
  // Switched off first, so that finding it on later can only come from starting the client.
  tessaron_error::set_backtrace_capture(false);
  const std::set<std::string> before = environment();
  start_client(testing::sentry_settings(), true);
  EXPECT_EQ(environment(), before);
  EXPECT_TRUE(tessaron_error::backtrace_capture_enabled());
  EXPECT_TRUE(client_->active());

  capture(Error(TessaronError::Interrupted()), "handle_message", std::nullopt);
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  const auto requests = transport_->requests();
  EXPECT_EQ(requests[0].url, crash_report::Dsn::parse(crash_report_endpoint())->envelope_url());
  EXPECT_EQ(str(at(recorded[0], "release")), "corvane_tessaron@1.10.2");
  EXPECT_EQ(str(at(recorded[0], "environment")), "test-env");
  EXPECT_EQ(str(at(tags(recorded[0]), "js_build_number")), "77");
  const auto& user = at(recorded[0], "user");
  EXPECT_EQ(str(at(user, "id")), "user-1");
  EXPECT_EQ(str(at(user, "username")), "Ann");
  EXPECT_EQ(str(at(user, "email")), "ann@example.invalid");
  const auto& value = items(at(at(recorded[0], "exception"), "values"))[0];
  // Shows that the switch has an effect on a real event and not only on the flag.
  EXPECT_FALSE(items(at(at(value, "stacktrace"), "frames")).empty());
}

TEST_F(CaptureTest, SettingsWithoutUserDetailsGiveNoUser) {
  // With all three user details absent, the event has no "user" key at all, rather than an empty
  // object.
  start_client(SentryConfig{"e", "1", std::nullopt, std::nullopt, std::nullopt});
  capture(Error(TessaronError::Interrupted()), "handle_message", std::nullopt);
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_FALSE(has(recorded[0], "user"));
}

TEST(BuiltInEndpointTest, IsAnAddressOfTheServiceForm) {
  // The client test above dereferences this parse result without checking it, so a malformed
  // built-in address is reported clearly here.
  EXPECT_TRUE(crash_report::Dsn::parse(crash_report_endpoint()).has_value()) << crash_report_endpoint();
}

// Without "sentry" there is no client: captures make nothing, and a crash is
// only logged.
TEST_F(CaptureTest, WithoutSentryNothingIsReported) {
  tessaron_error::set_backtrace_capture(false);
  set_panic_hook();
  EXPECT_FALSE(crash_report::is_active());
  // A nil id is what a capture returns without a client; a report then shows it as zeros.
  EXPECT_TRUE(capture(Error(TessaronError::Interrupted()), "maybe_start", patching_record()).is_nil());
  tessaron_error::report_crash(std::make_exception_ptr(tessaron_error::Panic("boom")));
  EXPECT_TRUE(transport_->requests().empty());
  const auto lines = log().messages(Level::Error, kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Panic! panicked at 'boom', ")) << lines[0];
  // A record was passed above, yet the thread's scope is untouched, so a client started later
  // would not inherit its tags.
  EXPECT_TRUE(crash_report::thread_scope() == crash_report::Scope());
  // Installing the hook alone does not switch backtraces on; starting the client does.
  EXPECT_FALSE(tessaron_error::backtrace_capture_enabled());
}

// The monitor takes ownership of its reporter, so the texts go to a vector that belongs to the
// test and must outlive the monitored thread.
class RecordingReporter final : public tessaron_error::SpawnMonitorErrorReporter {
 public:
  explicit RecordingReporter(std::vector<std::string>& out) : out_(out) {}
  void report_fatal_error(Error error) override { out_.push_back(error.display()); }

 private:
  std::vector<std::string>& out_;
};

TEST_F(CaptureTest, ACrashOnAMonitoredThreadIsReportedThenLogged) {
  set_panic_hook();
  // Between the client's capture and the logging hook: what had been captured
  // when the log line was about to be written.
  std::vector<std::uint64_t> captured_before_log;
  // Wraps the logging hook and is wrapped in turn by the client started below, so a crash passes
  // the client, then this probe, then the logger. Starting the client earlier would make the probe
  // see 0 captures.
  tessaron_error::wrap_crash_hook([&](tessaron_error::CrashHook logging) -> tessaron_error::CrashHook {
    // The earlier hook is copied, because the parameter is gone once the outer function returns;
    // the counters are locals of the test and can be referenced.
    return [&, logging](const tessaron_error::CrashInfo& info) {
      captured_before_log.push_back(client_ ? client_->stats().captured : 0);
      logging(info);
    };
  });
  start_client();

  std::vector<std::string> fatal;
  // Joining waits for the crash to pass all hooks and the reporter, so the checks below read
  // finished results.
  tessaron_error::spawn_monitor("parcel-downloader", std::make_unique<RecordingReporter>(fatal), [] {
    tessaron_error::panic("boom");
  }).join();

  EXPECT_EQ(captured_before_log, std::vector<std::uint64_t>{1});
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(str(at(recorded[0], "level")), "fatal");
  const std::string description = str(at(items(at(at(recorded[0], "exception"), "values"))[0], "value"));
  EXPECT_TRUE(description.starts_with("panicked at 'boom', ")) << description;
  // The location is that of the panic call in the thread's function above.
  EXPECT_TRUE(description.find("error_utils_test.cpp:") != std::string::npos) << description;
  // The log line repeats the event's description after "Panic! ", so the two can be matched by
  // text.
  EXPECT_EQ(log().messages(Level::Error, kTarget), std::vector<std::string>{"Panic! " + description});
  // The thread's own crash handling goes on.
  EXPECT_EQ(fatal, std::vector<std::string>{"Thread panic. name=parcel-downloader inner=boom"});
}

TEST_F(CaptureTest, ThePanicLogLineHidesCredentials) {
  set_panic_hook();
  // Only the token's value is replaced; the command name and the rest of the text stay readable. A
  // plain exception carries no source location, hence "<unknown>:0:0" at the end of the expected
  // line.
  tessaron_error::report_crash(
      std::make_exception_ptr(std::runtime_error(R"(bad {"command":"SetCredentials","user_token":"s3cr3t"})")));
  const auto lines = log().messages(Level::Error, kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"(Panic! panicked at 'bad {"command":"SetCredentials","user_token":"[redacted]"}', <unknown>:0:0)");
}

}  // namespace
}  // namespace corvane_tessaron::error_utils
