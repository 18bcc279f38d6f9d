/*
 * Checks the path from a failure to the JSON text a callback receives: capturing builds a record
 * with a code, a uuid and a context, and the handling functions turn that record into text and
 * pass it on. The fixture offers a readable log and, after start_client(), the recorded
 * crash-report events. The uuid ties the two together, being the event's id when a client runs and
 * zeros otherwise. Tests that look at events therefore start the client first and read the events
 * in capture order.
 */
#include "corvane_tessaron/error_message.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "capture_fixture.hpp"
#include "crash_report/client.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/json.hpp"

namespace corvane_tessaron::application_manager {
namespace {

using crash_report::testing::at;
using crash_report::testing::items;
using crash_report::testing::str;
using tessaron_error::ByteSize;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_logging::Level;
using corvane_tessaron::testing::CaptureTest;
using corvane_tessaron::testing::patching_record;

constexpr std::string_view kTarget = "corvane_tessaron::application_manager";
// The uuid expected when no crash-report client has been started.
const std::string kZeros(32, '0');

// What a callback was handed.
struct Delivered {
  // One entry for each call, so a size of 1 also shows that a replaced report was not delivered
  // next to its replacement.
  std::vector<std::string> texts;
  // The returned function keeps a pointer to this object, which must therefore stay in place for
  // as long as the callback can run.
  ErrorCallback callback() {
    return [this](const std::string& json) { texts.push_back(json); };
  }
};

// An absent key gives a visible text instead of an exception, so the comparison fails with a
// readable message and the test goes on.
std::string context_value(const ErrorMessage& m, const std::string& key) {
  const auto it = m.context.find(key);
  return it == m.context.end() ? "<missing>" : it->second;
}

// A failure that is not a TessaronError gets 9001 and a fixed description. Its own type name and
// message appear nowhere in the report.
TEST_F(CaptureTest, AForeignFailureIsReportedAsUnknownError) {
  const Error relative(tessaron_error::ForeignFailure("absolute_path::AbsolutePathError",
                                                      "Path \"games\" is not absolute.", "PathIsNotAbsolute"));
  // The whole text is compared, which pins the key order, the two-space indentation and the null
  // written for an absent id.
  EXPECT_EQ(ErrorMessage::capture_with_info(relative, error_source::kCommand, std::nullopt).to_json(),
            "{\n"
            "  \"code\": 9001,\n"
            "  \"uuid\": \"00000000000000000000000000000000\",\n"
            "  \"application_id\": null,\n"
            "  \"branch_id\": null,\n"
            "  \"context\": {\n"
            "    \"description\": \"Unknown error\",\n"
            "    \"version\": \"1.10.2\"\n"
            "  }\n"
            "}");
}

// The ids carried by the error end up in the context. The top-level ids come from the record
// argument, which is nullopt here, so they stay null.
TEST_F(CaptureTest, ApplicationNotFoundKeepsItsIdsInTheContextOnly) {
  const ErrorMessage m = ErrorMessage::capture_with_info(
      Error(TessaronError::ApplicationNotFound("app-1", "branch-1", "maybe_start")), error_source::kMaybeStart,
      std::nullopt);
  EXPECT_EQ(m.to_json(),
            "{\n"
            "  \"code\": 101,\n"
            "  \"uuid\": \"00000000000000000000000000000000\",\n"
            "  \"application_id\": null,\n"
            "  \"branch_id\": null,\n"
            "  \"context\": {\n"
            "    \"application_id\": \"app-1\",\n"
            "    \"branch_id\": \"branch-1\",\n"
            "    \"description\": \"Application not found. application_id=app-1 branch_id=branch-1 action=maybe_start\",\n"
            "    \"version\": \"1.10.2\"\n"
            "  }\n"
            "}");
}

TEST_F(CaptureTest, DiskSpaceLowGivesKibibytesInItsContext) {
  const ErrorMessage m = ErrorMessage::capture(
      Error(TessaronError::DiskSpaceLow(ByteSize{10737418240}, ByteSize{1048575}, ByteSize{2048})), "handle_message");
  EXPECT_EQ(m.code, 2022u);
  // Byte counts are divided by 1024 and rounded down: 10737418240 gives 10485760, 1048575 gives
  // 1023 although it is one byte short of 1024 KiB, and 2048 gives 2.
  EXPECT_EQ(context_value(m, "required"), "10485760");
  EXPECT_EQ(context_value(m, "available"), "1023");
  EXPECT_EQ(context_value(m, "total"), "2");
  // The three sizes plus the description and version entries.
  EXPECT_EQ(m.context.size(), 5u);
}

TEST_F(CaptureTest, ARecordGivesTheBranchAtTheTopLevel) {
  const ErrorMessage m = ErrorMessage::capture_with_info(
      Error(TessaronError::MessageSerializationFailed("m", "e")), error_source::kSendAnalytics, patching_record());
  EXPECT_EQ(m.application_id, "app-1");
  EXPECT_EQ(m.branch_id, "branch-1");
  const auto json = tessaron_json::from_str<tessaron_json::Value>(m.to_json());
  EXPECT_EQ(str(at(json, "application_id")), "app-1");
  EXPECT_EQ(str(at(json, "branch_id")), "branch-1");
  // The fields "m" and "e" are not copied into the context; they show only in the inner error.
  // That part is taken from the error's own debug() so that this test pins just the text around
  // it.
  EXPECT_EQ(m.debug(),
            "ErrorMessage { code: 2039, uuid: \"" + kZeros +
                "\", application_id: Some(\"app-1\"), branch_id: Some(\"branch-1\"), context: {\"description\": "
                "\"Failed to serialize message\", \"version\": \"1.10.2\"}, inner: " +
                TessaronError::MessageSerializationFailed("m", "e").debug() + " }");
}

// A not-found failure annotated with its path: the manager's road converts it
// to FileNotFound, the command road reports it as it is (9001).
TEST_F(CaptureTest, ANotFoundFailureIs2081OnlyOnTheManagersRoad) {
  const Error missing = tessaron_error::annotate(tessaron_error::io_error(ENOENT), "tessaron::util::json_utils:27",
                                                 "/games/a/application_info.json");
  Delivered delivered;
  handle_error(missing, error_source::kHandleMessage, std::nullopt, delivered.callback());
  ASSERT_EQ(delivered.texts.size(), 1u);
  const auto json = tessaron_json::from_str<tessaron_json::Value>(delivered.texts[0]);
  EXPECT_EQ(std::get<std::uint64_t>(at(json, "code").data()), 2081u);
  EXPECT_EQ(str(at(json, "uuid")), kZeros);
  // Capturing directly skips the conversion that handle_error makes first, so the same error keeps
  // the general code.
  EXPECT_EQ(ErrorMessage::capture(missing, error_source::kCommand).code, 9001u);

  // Both calls above have run by now, and one line is expected: handle_error logs the failure, a
  // bare capture does not.
  const auto lines = log().messages(Level::Debug, kTarget);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Error! ")) << lines[0];
  EXPECT_NE(lines[0].find("/games/a/application_info.json"), std::string::npos) << lines[0];
}

// A kind whose field holds an I/O failure is not converted: fields are not
// part of the cause chain.
TEST_F(CaptureTest, AKindHoldingAnIoFailureIsReportedUnchanged) {
  Delivered delivered;
  // The same ENOENT as in the previous test, but passed as an argument of the kind, so the code
  // stays 2034 and does not become 2081.
  handle_error(Error(TessaronError::ApplicationLoadFailed("/games/a", tessaron_error::io_error(ENOENT))),
               error_source::kLoadApplications, std::nullopt, delivered.callback());
  ASSERT_EQ(delivered.texts.size(), 1u);
  EXPECT_NE(delivered.texts[0].find("\"code\": 2034"), std::string::npos) << delivered.texts[0];
}

TEST_F(CaptureTest, WithAClientTheReportCarriesTheEventId) {
  start_client();
  Delivered delivered;
  handle_error(Error(TessaronError::ApplicationNotFound("a", "b", "maybe_start")), error_source::kMaybeStart,
               std::nullopt, delivered.callback());
  // Captured without handle_error, to show that the id comes from the capture itself. It runs
  // second, so it belongs to recorded[1].
  const ErrorMessage direct =
      ErrorMessage::capture_with_info(Error(TessaronError::Interrupted()), error_source::kRunLaunchSetup, std::nullopt);

  ASSERT_EQ(delivered.texts.size(), 1u);
  const auto json = tessaron_json::from_str<tessaron_json::Value>(delivered.texts[0]);
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  // Rules out the id used without a client before comparing with the event.
  EXPECT_NE(str(at(json, "uuid")), kZeros);
  EXPECT_EQ(str(at(json, "uuid")), str(at(recorded[0], "event_id")));
  EXPECT_EQ(str(at(at(recorded[0], "tags"), "source")), "maybe_start");
  EXPECT_EQ(direct.uuid, str(at(recorded[1], "event_id")));
  EXPECT_EQ(str(at(at(recorded[1], "tags"), "source")), "run_launch_setup");
}

// A record that cannot be written as JSON (a text that is not UTF-8) is
// replaced by ErrorSerializationFailed; both reach the crash reports.
TEST_F(CaptureTest, AnUnwritableReportIsReplacedByErrorSerializationFailed) {
  start_client();
  Delivered delivered;
  // The byte 0xff occurs in no valid UTF-8 text. The first capture succeeds with 2023, and only
  // writing the JSON fails, which leads to a second capture with 2007.
  handle_error(Error(TessaronError::DiskPermissionDenied("/games/\xff")), error_source::kHandleMessage,
               std::nullopt, delivered.callback());
  ASSERT_EQ(delivered.texts.size(), 1u);
  const auto json = tessaron_json::from_str<tessaron_json::Value>(delivered.texts[0]);
  EXPECT_EQ(std::get<std::uint64_t>(at(json, "code").data()), 2007u);
  const auto warnings = log().messages(Level::Warn, kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to send error message! error=")) << warnings[0];
  // The warning holds the debug form of the report that could not be written, so the log still
  // tells the original code, which the callback never sees.
  EXPECT_NE(warnings[0].find(" message=ErrorMessage { code: 2023, "), std::string::npos) << warnings[0];

  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(str(at(at(recorded[0], "tags"), "code")), "2023");
  EXPECT_EQ(str(at(at(recorded[1], "tags"), "code")), "2007");
  // The replacement names handle_error as its source, not the source the caller passed.
  EXPECT_EQ(str(at(at(recorded[1], "tags"), "source")), "handle_error");
  // The delivered uuid leads to the replacement's event, not to that of the original failure.
  EXPECT_EQ(str(at(json, "uuid")), str(at(recorded[1], "event_id")));
}

TEST_F(CaptureTest, AFailedCreationIsReportedFromNewForTheFallbackToo) {
  start_client();
  Delivered delivered;
  // The same unwritable path as above, but on this road the replacement keeps the source "new"
  // instead of "handle_error".
  report_creation_error(Error(TessaronError::DiskPermissionDenied("/games/\xff")), delivered.callback());
  ASSERT_EQ(delivered.texts.size(), 1u);
  EXPECT_NE(delivered.texts[0].find("\"code\": 2007"), std::string::npos) << delivered.texts[0];
  const auto recorded = events();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(str(at(at(recorded[0], "tags"), "source")), "new");
  EXPECT_EQ(str(at(at(recorded[1], "tags"), "source")), "new");
  // Without step 1 and 2: no conversion, no "Error!" line.
  EXPECT_TRUE(log().messages(Level::Debug, kTarget).empty());
}

TEST_F(CaptureTest, ACrashingCallbackGoesToTheCrashHook) {
  std::vector<std::string> crashes;
  tessaron_error::set_crash_hook(
      [&](const tessaron_error::CrashInfo& info) { crashes.push_back(info.message.value_or("")); });
  // An exception leaving handle_error would fail this test. It is caught inside, and its what()
  // text reaches the hook as the crash message.
  handle_error(Error(TessaronError::Interrupted()), error_source::kHandleMessage, std::nullopt,
               [](const std::string&) { throw std::runtime_error("host gone"); });
  EXPECT_EQ(crashes, std::vector<std::string>{"host gone"});
}

}  // namespace
}  // namespace corvane_tessaron::application_manager
