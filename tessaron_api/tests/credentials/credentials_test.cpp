// Credentials, the token check, the user lookup and the token request against
// the fake store.
#include "tessaron/credentials/credentials.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron/credentials/oauth2.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/json_error.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/fake_store.hpp"

namespace tessaron::credentials {
namespace {

using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_testing::FakeAnswer;
using tessaron_testing::FakeStore;
using tessaron_testing::RecordedRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// A good token answer. The extra scope key must not disturb the reading of the two tokens.
constexpr const char* kTokens = R"({"access_token":"A2","refresh_token":"R2","scope":"x"})";

// An error that holds no TessaronError counts as UnknownError, so a check for a specific kind
// fails cleanly instead of following a null pointer.
Kind kind_of(const Error& e) {
  const auto* k = e.as<TessaronError>();
  return k ? k->kind() : Kind::UnknownError;
}

// Reduces the log to method and path, so that the order of requests can be compared apart from
// their query strings.
std::vector<std::string> lines(const std::vector<RecordedRequest>& log) {
  std::vector<std::string> out;
  for (const auto& r : log) out.push_back(r.method + " " + r.path);
  return out;
}

// Each test gets a fresh fixture and with it a store of its own. The store must be declared before
// endpoint, which is initialised from its URL.
class CredentialsTest : public ::testing::Test {
 protected:
  FakeStore store;
  const std::string endpoint = store.url();
  // Nothing in the value marks it as expired; the answer scripted for /oauth2/me decides whether
  // the access token is accepted.
  const OAuth2Credentials expired{"u1", "A1", "R1"};
};

TEST(CredentialsValueTest, DebugTextNeverShowsAField) {
  const Credentials plain = PlainCredentials{"user", "token"};
  const Credentials oauth2 = OAuth2Credentials{"user", "access", "refresh"};
  // Both debug functions are checked, because a value can be printed through either, for instance
  // as part of a larger record.
  for (const Credentials& c : {plain, oauth2}) {
    EXPECT_EQ(debug_string(c), "Credentials");
    EXPECT_EQ(tessaron_json::debug_string(c), "Credentials");
  }
  // The two variants inside must hide their fields too, as they can be printed without the
  // wrapper.
  EXPECT_EQ(debug_string(*plain.plain()), "Credentials");
  EXPECT_EQ(debug_string(*oauth2.oauth2()), "Credentials");
  EXPECT_EQ(plain.user_id(), "user");
  EXPECT_EQ(oauth2.user_id(), "user");
  EXPECT_EQ(CREDENTIALS_FILE, "credentials.json");
}

// The JSON form is an object with exactly one key, the variant's name. With a second key the
// reader fails at the end of that key, column 51, without looking at its value; an empty object
// fails for length 0.
TEST(CredentialsValueTest, JsonFormNamesTheVariant) {
  using test_support::outcome;
  const char* plain = R"({"PlainCredentials":{"user_id":"u","token":"t"}})";
  const char* oauth2 = R"({"OAuth2Credentials":{"user_id":"u","access_token":"a","refresh_token":"r"}})";
  EXPECT_EQ(outcome<Credentials>(plain), std::string("OK ") + plain);
  EXPECT_EQ(outcome<Credentials>(oauth2), std::string("OK ") + oauth2);
  EXPECT_EQ(outcome<Credentials>(R"({"Other":{}})"),
            "ERR unknown variant `Other`, expected `PlainCredentials` or `OAuth2Credentials` at line 1 column 8");
  EXPECT_EQ(outcome<Credentials>(R"({"PlainCredentials":{"user_id":"u"}})"),
            "ERR missing field `token` at line 1 column 35");
  EXPECT_EQ(outcome<Credentials>(R"({"PlainCredentials":{"user_id":"u","token":"t"},"x":1})"),
            "ERR invalid length 2, expected 1 element in map at line 1 column 51");
  EXPECT_EQ(outcome<Credentials>("{}"), "ERR invalid length 0, expected 1 element in map at line 1 column 2");
  EXPECT_EQ(outcome<Credentials>("null"), "ERR invalid type: null, expected enum Credentials at line 1 column 4");
}

TEST_F(CredentialsTest, PlainCredentialsRefreshToThemselvesWithoutARequest) {
  const Credentials plain = PlainCredentials{"u", "t"};
  EXPECT_EQ(plain.refresh(endpoint), plain);
  EXPECT_TRUE(store.requests().empty());
}

// A 200 from the token check ends the refresh: one request, and the same tokens come back.
TEST_F(CredentialsTest, AnAcceptedAccessTokenIsKept) {
  store.script("GET", "/oauth2/me", {FakeAnswer::json(200, "{}")});
  EXPECT_EQ(Credentials(expired).refresh(endpoint), Credentials(expired));
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].line(), "GET /oauth2/me");
  EXPECT_EQ(log[0].header("Authorization"), "Bearer A1");
}

// A refused check leads to the token request and then to the user lookup, which has to come last
// because it is sent with the new access token. Nothing of the old credentials remains: the user
// id changes from u1 to u2 along with both tokens.
TEST_F(CredentialsTest, ARejectedAccessTokenIsRenewedWithTheRefreshToken) {
  store.script("GET", "/oauth2/me", {FakeAnswer::json(401, "{}")});
  store.script("POST", "/oauth2/token/builds", {FakeAnswer::json(200, kTokens)});
  store.script("GET", "/users/me", {FakeAnswer::json(200, R"({"id":"u2","name":"n"})")});
  EXPECT_EQ(Credentials(expired).refresh(endpoint), Credentials(OAuth2Credentials{"u2", "A2", "R2"}));
  const auto log = store.requests();
  EXPECT_THAT(lines(log), ElementsAre("GET /oauth2/me", "POST /oauth2/token/builds", "GET /users/me"));
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].header("Authorization"), "Bearer A1");
  // The refresh token is sent twice, as code and as refresh_token, so both places carry a secret.
  EXPECT_THAT(log[1].query_pairs(), ElementsAre(Pair("grant_type", "refresh_token"), Pair("code", "R1"),
                                                Pair("redirect_uri", "http://127.0.0.1:5555"),
                                                Pair("refresh_token", "R1")));
  // The raw text pins the order and the escaping, which decoded pairs cannot show: the colons and
  // slashes of the redirect address become %3A and %2F.
  EXPECT_EQ(log[1].query, "grant_type=refresh_token&code=R1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555&refresh_token=R1");
  EXPECT_EQ(log[1].header("Content-Type"), "application/x-www-form-urlencoded");
  // The parameters travel in the URL alone. The body is empty despite its form content type, and
  // no bearer token is sent.
  EXPECT_EQ(log[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(log[1].body, "");
  EXPECT_EQ(log[2].header("Authorization"), "Bearer A2");
}

// A refusal gives one fixed text whatever its status or body. A 200 with an unusable body gives
// the JSON reader's message instead: in {"access_token":"A2"} the missing field is noticed at the
// closing brace, column 21.
TEST_F(CredentialsTest, TokenRequestFailures) {
  struct Case {
    const char* what;
    FakeAnswer token_answer;
    std::string error;  // display text
  };
  const std::vector<Case> cases = {
      {"a refused grant", FakeAnswer::json(400, R"({"error":"invalid_grant"})"), "Failed to get access token."},
      {"a server error", FakeAnswer::text(503, "down"), "Failed to get access token."},
      {"a body without the refresh token", FakeAnswer::json(200, R"({"access_token":"A2"})"),
       "missing field `refresh_token` at line 1 column 21"},
      {"a body that is no JSON", FakeAnswer::text(200, "<html>"), "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store.reset();
    store.script("POST", "/oauth2/token/builds", {c.token_answer});
    // The lookup would succeed if it were made, so the zero count below shows that token_request
    // gave up before it.
    store.script("GET", "/users/me", {FakeAnswer::json(200, R"({"id":"u2"})")});
    const Error e = failure_of([&] { token_request(endpoint, "refresh_token", "R1"); });
    EXPECT_EQ(e.display(), c.error);
    EXPECT_EQ(store.count("GET", "/users/me"), 0u);
  }
  // The JSON reader's own failure, not wrapped.
  store.script("POST", "/oauth2/token/builds", {FakeAnswer::json(200, R"({"access_token":"A2"})")});
  // Checks the type held by the error, since equal display text would not reveal a wrapper.
  EXPECT_NE(failure_of([&] { token_request(endpoint, "refresh_token", "R1"); }).as<tessaron_json::JsonError>(),
            nullptr);
}

TEST_F(CredentialsTest, ATransportFailureOfTheTokenRequestIsLoggedAndReportedAsAccessTokenFetchFailed) {
  auto& capture = tessaron_logging::testing::LogCapture::instance();
  // The capture is shared by the whole process, so messages of earlier tests must go before
  // exactly one is expected.
  capture.clear();
  const std::string refused = "http://127.0.0.1:" + std::to_string(tessaron_testing::refused_port());
  const Error e = failure_of([&] { token_request(refused, "refresh_token", "SECRET-R"); });
  EXPECT_EQ(kind_of(e), Kind::AccessTokenFetchFailed);
  const auto logged = capture.messages(tessaron_logging::Level::Debug, "tessaron::credentials");
  ASSERT_EQ(logged.size(), 1u);
  // The expected text stops at redirect_uri=, and the next check covers the rest of the line,
  // where the refresh token would appear a second time.
  EXPECT_THAT(logged[0], HasSubstr("Token error: HttpError { kind: Connect, url: Some(\"" + refused +
                                   "/oauth2/token/builds?grant_type=refresh_token&code=[redacted]&redirect_uri="));
  EXPECT_THAT(logged[0], ::testing::Not(HasSubstr("SECRET")));
}

// The id and the failure text share one result string, so a single table holds both. Unlike in the
// token request, a body that cannot be read is reported together with the URL.
TEST_F(CredentialsTest, UserLookup) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    std::string result;  // the id, or the failure's display text
  };
  const std::string users_me = endpoint + "/users/me";
  const std::vector<Case> cases = {
      {"an id and more", FakeAnswer::json(200, R"({"name":"n","id":"42","x":[1]})"), "42"},
      {"a numeric id", FakeAnswer::json(200, R"({"id":42})"),
       "error decoding response body from url (" + users_me +
           "): invalid type: integer `42`, expected a string at line 1 column 8"},
      {"no id", FakeAnswer::json(200, "{}"),
       "error decoding response body from url (" + users_me + "): missing field `id` at line 1 column 2"},
      {"a forbidden token", FakeAnswer::text(403, "no access"),
       "Bad Response. status_code=403 text=no access url=" + users_me},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store is not reset between cases; the log keeps growing, and its first entry after the
    // loop belongs to the first case.
    store.script("GET", "/users/me", {c.answer});
    std::string result;
    try {
      result = get_user_id(endpoint, "A");
    } catch (const Error& e) {
      result = e.display();
    }
    EXPECT_EQ(result, c.result);
  }
  const auto log = store.requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].header("Authorization"), "Bearer A");
}

TEST_F(CredentialsTest, TokenCheckFailures) {
  store.script("GET", "/oauth2/me", {FakeAnswer::text(401, "expired")});
  const Error bad = failure_of([&] { check_token(endpoint, "A"); });
  EXPECT_EQ(bad.display(), "Bad Response. status_code=401 text=expired url=" + endpoint + "/oauth2/me");
  // A transport failure is the HTTP layer's own.
  const std::string refused = "http://127.0.0.1:" + std::to_string(tessaron_testing::refused_port());
  const Error down = failure_of([&] { check_token(refused, "A"); });
  // Here the connection failure keeps its HttpError, while token_request turns the same failure
  // into AccessTokenFetchFailed. The assertion also guards the pointer used on the next line.
  ASSERT_NE(down.as<tessaron_http::HttpError>(), nullptr);
  EXPECT_TRUE(down.as<tessaron_http::HttpError>()->is_connect());
}

// Paths are appended to the endpoint without tidying slashes, so an endpoint ending in a slash
// asks for //oauth2/me, a different path to the store.
TEST_F(CredentialsTest, TheEndpointIsJoinedAsText) {
  store.script("GET", "//oauth2/me", {FakeAnswer::json(200, "{}")});
  Credentials(expired).refresh(endpoint + "/");
  EXPECT_THAT(lines(store.requests()), ElementsAre("GET //oauth2/me"));
  // The client made for these requests waits up to 120,000 ms, two minutes, and has no preset
  // headers.
  EXPECT_EQ(make_client().config().timeout, std::chrono::milliseconds(120'000));
  EXPECT_TRUE(make_client().config().default_headers.empty());
}

}  // namespace
}  // namespace tessaron::credentials
