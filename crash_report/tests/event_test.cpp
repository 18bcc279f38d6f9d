#include "event.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "crash_report/testing/recording_transport.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_json/json.hpp"

namespace crash_report::detail {
namespace {

using testing::at;
using testing::has;
using testing::items;
using testing::str;
using testing::strings;

// Backtrace capture is process-wide: switch it on for one test and back.
class BacktraceOn {
 public:
  BacktraceOn() : was_(tessaron_error::backtrace_capture_enabled()) { tessaron_error::set_backtrace_capture(true); }
  ~BacktraceOn() { tessaron_error::set_backtrace_capture(was_); }

 private:
  bool was_;
};

TEST(EventTest, BacktraceTextBecomesFramesOldestFirst) {
  const std::string text =
      " 0# tessaron::load(std::string const&) at /src/tessaron/load.cpp:42\n"
      " 1# operator()<int>(int) const at /src/a b/x.cpp:7\n"
      " 2# 0x00007f01 in /lib/x86_64-linux-gnu/libc.so.6\n"
      " 3# main\n";
  const auto frames = parse_backtrace(text);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].function, "main");
  EXPECT_EQ(frames[1].function, "0x00007f01");
  EXPECT_EQ(frames[1].package, "/lib/x86_64-linux-gnu/libc.so.6");
  EXPECT_EQ(frames[2].function, "operator()<int>(int) const");
  EXPECT_EQ(frames[2].filename, "/src/a b/x.cpp");
  EXPECT_EQ(frames[2].lineno, 7u);
  EXPECT_EQ(frames[3].function, "tessaron::load(std::string const&)");
  EXPECT_EQ(frames[3].filename, "/src/tessaron/load.cpp");
  EXPECT_EQ(frames[3].lineno, 42u);
  EXPECT_TRUE(parse_backtrace("").empty());
}

TEST(EventTest, OneExceptionPerLinkOfTheCauseChainInnermostFirst) {
  const BacktraceOn on;
  const tessaron_error::Error inner = tessaron_error::io_error(ENOENT);
  const tessaron_error::Error outer(tessaron_error::ForeignFailure("sqlite::Error", "database is locked",
                                                                  "SqliteFailure(5)", inner));
  const auto chain = exceptions_of(outer);
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0].type, "tessaron_error::IoFailure");
  EXPECT_EQ(chain[0].value, inner.display());
  EXPECT_EQ(chain[1].type, "sqlite::Error");
  EXPECT_EQ(chain[1].value, "database is locked");
  for (const auto& e : chain) {
    ASSERT_FALSE(e.frames.empty()) << e.type;
    // The error was made in this test.
    EXPECT_TRUE(std::any_of(e.frames.begin(), e.frames.end(),
                            [](const Frame& f) { return f.function.find("EventTest") != std::string::npos; }))
        << e.type;
  }
}

TEST(EventTest, WithoutBacktraceCaptureExceptionsHaveNoFrames) {
  tessaron_error::set_backtrace_capture(false);
  const auto chain = exceptions_of(tessaron_error::Error(tessaron_error::TessaronError::Interrupted()));
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(chain[0].type, "tessaron_error::error::TessaronError");
  EXPECT_EQ(chain[0].value, "Interrupted.");
  EXPECT_TRUE(chain[0].frames.empty());
}

EventData sample_event() {
  EventData event;
  event.id = Uuid::new_v4();
  event.timestamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  event.level = "error";
  event.release = "corvane_tessaron@1.10.2";
  event.environment = "staging";
  return event;
}

TEST(EventTest, EventJsonCarriesScopeReleaseAndExceptions) {
  EventData event = sample_event();
  event.scope.set_tag("code", "2034");
  event.scope.set_user(User{"u1", std::nullopt, "a@b.c"});
  event.scope.set_fingerprint(std::vector<std::string>{"2034", "corvane_tessaron@1.10.2"});
  event.exceptions.push_back(ExceptionValue{"T", "broken", "generic", true, {Frame{"f", "a.cpp", "", 3, 0}}});
  const auto json = tessaron_json::from_str<tessaron_json::Value>(event_json(event));
  EXPECT_EQ(str(at(json, "event_id")), event.id.simple());
  EXPECT_EQ(str(at(json, "timestamp")), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(str(at(json, "platform")), "native");
  EXPECT_EQ(str(at(json, "level")), "error");
  EXPECT_EQ(str(at(json, "release")), "corvane_tessaron@1.10.2");
  EXPECT_EQ(str(at(json, "environment")), "staging");
  EXPECT_EQ(str(at(at(json, "tags"), "code")), "2034");
  EXPECT_EQ(str(at(at(json, "user"), "id")), "u1");
  EXPECT_FALSE(has(at(json, "user"), "username"));
  EXPECT_FALSE(has(at(json, "user"), "ip_address"));
  EXPECT_EQ(strings(at(json, "fingerprint")), (std::vector<std::string>{"2034", "corvane_tessaron@1.10.2"}));
  const auto& values = items(at(at(json, "exception"), "values"));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(str(at(values[0], "type")), "T");
  EXPECT_EQ(str(at(values[0], "value")), "broken");
  const auto& frames = items(at(at(values[0], "stacktrace"), "frames"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(str(at(frames[0], "filename")), "a.cpp");
}

TEST(EventTest, NoUserNoFingerprintAndNoStacktraceWhenNoneWasSet) {
  EventData event = sample_event();
  event.scope.set_user(User{});
  event.exceptions.push_back(ExceptionValue{"T", "v", "generic", true, {}});
  const auto json = tessaron_json::from_str<tessaron_json::Value>(event_json(event));
  EXPECT_FALSE(has(json, "user"));
  EXPECT_FALSE(has(json, "fingerprint"));
  EXPECT_FALSE(has(items(at(at(json, "exception"), "values"))[0], "stacktrace"));
}

// A failure text is whatever the failing code put in it: invalid UTF-8 and
// credentials must neither break the event nor leave in it.
TEST(EventTest, TextsAreMadeValidUtf8AndLoseTheirSecrets) {
  EventData event = sample_event();
  event.scope.set_tag("source", "bad \xff byte");
  event.exceptions.push_back(
      ExceptionValue{"T", "message={\"user_token\":\"s3cr3t\"} path=/x/\xc3", "generic", true, {}});
  const std::string text = event_json(event);
  EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
  const auto json = tessaron_json::from_str<tessaron_json::Value>(text);
  EXPECT_EQ(str(at(at(json, "tags"), "source")), "bad \xef\xbf\xbd byte");
  EXPECT_EQ(str(at(items(at(at(json, "exception"), "values"))[0], "value")),
            "message={\"user_token\":\"[redacted]\"} path=/x/\xef\xbf\xbd");
}

TEST(EventTest, EnvelopeIsHeaderItemAndEvent) {
  const EventData event = sample_event();
  const std::string json = event_json(event);
  const std::string body = envelope(event, json, "https://k@h/1", event.timestamp);
  const auto parsed = testing::parse_envelope(body);
  EXPECT_EQ(str(at(parsed.header, "event_id")), event.id.simple());
  EXPECT_EQ(str(at(parsed.header, "dsn")), "https://k@h/1");
  EXPECT_EQ(str(at(parsed.header, "sent_at")), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(str(at(parsed.item, "type")), "event");
  EXPECT_EQ(str(at(parsed.event, "event_id")), event.id.simple());
}

}  // namespace
}  // namespace crash_report::detail
