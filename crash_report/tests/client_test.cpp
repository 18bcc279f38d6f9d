#include "crash_report/client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crash_report/testing/recording_transport.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"

namespace crash_report {
namespace {

using testing::at;
using testing::has;
using testing::items;
using testing::RecordingTransport;
using testing::str;
using testing::strings;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // bound of every wait; never reached when all is well
constexpr const char* kDsn = "https://0123456789abcdef0123456789abcdef@ingest.example.invalid/4242";

// The threads of this process. A runtime that starts a helper thread with
// the first thread of the process (ThreadSanitizer's) has done so once a
// thread was started and joined here, so counts taken afterwards compare.
std::size_t thread_count() {
  std::thread([] {}).join();
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

tessaron_error::Error failure(const std::string& text) {
  return tessaron_error::Error(tessaron_error::ForeignFailure("test::Failure", text, text));
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_scope([](Scope& s) { s = Scope(); });
  }

  ClientOptions options(std::shared_ptr<Transport> transport, std::string dsn = kDsn) {
    ClientOptions o;
    o.dsn = std::move(dsn);
    o.release = "app@1.2.3";
    o.environment = "test";
    o.transport = std::move(transport);
    return o;
  }

  std::shared_ptr<RecordingTransport> transport_ = std::make_shared<RecordingTransport>();
};

TEST_F(ClientTest, AnInvalidAddressGivesAnInactiveGuardAndNilIds) {
  for (const char* dsn : {"", "not an address", "https://key@host/not-a-number"}) {
    ClientGuard guard = init(options(transport_, dsn));
    EXPECT_FALSE(guard.active()) << dsn;
    EXPECT_FALSE(is_active()) << dsn;
    EXPECT_TRUE(capture_error(failure("x")).is_nil()) << dsn;
    EXPECT_TRUE(capture_crash(tessaron_error::describe_crash(nullptr)).is_nil()) << dsn;
    EXPECT_TRUE(guard.flush(0ms));
  }
  EXPECT_TRUE(transport_->requests().empty());
}

TEST_F(ClientTest, CaptureSendsOneEnvelopeToTheProjectEndpoint) {
  ClientOptions o = options(transport_);
  o.scope.set_tag("js_build_number", "77");
  o.scope.set_user(User{"u1", "name", std::nullopt});
  ClientGuard guard = init(std::move(o));
  ASSERT_TRUE(guard.active());
  EXPECT_TRUE(is_active());

  const Uuid id = capture_error(failure("it broke"));
  EXPECT_FALSE(id.is_nil());
  ASSERT_TRUE(guard.flush(kWait));

  const auto requests = transport_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://ingest.example.invalid/api/4242/envelope/");
  EXPECT_EQ(requests[0].auth_header,
            "Sentry sentry_version=7, sentry_client=corvane.crash_report/1.0.0, "
            "sentry_key=0123456789abcdef0123456789abcdef");
  const auto envelope = testing::parse_envelope(requests[0].body);
  EXPECT_EQ(str(at(envelope.header, "event_id")), id.simple());
  const auto& event = envelope.event;
  EXPECT_EQ(str(at(event, "event_id")), id.simple());
  EXPECT_EQ(str(at(event, "level")), "error");
  EXPECT_EQ(str(at(event, "release")), "app@1.2.3");
  EXPECT_EQ(str(at(event, "environment")), "test");
  EXPECT_EQ(str(at(at(event, "tags"), "js_build_number")), "77");
  EXPECT_EQ(str(at(at(event, "user"), "username")), "name");
  const auto& values = items(at(at(event, "exception"), "values"));
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(str(at(values[0], "type")), "test::Failure");
  EXPECT_EQ(str(at(values[0], "value")), "it broke");
  const ClientStats stats = guard.stats();
  EXPECT_EQ(stats.captured, 1u);
  EXPECT_EQ(stats.delivered, 1u);
  EXPECT_EQ(stats.dropped + stats.failed, 0u);
}

TEST_F(ClientTest, TheThreadScopeWinsOverTheGlobalScope) {
  ClientOptions o = options(transport_);
  o.scope.set_tag("a", "global");
  o.scope.set_tag("b", "global");
  o.scope.set_user(User{"global-user", std::nullopt, std::nullopt});
  ClientGuard guard = init(std::move(o));

  capture_error(failure("first"));
  configure_scope([](Scope& s) {
    s.set_tag("b", "thread");
    s.set_user(User{"thread-user", std::nullopt, std::nullopt});
    s.set_fingerprint(std::vector<std::string>{"{{default}}"});
  });
  capture_error(failure("second"));
  ASSERT_TRUE(guard.flush(kWait));

  const auto events = transport_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(str(at(at(events[0], "tags"), "b")), "global");
  EXPECT_EQ(str(at(at(events[0], "user"), "id")), "global-user");
  EXPECT_FALSE(has(events[0], "fingerprint"));
  EXPECT_EQ(str(at(at(events[1], "tags"), "a")), "global");
  EXPECT_EQ(str(at(at(events[1], "tags"), "b")), "thread");
  EXPECT_EQ(str(at(at(events[1], "user"), "id")), "thread-user");
  EXPECT_EQ(strings(at(events[1], "fingerprint")), std::vector<std::string>{"{{default}}"});
}

// Each thread tags its own captures; no tag may reach another thread's event.
TEST_F(ClientTest, TagsDoNotBleedBetweenThreads) {
  ClientGuard guard = init(options(transport_));
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        configure_scope([&](Scope& s) {
          s.set_tag("thread", std::to_string(t));
          if (i == 0) s.set_tag("only-" + std::to_string(t), "x");
        });
        capture_error(failure(std::to_string(t)));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(guard.flush(kWait));

  const auto events = transport_->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& event : events) {
    const std::string t = str(at(items(at(at(event, "exception"), "values"))[0], "value"));
    const auto& tags = std::get<tessaron_json::Value::Object>(at(event, "tags").data());
    EXPECT_EQ(str(at(at(event, "tags"), "thread")), t);
    for (const auto& [key, value] : tags) {
      if (key.starts_with("only-")) {
        EXPECT_EQ(key, "only-" + t);
      }
    }
  }
}

TEST_F(ClientTest, TheLatestInitWins) {
  auto first = std::make_shared<RecordingTransport>();
  auto second = std::make_shared<RecordingTransport>();
  ClientGuard a = init(options(first));
  ClientGuard b = init(options(second));
  capture_error(failure("to b"));
  a.close();  // the earlier guard leaves the later binding alone
  capture_error(failure("to b again"));
  ASSERT_TRUE(b.flush(kWait));
  EXPECT_TRUE(first->requests().empty());
  EXPECT_EQ(second->requests().size(), 2u);

  ClientGuard off = init(options(first, "invalid"));  // an inactive init unbinds too
  EXPECT_TRUE(capture_error(failure("nowhere")).is_nil());
  b.close();
  EXPECT_EQ(second->requests().size(), 2u);
}

TEST_F(ClientTest, TheQueueHoldsItsCapacityAndDropsBeyond) {
  transport_->hold();
  ClientGuard guard = init(options(transport_));
  capture_error(failure("in flight"));
  ASSERT_TRUE(transport_->wait_for_sends(1, kWait));
  for (int i = 0; i < 110; ++i) EXPECT_FALSE(capture_error(failure("queued")).is_nil());
  EXPECT_EQ(guard.stats().dropped, 10u);
  transport_->release();
  ASSERT_TRUE(guard.flush(kWait));
  EXPECT_EQ(transport_->requests().size(), 101u);
  EXPECT_EQ(guard.stats().delivered, 101u);
  EXPECT_EQ(guard.stats().captured, 111u);
}

TEST_F(ClientTest, ReleasingTheGuardDeliversWhatIsQueuedAndStopsTheWorker) {
  const std::size_t before = thread_count();
  {
    ClientGuard guard = init(options(transport_));
    EXPECT_EQ(thread_count(), before + 1);
    for (int i = 0; i < 5; ++i) capture_error(failure("queued"));
  }
  EXPECT_EQ(transport_->requests().size(), 5u);
  EXPECT_EQ(thread_count(), before);
  EXPECT_FALSE(is_active());
  EXPECT_TRUE(capture_error(failure("after")).is_nil());
}

TEST_F(ClientTest, ClosingGivesUpOnAStuckDeliveryAfterItsWait) {
  transport_->hold();
  ClientOptions o = options(transport_);
  o.shutdown_timeout = 50ms;
  ClientGuard guard = init(std::move(o));
  const std::size_t with_worker = thread_count();
  for (int i = 0; i < 3; ++i) capture_error(failure("stuck"));
  ASSERT_TRUE(transport_->wait_for_sends(1, kWait));
  guard.close();  // returns although the transport never answers by itself
  EXPECT_FALSE(guard.active());
  EXPECT_EQ(thread_count(), with_worker - 1);
  EXPECT_EQ(transport_->requests().size(), 1u);
  const ClientStats stats = guard.stats();
  EXPECT_EQ(stats.failed, 1u);   // the cancelled delivery
  EXPECT_EQ(stats.dropped, 2u);  // still queued at the end of the wait
}

TEST_F(ClientTest, AnUnacceptedDeliveryIsCountedAndNotRetried) {
  transport_->set_status(500);
  ClientGuard guard = init(options(transport_));
  capture_error(failure("refused"));
  ASSERT_TRUE(guard.flush(kWait));
  EXPECT_EQ(transport_->requests().size(), 1u);
  EXPECT_EQ(guard.stats().failed, 1u);
  EXPECT_EQ(guard.stats().delivered, 0u);
}

TEST_F(ClientTest, TheCrashIntegrationReportsFirstThenRunsTheEarlierHook) {
  ClientGuard guard = init(options(transport_));
  std::vector<std::uint64_t> captured_when_hook_ran;
  tessaron_error::CrashHook saved = tessaron_error::take_crash_hook();
  tessaron_error::set_crash_hook(
      [&](const tessaron_error::CrashInfo&) { captured_when_hook_ran.push_back(guard.stats().captured); });
  install_crash_integration();

  tessaron_error::report_crash(std::make_exception_ptr(tessaron_error::Panic("boom")));
  tessaron_error::set_crash_hook(std::move(saved));

  EXPECT_EQ(captured_when_hook_ran, std::vector<std::uint64_t>{1});
  ASSERT_TRUE(guard.flush(kWait));
  const auto events = transport_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(str(at(events[0], "level")), "fatal");
  const auto& value = items(at(at(events[0], "exception"), "values"))[0];
  EXPECT_EQ(str(at(value, "type")), "panic");
  EXPECT_TRUE(str(at(value, "value")).starts_with("panicked at 'boom', ")) << str(at(value, "value"));
  EXPECT_FALSE(std::get<bool>(at(at(value, "mechanism"), "handled").data()));
  const auto& frames = items(at(at(value, "stacktrace"), "frames"));
  ASSERT_FALSE(frames.empty());
  // The newest frame is the place of the crash.
  EXPECT_TRUE(str(at(frames.back(), "filename")).ends_with("client_test.cpp"));
}

}  // namespace
}  // namespace crash_report
