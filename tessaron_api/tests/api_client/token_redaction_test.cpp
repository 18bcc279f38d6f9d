// No token of the user reaches a log line or a failure text: the refresh flow
// and the failure paths of the credentials and the API client run with
// logging at its most verbose (trace, every target) into a log file, and
// neither the file nor any failure text holds a token.
//
// The scenarios run in a child process of their own (a death test that
// re-runs this test alone), so that its log back end, installed once per
// process, is the only one.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_client/fake_timing.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron/credentials/oauth2.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_logging/logger.hpp"
#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::api_client {
namespace {

using credentials::OAuth2Credentials;
using credentials::PlainCredentials;
using tessaron_testing::FakeAnswer;

constexpr const char* kSecrets[] = {"PLAINSECRET", "ACCESSSECRET1", "REFRESHSECRET1", "ACCESSSECRET2",
                                    "REFRESHSECRET2"};

// Every message, at every level and for every target, as the file logger
// writes it.
class TraceFile final : public tessaron_logging::Backend {
 public:
  explicit TraceFile(const std::filesystem::path& path) : out_(path) {}
  void log(tessaron_logging::Level level, std::string_view target, std::uint32_t line,
           std::string_view message) noexcept override {
    const std::lock_guard lock(mutex_);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    out_ << tessaron_logging::logger::format_line(local, level, target, line, message) << std::flush;
  }

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// Runs every scenario; returns what leaked (empty when nothing did).
std::vector<std::string> run_scenarios(const std::filesystem::path& log_path) {
  std::vector<std::string> texts;
  const auto keep = [&](const tessaron_error::Error& e) {
    texts.push_back(e.display());
    texts.push_back(e.debug());
  };
  const auto attempt = [&](auto&& fn) {
    try {
      fn();
    } catch (const tessaron_error::Error& e) {
      keep(e);
    }
  };
  tessaron_testing::FakeStore store;
  const std::string endpoint = store.url();
  const std::string refused = "http://127.0.0.1:" + std::to_string(tessaron_testing::refused_port());
  const auto timing = std::make_shared<test_support::FakeTiming>();
  const OAuth2Credentials expired{"u1", "ACCESSSECRET1", "REFRESHSECRET1"};
  const std::string new_tokens = R"({"access_token":"ACCESSSECRET2","refresh_token":"REFRESHSECRET2"})";

  // The refresh flow, whole: 401, token check, token request, user lookup, retry.
  store.script("GET", "/x", {FakeAnswer::status(401), FakeAnswer::json(200, "{}")});
  store.script("GET", "/oauth2/me", {FakeAnswer::status(401)});
  store.script("POST", "/oauth2/token/builds", {FakeAnswer::json(200, new_tokens)});
  store.script("GET", "/users/me", {FakeAnswer::json(200, R"({"id":"u2"})")});
  ApiClient refreshed(config::Config{endpoint, expired}, timing);
  attempt([&] { refreshed.get(endpoint + "/x"); });
  texts.push_back(refreshed.debug());

  // Retries that end in failures, with plain and with OAuth2 credentials.
  ApiClient plain(config::Config{endpoint, PlainCredentials{"u", "PLAINSECRET"}}, timing);
  attempt([&] { plain.get(refused + "/x?access_token=PLAINSECRET"); });
  store.script("GET", "/forever", {FakeAnswer::status(401)});
  attempt([&] { plain.get(endpoint + "/forever"); });
  attempt([&] { ApiClient(config::Config{refused, expired}, timing).get(refused + "/y"); });
  texts.push_back(plain.debug());

  // The token request failing every way it can: no connection, a refusal, a
  // body cut short, a body that is no token record, a redirect to nowhere.
  attempt([&] { credentials::token_request(refused, "refresh_token", "REFRESHSECRET1"); });
  for (const FakeAnswer& answer :
       {FakeAnswer::json(400, "{}"), FakeAnswer::close_mid_body(new_tokens, 10),
        FakeAnswer::json(200, R"({"access_token":"ACCESSSECRET2"})"),
        FakeAnswer::redirect(307, refused + "/t?refresh_token=REFRESHSECRET1&code=REFRESHSECRET1")}) {
    store.script("POST", "/oauth2/token/builds", {answer});
    attempt([&] { credentials::token_request(endpoint, "refresh_token", "REFRESHSECRET1"); });
  }
  // The token check and the user lookup failing.
  attempt([&] { credentials::check_token(refused, "ACCESSSECRET1"); });
  store.script("GET", "/users/me", {FakeAnswer::json(403, "{}")});
  attempt([&] { credentials::get_user_id(endpoint, "ACCESSSECRET2"); });

  texts.push_back(tessaron_testing::read_file(log_path));
  std::vector<std::string> leaks;
  for (const std::string& text : texts) {
    for (const char* secret : kSecrets) {
      if (text.find(secret) != std::string::npos) leaks.push_back(std::string(secret) + " in: " + text);
    }
  }
  // The scenarios did reach the code that logs.
  if (texts.back().find("Token error: ") == std::string::npos) leaks.push_back("no token error was logged");
  if (texts.back().find("[redacted]") == std::string::npos) leaks.push_back("no redacted URL was logged");
  return leaks;
}

int run_child() {
  std::vector<std::string> leaks;
  {
    tessaron_testing::TempDir dir;
    const auto log_path = dir / "tessaron.log";
    auto* backend = new TraceFile(log_path);  // lives as long as the process, as a back end must
    if (!tessaron_logging::install_backend(backend, tessaron_logging::Level::Trace)) {
      std::fprintf(stderr, "a log back end was installed already\n");
      return 2;
    }
    leaks = run_scenarios(log_path);
  }
  for (const std::string& leak : leaks) std::fprintf(stderr, "LEAK %s\n", leak.c_str());
  return leaks.empty() ? 0 : 1;
}

TEST(TokenRedactionTest, NoTokenInAnyLogLineOrFailureText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int code = run_child();
        std::fflush(stderr);
        std::_Exit(code);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaron::api_client
