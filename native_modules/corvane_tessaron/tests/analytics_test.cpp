/*
 * Checks analytics events on their way from record to host: a fixed patch record becomes an event,
 * the event becomes JSON, and a sender built on recording callbacks hands that JSON on. The golden
 * cases feed two tests, one comparing exact text with stored files and one letting jq list the
 * members, so a new event needs both a golden file and a key list. Other tests pin the percent
 * arithmetic, the choice between install and update, and the debug text. The sender tests cover
 * the three ways a send can end: sent, reported or skipped.
 */
#include "corvane_tessaron/analytics.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_testing/process.hpp"

namespace corvane_tessaron::analytics {
namespace {

using tessaron::application_info::Complete;
using tessaron::application_info::Transition;
using tessaron::patch::Stage;
using tessaron_error::Error;
using tessaron_error::TessaronError;

constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A branch being updated from build 3003 to 3004, 25 of 200 KiB done.
ApplicationInfo updating() {
  // The stats derived from this record are 25 * 100 / 200 = 12.5, cut to 12. Several expected
  // texts and the golden files rest on these values, so changing one here means changing them too.
  ApplicationInfo r;
  r.application_id = "1001";
  r.name = "Game";
  r.branch_id = "2002";
  r.build_id = "3003";
  r.target_build_id = "3004";
  r.manifest_ids = std::vector<std::string>{"m1"};
  r.target_manifest_ids = {"m2"};
  r.install_path = "/games/Game";
  r.state = Transition{Stage::Patching, 10, 20, 30, 25, 200, false};
  return r;
}

// The same branch before its first install completed.
ApplicationInfo installing() {
  ApplicationInfo r = updating();
  // Both "installed" fields are cleared while the targets stay, which makes the record count as an
  // install and not an update.
  r.build_id.reset();
  r.manifest_ids.reset();
  return r;
}

std::string golden(const std::string& event_name) {
  // The path starts at the source directory set by the build, so the test does not depend on the
  // working directory. Binary mode keeps the bytes as stored, since the comparison covers line
  // ends and a final newline too. A file that cannot be opened fails the expectation here and
  // reads as an empty text.
  const std::filesystem::path file = std::filesystem::path(TESSARON_SOURCE_DIR) / "native_modules" /
                                     "corvane_tessaron" / "tests" / "analytics_golden" / (event_name + ".json");
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The key list is a borrowed pointer, so its text has to outlive the case. golden_cases meets this
// with static strings.
struct GoldenCase {
  Event event;
  // "properties" members in order, as jq lists them.
  const char* keys;
};

std::vector<GoldenCase> golden_cases() {
  ApplicationInfo paused = updating();
  paused.state = Transition{Stage::Pausing, 0, 0, 0, 25, 200, true};
  ApplicationInfo nothing_to_fetch = updating();
  // A total of zero must not lead to a division by zero; PatchStats reports such a state as 100
  // percent.
  nothing_to_fetch.state = Transition{Stage::AllocatingDisk, 0, 0, 0, 0, 0, false};
  ApplicationInfo complete = updating();
  // After completion the installed build equals the target build, 3004.
  complete.build_id = "3004";
  complete.state = Complete{};

  // The list is left without its closing bracket so that longer lists can be built by appending.
  // Each entry of the keys array below adds the bracket itself.
  const char* base = R"(["application_id","branch_id","build_id","nonce")";
  const std::string patch = std::string(base) + R"(,"target_build_id","patch_type")";
  const std::string stats = patch + R"(,"stage","progress_percent")";
  // Static because the cases keep c_str() pointers into these strings after the function has
  // returned.
  static const std::string keys[] = {
      patch + "]",
      stats + "]",
      stats + R"(,"error_code"])",
      std::string(base) + "]",
      patch + R"(,"corrupt_chunks","attempt_number"])",
  };
  std::vector<GoldenCase> cases;
  // This record has no build id, yet keys[0] lists "build_id": an absent value stays a member of
  // the JSON and is not left out.
  cases.push_back({PatchStarted::from(installing(), kNonce), keys[0].c_str()});
  cases.push_back({PatchPaused::from(paused, kNonce), keys[1].c_str()});
  cases.push_back({PatchCancelled::from(nothing_to_fetch, kNonce), keys[1].c_str()});
  // A failure that is no engine kind reports 9001.
  cases.push_back({PatchFailed::from(installing(), kNonce,
                                     Error(tessaron_error::ForeignFailure("sqlite::Error", "database is locked",
                                                                          "SqliteFailure(Locked)"))),
                   keys[2].c_str()});
  cases.push_back({PatchComplete::from(complete, kNonce), keys[0].c_str()});
  cases.push_back({ApplicationUninstalled::from(complete, kNonce), keys[3].c_str()});
  cases.push_back({VerificationFailed::from(complete, kNonce, 7, 1), keys[4].c_str()});
  return cases;
}

TEST(AnalyticsTest, EveryEventMatchesItsGoldenJson) {
  for (const GoldenCase& c : golden_cases()) {
    const std::string name(c.event.event_name());
    SCOPED_TRACE(name);
    EXPECT_EQ(to_json(c.event), golden(name));
  }
}

// Property order and count as an independent JSON tool reads them (one jq run
// over the stream of all seven texts).
TEST(AnalyticsTest, JqSeesEveryPropertyInOrder) {
  std::string stream;
  std::string expected;
  for (const GoldenCase& c : golden_cases()) {
    // The texts are joined without a separator, since jq reads JSON values one after another. Its
    // filter gives three outputs per event, each on a line of its own because of -c, so seven
    // events yield 21 lines.
    stream += to_json(c.event);
    expected += "\"" + std::string(c.event.event_name()) + "\"\n";
    expected += "[\"event_name\",\"properties\"]\n";
    expected += std::string(c.keys) + "\n";
  }
  EXPECT_EQ(tessaron_testing::output_of(
                {"jq", "-c", ".event_name, keys_unsorted, (.properties | keys_unsorted)"}, stream),
            expected);
}

TEST(AnalyticsTest, PatchStatsFromTheRecordState) {
  struct Case {
    const char* what;
    tessaron::application_info::AppState state;
    Stage stage;
    std::uint64_t percent;
  };
  // The percent is rounded down: 1 of 3 gives 33. With kMax / 2 of kMax the share is just under
  // one half, hence 49 and not 50. With kMax of 1 the true percentage exceeds 64 bits and the
  // result stays at kMax instead of wrapping. A Complete state has no stage of its own and reports
  // Planning with 100.
  const Case cases[] = {
      {"complete", Complete{}, Stage::Planning, 100},
      {"25 of 200", Transition{Stage::Patching, 0, 0, 0, 25, 200, false}, Stage::Patching, 12},
      {"rounded down", Transition{Stage::Verifying, 0, 0, 0, 1, 3, false}, Stage::Verifying, 33},
      {"nothing planned", Transition{Stage::Finalizing, 0, 0, 0, 0, 0, false}, Stage::Finalizing, 100},
      {"done", Transition{Stage::Finalizing, 0, 0, 0, 200, 200, false}, Stage::Finalizing, 100},
      // progress * 100 does not fit 64 bits; the share is still right.
      {"huge counters", Transition{Stage::Patching, 0, 0, 0, kMax / 2, kMax, false}, Stage::Patching, 49},
      {"progress past total", Transition{Stage::Patching, 0, 0, 0, kMax, 1, false}, Stage::Patching, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApplicationInfo record = updating();
    record.state = c.state;
    const PatchStats stats = PatchStats::from(record);
    EXPECT_EQ(stats.stage, c.stage);
    EXPECT_EQ(stats.progress_percent, c.percent);
  }
}

TEST(AnalyticsTest, PatchAndBaseFromTheRecord) {
  // The two records differ in the installed build id and manifest ids, and that difference alone
  // turns Update into Install.
  EXPECT_EQ(Patch::from(updating()).patch_type, PatchType::Update);
  EXPECT_EQ(Patch::from(installing()).patch_type, PatchType::Install);
  const Base base = Base::from(installing(), kNonce);
  EXPECT_EQ(base.build_id, std::nullopt);
  EXPECT_EQ(base.nonce, kNonce);
  // An engine kind reports its own code.
  EXPECT_EQ(PatchFailed::from(updating(), kNonce, Error(TessaronError::DiskSpaceLow({1}, {2}, {3}))).error_code, 2022u);
}

TEST(AnalyticsTest, TextForm) {
  const Event event = PatchFailed::from(updating(), kNonce, Error(TessaronError::Interrupted()));
  EXPECT_EQ(tessaron_json::debug_string(event),
            "PatchFailed(PatchFailed { base: Base { application_id: \"1001\", branch_id: \"2002\", build_id: "
            "Some(\"3003\"), nonce: \"0123456789abcdef0123456789abcdef\" }, patch: Patch { target_build_id: "
            "\"3004\", patch_type: Update }, stats: PatchStats { stage: Patching, progress_percent: 12 }, "
            "error_code: 2055 })");
}

// What the error callback received, copied out of its arguments. The record pointer is borrowed
// and serves to compare addresses, so it must not be followed once the record is gone.
struct Report {
  std::string error_debug;
  int code = 0;
  std::string message;
  std::string writer_error;
  std::string source;
  const ApplicationInfo* record = nullptr;
};

// The callbacks of sender() capture this, so the recorder has to stay alive and in place for as
// long as a sender made from it is used.
struct Recorder {
  std::vector<std::string> sent;
  std::vector<Report> reports;
  AnalyticsSender sender() {
    return AnalyticsSender([this](std::string_view json) { sent.emplace_back(json); },
                           [this](const Error& e, std::string_view source, const ApplicationInfo* record) {
                             Report r{e.debug(), tessaron_error::code(e), {}, {}, std::string(source), record};
                             // The two texts are filled in just for an engine error that has
                             // fields of these names; otherwise they stay empty and a comparison
                             // with a real message fails.
                             if (const auto* kind = e.as<TessaronError>()) {
                               if (const auto* m = kind->field<std::string>("message")) r.message = *m;
                               if (const auto* w = kind->field<std::string>("error")) r.writer_error = *w;
                             }
                             reports.push_back(r);
                           });
  }
};

TEST(AnalyticsSenderTest, HandsTheJsonToTheCallback) {
  Recorder recorder;
  const ApplicationInfo record = updating();
  const Event event = PatchStarted::from(record, kNonce);
  recorder.sender().send_analytics(event, record);
  EXPECT_EQ(recorder.sent, std::vector<std::string>{to_json(event)});
  EXPECT_TRUE(recorder.reports.empty());
}

// Text that is not UTF-8 cannot be written as JSON: the host gets an error
// report instead of the event, naming the event and the writer's failure.
TEST(AnalyticsSenderTest, AnEventThatCannotBeWrittenIsReportedAs2039) {
  Recorder recorder;
  ApplicationInfo record = updating();
  // The byte 0xff occurs in no valid UTF-8 text, so this one field makes the whole event
  // unwritable.
  record.branch_id = "bad\xff";
  const Event event = PatchComplete::from(record, kNonce);
  std::string writer_failure;
  // The writer is run once directly to learn its failure text, which the report must repeat. If it
  // did not throw, the text would stay empty and the assertion below would end the test.
  try {
    to_json(event);
  } catch (const Error& e) {
    writer_failure = e.debug();
  }
  ASSERT_FALSE(writer_failure.empty());

  recorder.sender().send_analytics(event, record);
  EXPECT_TRUE(recorder.sent.empty());
  ASSERT_EQ(recorder.reports.size(), 1u);
  const Report& report = recorder.reports[0];
  EXPECT_EQ(report.code, 2039);
  EXPECT_EQ(report.source, "send_analytics");
  // Comparing addresses shows that the callback got the caller's own record and not a copy of it.
  EXPECT_EQ(report.record, &record);
  // The debug text can still be made from an event that the JSON writer refuses, so the report can
  // name the event in full.
  EXPECT_EQ(report.message, tessaron_json::debug_string(event));
  EXPECT_EQ(report.writer_error, writer_failure);
}

TEST(AnalyticsSenderTest, AMissingRecordSendsNothingAndReportsNothing) {
  Recorder recorder;
  const AnalyticsSender sender = recorder.sender();
  std::vector<std::string> looked_up;
  // Noting each question lets the end of the test show that one send asks for the record once, and
  // with the arguments in the order application, branch.
  const RecordLookup lookup = [&](std::string_view app, std::string_view branch) -> std::optional<ApplicationInfo> {
    looked_up.push_back(std::string(app) + "/" + std::string(branch));
    if (app == "1001" && branch == "2002") return updating();
    return std::nullopt;
  };
  const auto build = [](const ApplicationInfo& r) -> Event { return ApplicationUninstalled::from(r, kNonce); };

  EXPECT_FALSE(sender.send_for_branch(lookup, "1001", "9999", build));
  EXPECT_TRUE(recorder.sent.empty());
  EXPECT_TRUE(recorder.reports.empty());

  EXPECT_TRUE(sender.send_for_branch(lookup, "1001", "2002", build));
  EXPECT_EQ(recorder.sent, std::vector<std::string>{to_json(ApplicationUninstalled::from(updating(), kNonce))});
  EXPECT_EQ(looked_up, (std::vector<std::string>{"1001/9999", "1001/2002"}));
}

}  // namespace
}  // namespace corvane_tessaron::analytics
