// The interactive login: its settings, the authorization URL, the callback
// outcomes with the answers the browser gets, its failures, and one whole
// run through the desktop opener with a fake xdg-open and curl.
#include "tessaron/credentials/login.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "credentials/raw_connection.hpp"
#include "open/open.hpp"
#include "tessaron/credentials/loopback_listener.hpp"
#include "tessaron/credentials/oauth2.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::credentials {
namespace {

using namespace std::chrono_literals;
using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_testing::FakeAnswer;
using tessaron_testing::FakeStore;
using test_support::get_request;
using test_support::RawConnection;

constexpr std::string_view kOrigin = "https://store.example";
// The spaces here are literal, while the next constant has plus signs. Both are compared byte for
// byte with the Location line the browser reads, so a change to either encoding fails the callback
// test.
const std::string kInvalidRequest =
    "https://store.example/oauth2/error?error=invalid_request&error_description=Something fishy is going on";
const std::string kInvalidClient =
    "https://store.example/oauth2/error?error=invalid_client&error_description=Try+again+later";
const std::string kAuthorized = "https://store.example/oauth2/authorized";

// Builds the complete response, not just a header. Tests compare it for equality with all bytes up
// to the close, so the header order, the empty body and the absence of further fields are checked
// as well.
std::string redirect_answer(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// The value of `key` in the query of `url`, as it stands.
std::string query_value(const std::string& url, const std::string& key) {
  // The search starts at the question mark, so a match in the path is passed over. In "u?state=ab"
  // the match is at 2, so the value starts at 2 + 5 + 1 = 8.
  const std::size_t at = url.find(key + "=", url.find('?'));
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size() + 1;
  // For the last pair there is no ampersand, and npos - start is still longer than what remains.
  // substr clamps that length, so the value runs to the end of the URL.
  return url.substr(start, url.find('&', start) - start);
}

// Folds a login into one string so that a table row can expect success or failure in the same
// field. Only Error becomes text; another exception type, such as the runtime_error of
// RawConnection, is not turned into an outcome here.
std::string outcome_of(const std::function<OAuth2Credentials()>& login) {
  try {
    const OAuth2Credentials c = login();
    return "user " + c.user_id + " " + c.access_token + " " + c.refresh_token;
  } catch (const Error& e) {
    return e.display();
  }
}

// Unset and non-UTF-8 values fall back to the built-in id, but a value that is empty or blank
// after trimming gives an empty id instead. Trimming covers Unicode white space at both ends and
// keeps inner spaces.
TEST(LoginSettingsTest, ClientIdFromTheEnvironment) {
  struct Case {
    std::optional<std::string> variable;
    std::string client_id;
  };
  const std::string builtin(builtin_client_id());
  // The literals are split after the hex escapes on purpose: an escape takes in every hex digit
  // that follows, so the digits of the id would otherwise become part of it.
  const Case cases[] = {
      {std::nullopt, builtin},
      {"123456789012345678", "123456789012345678"},
      {" \t123\r\n", "123"},
      {"\xe3\x80\x80" "12 34\xc2\xa0\xe2\x80\xa9", "12 34"},  // U+3000, U+00A0, U+2029
      {"   ", ""},
      {"", ""},
      {"\xff" "123", builtin},  // not UTF-8: the built-in id
  };
  for (const Case& c : cases) {
    // The lookup function records each name it is asked for, which lets the test prove that
    // exactly one variable is read, and read once, without touching the real environment.
    std::vector<std::string> asked;
    const LoginSettings settings = LoginSettings::from_environment([&](std::string_view name) {
      asked.emplace_back(name);
      return c.variable;
    });
    EXPECT_EQ(settings.client_id, c.client_id) << c.variable.value_or("<unset>");
    EXPECT_THAT(asked, ::testing::ElementsAre("TESSARON_CLIENT_ID"));
    EXPECT_EQ(settings.port, 5555);
    EXPECT_EQ(settings.web_origin, store_web_origin());
    EXPECT_FALSE(settings.wait_limit.has_value());
  }
  EXPECT_EQ(builtin.size(), 18u);
}

TEST(LoginSettingsTest, TheStateIsAFreshVersion4UuidInLowercaseHex) {
  const std::string a = new_login_state();
  const std::string b = new_login_state();
  // MatchesRegex must match the whole string, so this also fixes the length: 12 + 1 + 3 + 1 + 15 =
  // 32 digits without hyphens. The 13th digit is the version, 4, and the 17th is the variant, one
  // of 8, 9, a or b.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  EXPECT_NE(a, b);
}

TEST(LoginSettingsTest, TheAuthorizationUrlCarriesFivePairsInOrder) {
  const tessaron_http::Client client = make_client();
  EXPECT_EQ(redirect_uri(kLoginPort), kRedirectUri);
  // The base keeps its own path, /v1, and the endpoint is appended to it. Values are form-encoded:
  // the space in "12 3" becomes a plus, and the colons and slashes of the redirect URI become %3A
  // and %2F.
  EXPECT_EQ(authorization_url(client, "https://api.example/v1", "12 3", "abc", redirect_uri(kLoginPort)),
            "https://api.example/v1/oauth2/authorize?client_id=12+3&response_type=code"
            "&scope=profile+builds.upload+builds.read&state=abc&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555");
  const Error e = failure_of([&] { authorization_url(client, "not a url", "1", "s", "r"); });
  ASSERT_NE(e.as<tessaron_http::HttpError>(), nullptr);
  EXPECT_EQ(e.as<tessaron_http::HttpError>()->kind(), tessaron_http::HttpError::Kind::Url);
}

// Googletest builds a new fixture for each test, so the store, port and recorded URLs are not
// shared between tests. They are shared between the rows of a table inside one test, which is why
// such loops have to reset or replace them.
class LoginTest : public ::testing::Test {
 protected:
  FakeStore store;
  // Chosen once per fixture, so successive logins in one test listen on the same port, and each
  // must have released it before the next can start.
  const std::uint16_t port = static_cast<std::uint16_t>(tessaron_testing::refused_port());
  // The browser's connection, made by the opener; read after the login.
  std::optional<RawConnection> browser;
  std::vector<std::string> opened;

  // A successful login needs both answers: the tokens come from the exchange, and the user id 77
  // only from the second request. The callback test also calls this by hand to restore the answers
  // after a reset.
  void SetUp() override {
    store.script("POST", "/oauth2/token/builds",
                 {FakeAnswer::json(200, R"({"access_token":"acc","refresh_token":"ref"})")});
    store.script("GET", "/users/me", {FakeAnswer::json(200, R"({"id":"77"})")});
  }

  LoginSettings settings(std::function<void(const std::string&)> opener) const {
    LoginSettings s;
    s.client_id = "123456789012345678";
    s.web_origin = std::string(kOrigin);
    s.port = port;
    s.open_browser = std::move(opener);
    // Bounds a login whose request never arrives, so a broken test fails after ten seconds and
    // does not hang.
    s.wait_limit = 10s;
    return s;
  }

  // An opener that sends, on a connection of its own, the request made from
  // the state of the URL it is given; the login answers it once the opener
  // has returned.
  std::function<void(const std::string&)> browser_sending(std::function<std::string(const std::string&)> request) {
    // The request builder is captured by value because the returned function is called after this
    // one has ended. The fixture is captured by pointer and has to outlive the login.
    return [this, request](const std::string& url) {
      opened.push_back(url);
      // emplace destroys the connection of an earlier table row before making the new one.
      // Connecting here works only because the login is already listening when it calls the
      // opener.
      browser.emplace(port);
      // Nothing reads these bytes until the opener returns, so the whole request must fit into the
      // kernel's socket buffers. Otherwise send blocks until its time-out and throws.
      browser->send_request(request(query_value(url, "state")));
    };
  }
  std::function<void(const std::string&)> browser_at(std::function<std::string(const std::string&)> target) {
    return browser_sending([target](const std::string& state) { return get_request(target(state)); });
  }

  // The code of each authorization-code exchange the store saw.
  std::vector<std::string> exchanged_codes() const {
    std::vector<std::string> codes;
    for (const auto& r : store.requests()) {
      if (r.path != "/oauth2/token/builds") continue;
      const auto pairs = r.query_pairs();
      EXPECT_EQ(pairs.size(), 4u);
      // at() throws when a pair is missing, so a short query ends the test with an exception and
      // not with an out-of-range read after the non-fatal size check.
      EXPECT_EQ(pairs.at(0), std::make_pair(std::string("grant_type"), std::string("authorization_code")));
      // The exchange carries the fixed kRedirectUri even though the test listens on another port;
      // the authorization URL, in contrast, is checked against redirect_uri(port).
      EXPECT_EQ(pairs.at(2), std::make_pair(std::string("redirect_uri"), std::string(kRedirectUri)));
      // The code is sent twice, in the second and the fourth pair. The values are compared
      // decoded, so se+c%2Fond in the callback shows up as "se c/ond".
      EXPECT_EQ(pairs.at(1).second, pairs.at(3).second);
      codes.push_back(pairs.at(1).second);
    }
    return codes;
  }

  // The listener is gone: the port can be listened on again.
  void expect_port_free() const { EXPECT_NO_THROW(LoopbackListener again(port)); }
};

TEST_F(LoginTest, TheCallbackDecidesTheAnswerAndTheOutcome) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& state)> target;
    std::string location;
    std::string outcome;
    std::vector<std::string> codes;
  };
  // The last of two codes wins, and the path is ignored. The state must match in full: with one
  // letter appended it is refused. An empty code counts as a missing one. Rows without an exchange
  // list no codes, so a refused callback must not reach the token endpoint.
  const Case cases[] = {
      {"code and state", [](auto& s) { return "/?code=the-code&state=" + s; }, kAuthorized, "user 77 acc ref",
       {"the-code"}},
      {"code twice", [](auto& s) { return "/?state=" + s + "&code=first&code=se+c%2Fond"; }, kAuthorized,
       "user 77 acc ref", {"se c/ond"}},
      {"any path", [](auto& s) { return "/favicon.ico?state=" + s + "&code=c"; }, kAuthorized, "user 77 acc ref",
       {"c"}},
      {"wrong state", [](auto&) { return std::string("/?code=c&state=0123"); }, kInvalidRequest,
       "State does not match, something fishy is going on!", {}},
      {"state differs in case", [](auto& s) { return "/?code=c&state=" + s + "A"; }, kInvalidRequest,
       "State does not match, something fishy is going on!", {}},
      {"no state", [](auto&) { return std::string("/?code=c"); }, kInvalidRequest,
       "State does not match, something fishy is going on!", {}},
      {"no code", [](auto& s) { return "/?state=" + s; }, kInvalidClient,
       "Callback incomplete. Corvane may be having API issues.", {}},
      {"empty code", [](auto& s) { return "/?code=&state=" + s; }, kInvalidClient,
       "Callback incomplete. Corvane may be having API issues.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The requests and answers of the previous row must go first, or exchanged_codes would report
    // its code again. SetUp then scripts the answers anew.
    store.reset();
    SetUp();
    opened.clear();
    EXPECT_EQ(outcome_of([&] { return create(store.url(), settings(browser_at(c.target))); }), c.outcome);
    ASSERT_TRUE(browser.has_value());
    // Reading after the login has returned still works: the kernel keeps the bytes for this socket
    // although the listener has closed its side.
    EXPECT_EQ(browser->read_all(), redirect_answer(c.location));
    EXPECT_EQ(exchanged_codes(), c.codes);
    ASSERT_EQ(opened.size(), 1u);
    // The state is random, so it is taken from the opened URL and put into the expected one. Every
    // other part of the URL is thereby compared exactly.
    EXPECT_EQ(opened[0], authorization_url(make_client(), store.url(), "123456789012345678",
                                           query_value(opened[0], "state"), redirect_uri(port)));
    expect_port_free();
  }
}

TEST_F(LoginTest, AFailingExchangeReachesTheCallerAfterTheBrowserWasSentOn) {
  // Takes the place of the successful token answer from SetUp.
  store.script("POST", "/oauth2/token/builds", {FakeAnswer::status(400)});
  const Error e = failure_of(
      [&] { create(store.url(), settings(browser_at([](auto& s) { return "/?code=c&state=" + s; }))); });
  EXPECT_EQ(e.as<TessaronError>()->kind(), Kind::AccessTokenFetchFailed);
  // The redirect depends on the callback alone. The browser is told "authorized" before the
  // exchange has a result, so only the caller learns of the 400.
  EXPECT_EQ(browser->read_all(), redirect_answer(kAuthorized));
  EXPECT_EQ(store.count("GET", "/users/me"), 0u);
}

TEST_F(LoginTest, ABusyPortFailsToStartAndOpensNothing) {
  // Holds the port for the whole test. The login has to claim it before opening a browser, or the
  // callback would go to whoever owns the port.
  LoopbackListener other_login(port);
  bool opened_browser = false;
  const Error e = failure_of([&] { create(store.url(), settings([&](auto&) { opened_browser = true; })); });
  EXPECT_EQ(e.as<TessaronError>()->kind(), Kind::HttpServerFailedToStart);
  EXPECT_FALSE(opened_browser);
}

TEST_F(LoginTest, AnEndpointThatIsNoUrlFailsBeforeListening) {
  bool opened_browser = false;
  const Error e = failure_of([&] { create("no url", settings([&](auto&) { opened_browser = true; })); });
  // The failure arrives as an HttpError, unlike a busy port, which gives a TessaronError.
  ASSERT_NE(e.as<tessaron_http::HttpError>(), nullptr);
  EXPECT_FALSE(opened_browser);
}

TEST_F(LoginTest, WithoutABrowserTheUrlIsLoggedAndTheLoginGoesOn) {
  LogCapture& log = LogCapture::instance();
  // The capture is one shared instance, so messages of earlier logins would break the exact list
  // expected below.
  log.clear();
  // The request is sent before the opener throws, as if the user had pasted the URL. Without it
  // the login would go on waiting until its limit and fail.
  const auto send_then_fail = browser_at([](auto& s) { return "/?code=c&state=" + s; });
  const OAuth2Credentials credentials = create(store.url(), settings([&](const std::string& url) {
                                                 send_then_fail(url);
                                                 throw tessaron_error::io_error(ENOENT);
                                               }));
  EXPECT_EQ(credentials.user_id, "77");
  // ElementsAre fixes number and order: the URL is a message of its own, identical to the one the
  // opener got. The cause, ENOENT or code 2, appears only at debug level.
  EXPECT_THAT(log.messages(Level::Info, "tessaron::credentials"),
              ::testing::ElementsAre("Failed to launch web browser.",
                                     "Please paste this url in your browser to continue login:", opened.at(0)));
  EXPECT_THAT(log.messages(Level::Debug, "tessaron::credentials"),
              ::testing::Contains(::testing::StartsWith("error=Os { code: 2, kind: NotFound")));
}

TEST_F(LoginTest, ARequestThatCannotBeReadFailsTheLogin) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& state)> request;
    std::string answer;  // the status line the browser gets, or "" for none
    std::string outcome;
  };
  // The cookie alone is as long as the cap, so the head exceeds it whatever else it holds. The
  // state can be a dummy, since the login fails before comparing it.
  const std::string head_too_long =
      "GET /?state=S HTTP/1.1\r\nCookie: " + std::string(LoopbackListener::kMaxHeadBytes, 'c') + "\r\n\r\n";
  const Case cases[] = {
      {"head past the cap", [&](auto&) { return head_too_long; }, "HTTP/1.1 431 Request Header Fields Too Large",
       "Failed to receive incoming message."},
      {"not HTTP", [](auto& s) { return "hello " + s + "\r\n\r\n"; }, "HTTP/1.1 400 Bad Request",
       "Failed to receive incoming message."},
      {"target no URL path", [](auto&) { return get_request(":99999"); }, "HTTP/1.1 400 Bad Request",
       "invalid URL (http://callback.invalid:99999): Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome_of([&] { return create(store.url(), settings(browser_sending(c.request))); }), c.outcome);
    EXPECT_THAT(browser->read_all(), ::testing::StartsWith(c.answer));
    EXPECT_EQ(store.count("POST", "/oauth2/token/builds"), 0u);
    expect_port_free();
  }
}

TEST_F(LoginTest, NoRequestWithinTheLimitIsIncomingMessageFailed) {
  LoginSettings s = settings([](auto&) {});
  // Replaces the fixture's ten seconds so that the expected time-out comes quickly. The opener
  // sends nothing, and the port must be released on this path too.
  s.wait_limit = 20ms;
  EXPECT_EQ(failure_of([&] { create(store.url(), s); }).as<TessaronError>()->kind(), Kind::IncomingMessageFailed);
  expect_port_free();
}

TEST_F(LoginTest, ALocationThatCannotBeAHeaderIsNotSent) {
  LoginSettings s = settings(browser_at([](auto& s) { return "/?code=c&state=" + s; }));
  // The line break would turn one Location field into two header lines. The login refuses the
  // value, so the browser gets no bytes and the code is not exchanged.
  s.web_origin = "https://store.example\r\nSet-Cookie: x=1";
  EXPECT_EQ(failure_of([&] { create(store.url(), s); }).as<TessaronError>()->kind(), Kind::HeaderCreateFailed);
  EXPECT_EQ(browser->read_all(), "");
  EXPECT_EQ(store.count("POST", "/oauth2/token/builds"), 0u);
}

TEST_F(LoginTest, RefreshIsTheRefreshTokenGrant) {
  const OAuth2Credentials c = refresh(store.url(), "old refresh");
  // The result holds the new refresh token from the answer, not the old one that was passed in.
  EXPECT_EQ(c, (OAuth2Credentials{"77", "acc", "ref"}));
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 2u);
  // The old token fills both code and refresh_token. The second request looks up the user and
  // already carries the new access token.
  EXPECT_EQ(log[0].line(),
            "POST /oauth2/token/builds?grant_type=refresh_token&code=old+refresh"
            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555&refresh_token=old+refresh");
  EXPECT_EQ(log[1].header("Authorization"), "Bearer acc");
}

// The whole road: the desktop opener starts a fake xdg-open, which gets the
// authorization URL and starts curl in the background against the redirect
// URI with the URL's state and a code; the login waits for the opener, then
// serves curl's request.
TEST_F(LoginTest, AFakeXdgOpenAndCurlCompleteALogin) {
  tessaron_testing::TempDir dir("tessaron-login");
  std::filesystem::create_directory(dir / "bin");
  const std::string out = dir.path().string();
  tessaron_testing::write_file(
      dir / "bin" / "xdg-open",
      "#!/bin/sh\n"
      "printf '%s' \"$1\" > '" + out + "/opened-url'\n"
      "state=$(printf '%s' \"$1\" | sed -n 's/.*[?&]state=\\([^&]*\\).*/\\1/p')\n"
      "target=$(printf '%s' \"$1\" | sed -n 's/.*[?&]redirect_uri=\\([^&]*\\).*/\\1/p' | sed 's/%3A/:/g; s#%2F#/#g')\n"
      "( curl -sS -i --max-time 20 \"$target/?code=from-curl&state=$state\" > '" + out + "/curl.tmp' 2>&1;\n"
      "  mv '" + out + "/curl.tmp' '" + out + "/curl.out' ) &\n");
  // The script needs its execute bit to be started as a program.
  std::filesystem::permissions(dir / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  const std::string search_path = (dir / "bin").string();

  const OAuth2Credentials credentials = create(store.url(), settings([&](const std::string& url) {
                                                 opened.push_back(url);
                                                 tessaron_open::open_with(url, tessaron_open::Options(), {},
                                                                          search_path);
                                               }));
  EXPECT_EQ(credentials, (OAuth2Credentials{"77", "acc", "ref"}));
  EXPECT_EQ(tessaron_testing::read_file(dir / "opened-url"), opened.at(0));
  EXPECT_EQ(exchanged_codes(), std::vector<std::string>{"from-curl"});

  // curl ends by itself within its own time limit; wait for its output.
  const auto until = std::chrono::steady_clock::now() + 30s;
  // The 30 seconds exceed curl's own limit of 20, so even a stalled transfer has ended and been
  // renamed before the wait gives up.
  while (!std::filesystem::exists(dir / "curl.out") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // curl -i prints the head as received and the body is empty, so the file equals the raw answer.
  // Error text from curl would land in the same file and show in the mismatch.
  EXPECT_EQ(tessaron_testing::read_file(dir / "curl.out"), redirect_answer(kAuthorized));
}

}  // namespace
}  // namespace tessaron::credentials
