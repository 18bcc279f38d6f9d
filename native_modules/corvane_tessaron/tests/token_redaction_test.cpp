// A command text that fails to read is repeated in its failure; the token it
// holds must reach neither the host's reply (hosts log and show it), nor the
// crash-report service, nor the log.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "capture_fixture.hpp"
#include "corvane_tessaron/command_answer.hpp"
#include "corvane_tessaron/error_message.hpp"
#include "corvane_tessaron/error_utils.hpp"
#include "corvane_tessaron/tessaron.h"
#include "crash_report/testing/recording_transport.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/value.hpp"
#include "tessaron_logging/logger.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace corvane_tessaron::application_manager {
namespace {

using tessaron_error::Error;
using tessaron_error::TessaronError;

constexpr const char* kToken = "tok-7f3a9c";
constexpr const char* kDigitToken = "73918264501";
const std::string kCommand =
    std::string(R"({"command":"SetCredentials","user_id":"u1","user_token":")") + kToken + R"(","extra":)";

// The failure a command reader makes of the text above: the reader's message
// and the whole command text.
Error bad_command() {
  return Error(TessaronError::DeserializationFailed(
      "Error(\"EOF while parsing a value\", line: 1, column: 80)", kCommand));
}

// The three places a bad command's text reaches: the command's error reply
// (returned), the manager's error road, and a crash that quotes it.
std::string report_everywhere() {
  const std::string reply = ErrorMessage::capture_with_info(bad_command(), error_source::kCommand, std::nullopt).to_json();
  handle_error(bad_command(), error_source::kHandleMessage, std::nullopt, [](const std::string&) {});
  tessaron_error::report_crash(std::make_exception_ptr(tessaron_error::Panic("cannot handle " + kCommand)));
  return reply;
}

class TokenRedactionTest : public corvane_tessaron::testing::CaptureTest {};

TEST_F(TokenRedactionTest, TheTokenReachesNeitherCrashEventsNorLogLines) {
  error_utils::set_panic_hook();
  start_client();
  const std::string reply = report_everywhere();

  EXPECT_NE(reply.find(kToken), std::string::npos) << "a report repeats the error it is given";
  ASSERT_TRUE(client_->flush(std::chrono::seconds(60)));
  const auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& request : sent) {
    EXPECT_EQ(request.body.find(kToken), std::string::npos) << request.body;
    EXPECT_NE(request.body.find("user_token"), std::string::npos) << request.body;
  }
  const auto records = log().records();
  ASSERT_GE(records.size(), 2u);
  for (const auto& record : records) EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
}

// Command texts the reader rejects, where the token is not a string member
// of an object: the array form (whose token has a place, not a name) and a
// token given as an array or an object. Each goes the real way of a bad
// command: the reader's failure, the error answer, its crash event; the
// token reaches none of them.
TEST_F(TokenRedactionTest, RejectedFormsLoseTheirTokenWhateverItsPlaceOrType) {
  // Built by appending: g++ 12 warns wrongly of `+` on these temporaries
  // once the file shares a unity batch.
  const auto joined = [](std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) text.append(part);
    return text;
  };
  const std::string_view token = kToken;
  const std::string texts[] = {
      joined({R"(["SetCredentials","u1",")", token, R"(","one too many"])"}),
      joined({R"(["SetCredentials","u1",[")", token, R"("]])"}),
      joined({R"([ "SetCurrentTask", "a", "b", "Patch", "u1", ")", token, R"(", {"x": 1} ])"}),
      joined({R"(["SetCurrentTask","a","b","Patch","u1",{"t":")", token, R"("}])"}),
      joined({R"({"command":"SetCredentials","user_id":"u1","user_token":[")", token, R"("]})"}),
      joined({R"({"command":"SetCredentials","user_id":"u1","user_token":{"value":")", token, R"("}})"}),
      joined({R"({"command":"SetCurrentTask","application_id":"a","branch_id":"b","action":"Patch","user_id":"u1",)"
              R"("user_token":[")",
              token, R"(",2]})"}),
      // A token of digits given as a number.
      joined({R"({"command":"SetCredentials","user_id":"u1","user_token":)", kDigitToken, "}"}),
      joined({R"(["SetCredentials","u1",)", kDigitToken, "]"}),
  };
  error_utils::set_panic_hook();
  start_client();
  auto [sender, receiver] = tessaron::message::channel();
  const command::DirectoryQuery no_query = [](const absolute_path::AbsolutePath&) { return command::DirectoryInfo{}; };
  for (const std::string& text : texts) {
    const auto answer = command::answer_command(text, sender, {}, no_query);
    ASSERT_TRUE(answer.has_value()) << text;
    EXPECT_EQ(answer->kind, command::ImmediateAnswer::Kind::Error) << text;
    EXPECT_NE(answer->text.find("2047"), std::string::npos) << answer->text;
    EXPECT_EQ(answer->text.find(kToken), std::string::npos) << answer->text;
    EXPECT_EQ(answer->text.find(kDigitToken), std::string::npos) << answer->text;
    EXPECT_NE(answer->text.find("[redacted]"), std::string::npos) << answer->text;
  }
  EXPECT_FALSE(receiver.try_recv().has_value());

  ASSERT_TRUE(client_->flush(std::chrono::seconds(60)));
  const auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), std::size(texts));
  for (const auto& request : sent) {
    EXPECT_EQ(request.body.find(kToken), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find(kDigitToken), std::string::npos) << request.body;
    EXPECT_NE(request.body.find("[redacted]"), std::string::npos) << request.body;
  }
  for (const auto& record : log().records()) {
    EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
    EXPECT_EQ(record.message.find(kDigitToken), std::string::npos) << record.message;
  }
}

// What a host receives from the engine's command entry point for rejected
// command texts, whatever the token's name, spelling, place or type: a 2047
// report whose message is the text by its structure alone (the member names
// and the command's name that the command set knows, written without
// escapes; every other name and value "[redacted]"), and a crash report that
// repeats the same description.
extern "C" void record_reply(const char* result, const char* error, const char* progress, void* user_data) {
  auto& replies = *static_cast<std::vector<std::string>*>(user_data);
  replies.push_back(error != nullptr ? error : std::string("result: ") + (result != nullptr ? result : "") +
                                                   (progress != nullptr ? progress : ""));
}
extern "C" void ignore_event(const char*, void*) {}

TEST_F(TokenRedactionTest, TheHostsReportOfARejectedCommandHoldsNoToken) {
  const std::string t = kToken;
  const std::string digits = kDigitToken;
  struct Case {
    std::string text;
    std::string shown;  // the message of the report
  };
  const Case cases[] = {
      {R"({"command":"SetCredentials","user_id":"4242","user_\u0074oken":")" + t + R"(",})",
       R"({"command":"SetCredentials","user_id":"[redacted]","user_token":"[redacted]",})"},
      {R"(["SetCr\u0065dentials","4242",")" + t + R"(","x"])",
       R"(["SetCredentials","[redacted]","[redacted]","[redacted]"])"},
      {R"(["\u0053\u0065\u0074\u0043\u0072\u0065\u0064\u0065\u006E\u0074\u0069\u0061\u006c\u0073","4242",")" + t +
           R"(","x"])",
       R"(["SetCredentials","[redacted]","[redacted]","[redacted]"])"},
      {R"(["SetCurrentTask","1","2","Patch",")" + t + R"("])",
       R"(["SetCurrentTask","[redacted]","[redacted]","[redacted]","[redacted]"])"},
      {R"(["SetCurrentTask","1",")" + t + R"("])", R"(["SetCurrentTask","[redacted]","[redacted]"])"},
      {R"({"user_token":")" + t + R"(","command":"SetCredentials","user_id":"u","user_t\u006fken":")" + t + R"("})",
       R"({"user_token":"[redacted]","command":"SetCredentials","user_id":"[redacted]","user_token":"[redacted]"})"},
      {R"({"command":"SetCredentials","user_id":"u","user_token":")" + t,
       R"({"command":"SetCredentials","user_id":"[redacted]","user_token":[redacted])"},
      {R"({"command":"SetCredentials","user_id":"u","user_\x74oken":")" + t + R"("})",
       R"({"command":"SetCredentials","user_id":"[redacted]"[redacted])"},
      {R"({"command":"SetCredentials","user_id":"u",")" + t + R"("})",
       R"({"command":"SetCredentials","user_id":"[redacted]"[redacted])"},
      {R"(["SetCredentials",)" + digits + "]", R"(["SetCredentials","[redacted]"])"},
      // The name in an array of its own, a misspelt name (hidden: it may be
      // the token), and a token in the text of another member: no name says
      // where the token is.
      {R"([["SetCredentials"],"4242",")" + t + R"("])", R"([["[redacted]"],"[redacted]","[redacted]"])"},
      {R"(["SetCredential","4242",")" + t + R"("])", R"(["[redacted]","[redacted]","[redacted]"])"},
      {R"({"command":"SetCredentials","user_id":"4242","note":"user_token=)" + t + R"("})",
       R"({"command":"SetCredentials","user_id":"[redacted]","[redacted]":"[redacted]"})"},
      {R"({"command":"SetCredentials","user_id":)" + digits + R"(,"user_token":"x"})",
       R"({"command":"SetCredentials","user_id":"[redacted]","user_token":"[redacted]"})"},
  };
  start_client();
  const tessaron_testing::TempDir games("token-redaction-games");
  const tessaron_testing::TempDir logs("token-redaction-logs");
  const std::string config = R"({"user_token":"t0","user_id":"7","api_endpoint":"http://127.0.0.1:9","install_paths":[")" +
                             games.path().string() + R"("],"platform":"linux"})";
  void* engine = tessaron_create(config.c_str(), logs.path().c_str(), &ignore_event, &ignore_event, &ignore_event, nullptr);
  ASSERT_NE(engine, nullptr);
  std::vector<std::string> descriptions;
  for (const Case& c : cases) {
    std::vector<std::string> replies;
    tessaron_command(engine, c.text.c_str(), &record_reply, &replies);
    ASSERT_EQ(replies.size(), 1u) << c.text;
    const tessaron_json::Value report = tessaron_json::from_str<tessaron_json::Value>(replies[0]);
    EXPECT_EQ(std::get<std::uint64_t>(crash_report::testing::at(report, "code").data()), 2047u) << replies[0];
    descriptions.push_back(
        crash_report::testing::str(crash_report::testing::at(crash_report::testing::at(report, "context"), "description")));
    EXPECT_TRUE(descriptions.back().ends_with(" message=" + c.shown)) << descriptions.back();
    EXPECT_EQ(replies[0].find(kToken), std::string::npos) << replies[0];
    EXPECT_EQ(replies[0].find(kDigitToken), std::string::npos) << replies[0];
  }
  tessaron_destroy(engine);

  ASSERT_TRUE(client_->flush(std::chrono::seconds(60)));
  const auto sent = transport_->requests();
  ASSERT_EQ(sent.size(), std::size(cases));
  for (const auto& request : sent) {
    EXPECT_EQ(request.body.find(kToken), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find(kDigitToken), std::string::npos) << request.body;
  }
  // The crash report's copy is the host's, structure and all.
  const auto events = transport_->events();
  ASSERT_EQ(events.size(), descriptions.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& exceptions = crash_report::testing::items(
        crash_report::testing::at(crash_report::testing::at(events[i], "exception"), "values"));
    ASSERT_EQ(exceptions.size(), 1u);
    EXPECT_EQ(crash_report::testing::str(crash_report::testing::at(exceptions[0], "value")), descriptions[i]);
  }
}

// The same through the real log file, in a process of its own (a process
// takes one log back end, and the other tests use the in-memory capture).
TEST(TokenRedactionLogFileTest, TheLogFileHoldsNoToken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const tessaron_testing::TempDir dir("token-redaction");
  EXPECT_EXIT(
      {
        const tessaron_logging::Logger logger(dir.path());
        error_utils::set_panic_hook();
        auto transport = std::make_shared<crash_report::testing::RecordingTransport>();
        auto client = error_utils::SentryClient::new_(corvane_tessaron::testing::sentry_settings(), transport);
        report_everywhere();
        const bool flushed = client.flush(std::chrono::seconds(60));
        const std::string text = tessaron_testing::read_file(logger.path());
        bool clean = flushed && text.find(kToken) == std::string::npos && text.find("Error! ") != std::string::npos &&
                     text.find("Panic! ") != std::string::npos;
        for (const auto& request : transport->requests()) clean = clean && request.body.find(kToken) == std::string::npos;
        if (!clean) std::fprintf(stderr, "token found or lines missing:\n%s", text.c_str());
        std::fflush(stderr);
        _exit(clean ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane_tessaron::application_manager
