// The API client's single attempt, retry loop and error classification
// against the fake store, on a fake clock.
#include "tessaron/api_client/client.hpp"

#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_client/fake_timing.hpp"
#include "tessaron/api_client/responses.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_testing/fake_store.hpp"

namespace tessaron::api_client::client {
namespace {

using namespace std::chrono_literals;
using credentials::Credentials;
using credentials::OAuth2Credentials;
using credentials::PlainCredentials;
using std::chrono::nanoseconds;
using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_testing::FakeAnswer;
using tessaron_testing::FakeStore;
using test_support::FakeTiming;
using ::testing::ElementsAre;

// Looks at the outermost failure only: a cause held inside it, such as `last_error`, does not
// count. An error that is no TessaronError, an HttpError for example, gives UnknownError.
Kind kind_of(const Error& e) {
  const auto* k = e.as<TessaronError>();
  return k ? k->kind() : Kind::UnknownError;
}

// Each sleep within half its nominal value either side.
void expect_sleeps_near(const std::vector<nanoseconds>& sleeps, const std::vector<nanoseconds>& nominal) {
  // The sizes must match before the loop indexes both lists. ASSERT leaves only this helper, so
  // the calling test still runs on after a mismatch.
  ASSERT_EQ(sleeps.size(), nominal.size());
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    // The random spread is half the interval either side: a nominal 500 ms may come out as
    // anything from 250 ms to 750 ms.
    EXPECT_GE(sleeps[i], nominal[i] / 2) << "sleep " << i;
    EXPECT_LE(sleeps[i], nominal[i] * 3 / 2) << "sleep " << i;
  }
}

// Gives each test its own store and fake clock. Clients made by `client` share `timing`, so their
// sleeps end up in one list and one `advance` ages them all.
class ApiClientTest : public ::testing::Test {
 protected:
  FakeStore store;
  // A new seed for every run, so tests compare sleeps with a range or count them. The seed is
  // printed, which lets a failing run be repeated.
  std::shared_ptr<FakeTiming> timing = FakeTiming::seeded(std::random_device{}());
  // A port that refuses connections: attempts on it fail before any HTTP answer exists and leave
  // nothing in the store's log.
  const std::string refused = "http://127.0.0.1:" + std::to_string(tessaron_testing::refused_port());

  // The backoff's time budget starts when the client is built, so a test that needs an idle client
  // must call this before it advances the clock.
  ApiClient client(Credentials credentials = PlainCredentials{"u1", "plain-token"}) {
    return ApiClient(config::Config{store.url(), std::move(credentials)}, timing);
  }
  std::string url(const std::string& path) const { return store.url() + path; }
};

// A plain token is sent exactly as given, while an OAuth2 access token gets the "Bearer " prefix.
// The user id and the refresh token stay out of the header.
TEST(AuthorizationTest, OneHeaderFromEitherVariant) {
  EXPECT_EQ(authorization_headers(PlainCredentials{"u", "raw token"}),
            tessaron_http::Headers({{"Authorization", "raw token"}}));
  EXPECT_EQ(authorization_headers(OAuth2Credentials{"u", "acc", "ref"}),
            tessaron_http::Headers({{"Authorization", "Bearer acc"}}));
  const tessaron_http::Client c = make_authorized_client(PlainCredentials{"u", "t"}, true);
  // The debug text names the default header but leaves out its value, so the token does not show
  // up there.
  EXPECT_EQ(c.debug(), R"(Client { timeout: Some(60000ms), gzip: true, max_body_bytes: 67108864, )"
                       R"(default_headers: ["Authorization"] })");
  // The token comes first here and the user id second, the reverse of PlainCredentials.
  const auto config = config::Config::new_from_client("tok", "uid", "https://api");
  EXPECT_EQ(config.api_endpoint, "https://api");
  EXPECT_EQ(config.credentials, Credentials(PlainCredentials{"uid", "tok"}));
}

TEST_F(ApiClientTest, AnyAnswerButA401IsReturnedAfterOneAttempt) {
  // The 200 is there to expose a retry: a second attempt would return it in place of the 500.
  store.script("GET", "/s", {FakeAnswer::text(500, "boom"), FakeAnswer::status(200)});
  store.script("GET", "/busy", {FakeAnswer::status(429)});
  ApiClient c = client();
  const tessaron_http::Response res = c.get(url("/s"));
  EXPECT_EQ(res.status(), 500);
  EXPECT_EQ(res.text(), "boom");
  EXPECT_EQ(c.get(url("/busy")).status(), 429);
  EXPECT_EQ(store.count("GET", "/s"), 1u);
  EXPECT_TRUE(timing->sleeps().empty());
  const auto log = store.requests();
  EXPECT_EQ(log[0].header("Authorization"), "plain-token");
  EXPECT_EQ(log[0].header("Accept-Encoding"), "gzip");
}

TEST_F(ApiClientTest, GzipAnswersAreDecoded) {
  store.script("GET", "/gz", {FakeAnswer::json(200, R"({"code":1,"message":"zipped"})").gzipped()});
  ApiClient c = client();
  // Parsing works only on the decoded body, so finding the message shows that the gzip layer was
  // removed first.
  EXPECT_EQ(c.get(url("/gz")).json<APIError>().message, "zipped");
}

// With no connection there is no answer to return, so the loop retries and finally wraps the last
// failure in MaxRequestRetriesExceeded.
TEST_F(ApiClientTest, ARefusedPortIsTriedFourTimesWithGrowingSleeps) {
  ApiClient c = client();
  const Error e = failure_of([&] { c.get(refused + "/x"); });
  EXPECT_EQ(kind_of(e), Kind::MaxRequestRetriesExceeded);
  // Two levels to check: `field` gives a null pointer when there is no such field, and the
  // optional it points to may be empty. The ASSERT stops the test before either is dereferenced.
  const auto* last = e.as<TessaronError>()->field<std::optional<Error>>("last_error");
  ASSERT_TRUE(last && *last);
  ASSERT_NE((*last)->as<tessaron_http::HttpError>(), nullptr);
  EXPECT_TRUE((*last)->as<tessaron_http::HttpError>()->is_connect());
  // Four attempts, and a sleep after each, the last one included.
  expect_sleeps_near(timing->sleeps(), {500ms, 1s, 2s, 4s});

  // After a success the intervals start again at 2 s.
  store.script("GET", "/ok", {FakeAnswer::status(200)});
  c.get(url("/ok"));
  // The first series began at 500 ms, but a reset goes to 2 s, so the next failures wait about 2,
  // 4, 8 and 16 s.
  EXPECT_EQ(c.backoff().current_interval(), 2s);
  // The clock keeps the sleeps of the whole test. Remembering the count lets the check below look
  // at the second series alone.
  const auto before = timing->sleeps().size();
  failure_of([&] { c.get(refused + "/x"); });
  const auto all = timing->sleeps();
  expect_sleeps_near({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, {2s, 4s, 8s, 16s});
}

TEST_F(ApiClientTest, AClientIdleBeyondTheBudgetTriesOnceAndDoesNotSleep) {
  ApiClient c = client();
  // One second past the 900 s budget, which has been running since the client was built. The first
  // failure then finds no interval left, and the loop ends without a sleep.
  timing->advance(901s);
  EXPECT_EQ(kind_of(failure_of([&] { c.get(refused + "/x"); })), Kind::MaxRequestRetriesExceeded);
  EXPECT_TRUE(timing->sleeps().empty());
  // The same with a 401: one attempt, and the kind of the last failure.
  store.script("GET", "/x", {FakeAnswer::status(401)});
  // Built after the first advance, so it has a full budget of its own. Only the second advance
  // uses that up.
  ApiClient idle = client();
  timing->advance(901s);
  EXPECT_EQ(kind_of(failure_of([&] { idle.get(url("/x")); })), Kind::AuthenticationFailed);
  EXPECT_EQ(store.count("GET", "/x"), 1u);
  EXPECT_TRUE(timing->sleeps().empty());
}

// When the last failure is a 401, the loop ends with AuthenticationFailed and not with
// MaxRequestRetriesExceeded.
TEST_F(ApiClientTest, PlainCredentialsAnswered401ForeverEndInAuthenticationFailed) {
  // The last scripted answer repeats, so this single 401 serves all four attempts.
  store.script("GET", "/x", {FakeAnswer::status(401)});
  ApiClient c = client();
  // A copy of the HTTP client from before the first 401, kept to compare connections with at the
  // end.
  const tessaron_http::Client first_inner = c.inner();
  EXPECT_EQ(kind_of(failure_of([&] { c.get(url("/x")); })), Kind::AuthenticationFailed);
  EXPECT_EQ(store.count("GET", "/x"), 4u);
  EXPECT_EQ(store.requests().size(), 4u);  // plain credentials refresh without a request
  EXPECT_EQ(timing->sleeps().size(), 4u);
  // Each 401 rebuilt the HTTP client.
  EXPECT_FALSE(c.inner().shares_connections_with(first_inner));
}

// The first 401 sets off the whole refresh: the old token is checked, found expired, traded for a
// new pair, and the new user id is fetched before /x is tried again.
TEST_F(ApiClientTest, ExpiredOAuth2CredentialsAreRefreshedAndTheRetryCarriesTheNewToken) {
  store.script("GET", "/x", {FakeAnswer::status(401), FakeAnswer::json(200, "{}")});
  store.script("GET", "/oauth2/me", {FakeAnswer::status(401)});
  store.script("POST", "/oauth2/token/builds", {FakeAnswer::json(200, R"({"access_token":"A2","refresh_token":"R2"})")});
  store.script("GET", "/users/me", {FakeAnswer::json(200, R"({"id":"u2"})")});
  ApiClient c = client(OAuth2Credentials{"u1", "A1", "R1"});
  EXPECT_EQ(c.get(url("/x")).status(), 200);
  const auto log = store.requests();
  std::vector<std::string> lines;
  // Puts request and token on one line, so a single comparison covers both the order of the calls
  // and which token each one carried. A request without the header shows as [].
  for (const auto& r : log) lines.push_back(r.line() + " [" + r.header("Authorization").value_or("") + "]");
  EXPECT_THAT(lines,
              ElementsAre("GET /x [Bearer A1]", "GET /oauth2/me [Bearer A1]",
                          "POST /oauth2/token/builds?grant_type=refresh_token&code=R1&redirect_uri=http%3A%2F%2F127.0.0.1%3A5555&refresh_token=R1 []",
                          "GET /users/me [Bearer A2]", "GET /x [Bearer A2]"));
  // All three parts are replaced, the user id included: it comes from the /users/me answer and not
  // from the old credentials.
  EXPECT_EQ(c.credentials(), Credentials(OAuth2Credentials{"u2", "A2", "R2"}));
  // One failed attempt, one sleep, then the success reset the backoff.
  EXPECT_EQ(timing->sleeps().size(), 1u);
  EXPECT_EQ(c.backoff().current_interval(), 2s);
  // Later requests of this client carry the new token too.
  c.get(url("/x"));
  EXPECT_EQ(store.requests().back().header("Authorization"), "Bearer A2");
}

TEST_F(ApiClientTest, AFailedRefreshIsRetriedAndKeepsTheOldCredentials) {
  // Each attempt gets a 401, finds the token expired and then fails to trade it. That failure is
  // retried like a refused connection.
  store.script("GET", "/x", {FakeAnswer::status(401)});
  store.script("GET", "/oauth2/me", {FakeAnswer::status(401)});
  store.script("POST", "/oauth2/token/builds", {FakeAnswer::status(400)});
  ApiClient c = client(OAuth2Credentials{"u1", "A1", "R1"});
  const Error e = failure_of([&] { c.get(url("/x")); });
  EXPECT_EQ(kind_of(e), Kind::MaxRequestRetriesExceeded);
  // The last failure is the refresh's and not the 401 that led to it, which is why the kind
  // differs from the plain credentials case.
  EXPECT_EQ(e.display(), "Max request retries exceeded. last_error=Some(AccessTokenFetchFailed)");
  EXPECT_EQ(store.count("GET", "/x"), 4u);
  // token_request gives up on the 400 before it asks for the user id.
  EXPECT_EQ(store.count("GET", "/users/me"), 0u);
  // The credentials change only after a refresh has succeeded, so the refresh token R1 is still
  // there for a later try.
  EXPECT_EQ(c.credentials(), Credentials(OAuth2Credentials{"u1", "A1", "R1"}));
}

// A URL that cannot be parsed will not improve with a retry, so the HttpError comes out as it is,
// not wrapped in MaxRequestRetriesExceeded.
TEST_F(ApiClientTest, AMalformedUrlFailsAtOnce) {
  ApiClient c = client();
  const Error e = failure_of([&] { c.get("http://bad host/x"); });
  ASSERT_NE(e.as<tessaron_http::HttpError>(), nullptr);
  EXPECT_EQ(e.as<tessaron_http::HttpError>()->kind(), tessaron_http::HttpError::Kind::Url);
  EXPECT_TRUE(timing->sleeps().empty());
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(ApiClientTest, ACopyStartsItsOwnBackoffAndRefreshesOnItsOwn) {
  ApiClient original = client();
  // Three failed attempts; the fourth cannot be built, which ends the loop.
  int attempt = 0;
  const Error e = failure_of([&] {
    // The callback runs once per attempt, so `attempt` counts them: 1 to 3 go to the refused port,
    // and the fourth gets a string that is no URL.
    original.send_with_retries([&](const tessaron_http::Client& h) {
      return h.get(++attempt < 4 ? refused + "/x" : std::string("not a url"));
    });
  });
  ASSERT_NE(e.as<tessaron_http::HttpError>(), nullptr);
  EXPECT_EQ(timing->sleeps().size(), 3u);
  // The three sleeps used up 500 ms, 1 s and 2 s, which leaves 4 s as the next interval.
  EXPECT_EQ(original.backoff().current_interval(), 4s);
  ApiClient copy = original;
  // The copy starts at the first interval of a new client, not at the 2 s that a reset gives.
  EXPECT_EQ(copy.backoff().current_interval(), 500ms);
  EXPECT_EQ(original.backoff().current_interval(), 4s);
  // Copying keeps the same underlying HTTP client. Only a rebuild, as after a 401, separates the
  // two.
  EXPECT_TRUE(copy.inner().shares_connections_with(original.inner()));

  store.script("GET", "/x", {FakeAnswer::status(401), FakeAnswer::status(200)});
  EXPECT_EQ(copy.get(url("/x")).status(), 200);
  // The copy's 401 rebuilt its own HTTP client and left the original's in place.
  EXPECT_FALSE(copy.inner().shares_connections_with(original.inner()));
  EXPECT_EQ(original.debug(), "ApiClient { inner: " + original.inner().debug() + ", endpoint: \"" + store.url() + "\" }");
}

// A JSON body with a code and a message becomes an API error, and two codes have failures of their
// own. Anything else becomes Bad Response with the raw text.
TEST_F(ApiClientTest, ErrorAnswersAreClassified) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string display;
  };
  const std::string u = url("/e");
  // The edge cases among these: an unknown extra field is ignored, while an empty body or a
  // negative code does not count as an API error.
  const std::vector<Case> cases = {
      {404, R"({"code":10032,"message":"no branch"})", "Branch not found"},
      {404, R"({"code":10036,"message":"no redist"})", "Redistributable not found"},
      {400, R"({"code":1,"message":"bad","extra":true})", "API Error. code=1 message=bad url=" + u},
      {404, "<html>not found</html>", "Bad Response. status_code=404 text=<html>not found</html> url=" + u},
      {500, "", "Bad Response. status_code=500 text= url=" + u},
      {400, R"({"code":-1,"message":"m"})", R"(Bad Response. status_code=400 text={"code":-1,"message":"m"} url=)" + u},
  };
  ApiClient c = client();
  for (const Case& k : cases) {
    store.script("GET", "/e", {FakeAnswer::json(k.status, k.body)});
    EXPECT_EQ(parse_error_response(c.get(u)).display(), k.display) << k.body;
  }
  // The URL is the final one, after redirects.
  store.script("GET", "/moved", {FakeAnswer::redirect(302, "/e")});
  // /e still gives its last scripted answer, the one with code -1. That reads as Bad Response,
  // which has the `url` field checked next.
  const Error moved = parse_error_response(c.get(url("/moved")));
  EXPECT_EQ(*moved.as<TessaronError>()->field<std::string>("url"), u);
  // A body that cannot be received is the HTTP layer's failure.
  store.script("GET", "/cut", {FakeAnswer::close_mid_body("{\"code\":1}", 3)});
  const Error cut = parse_error_response(c.get(url("/cut")));
  ASSERT_NE(cut.as<tessaron_http::HttpError>(), nullptr);
  EXPECT_EQ(cut.as<tessaron_http::HttpError>()->kind(), tessaron_http::HttpError::Kind::Body);
}

// An answer whose body never ends (the store holds it open) or grows past
// its limit is returned after one attempt like any answer, and reading it
// fails with BadResponse: its status, why the body was not read, and the
// answer's URL with its token values redacted.
TEST_F(ApiClientTest, ABodyThatNeverEndsOrOutgrowsItsLimitReadsAsABadResponse) {
  // Longer than the 999 byte limit set below, yet the expected text names the time limit: the
  // stall sets in before that many bytes have arrived.
  store.script("GET", "/stalled", {FakeAnswer::text(200, std::string(100'000, 'x'))});
  store.inject(tessaron_testing::Fault::stall("/stalled", 10).always());
  // One byte over the limit of 999, the smallest body that has to fail.
  store.script("GET", "/big", {FakeAnswer::text(200, std::string(1000, 'x'))});
  store.script("GET", "/refused", {FakeAnswer::text(500, std::string(1000, 'x'))});
  const struct Case {
    const char* path;
    std::uint16_t status;
    std::string text_start;
  } cases[] = {
      {"/stalled", 200, "the body did not end within the time limit: "},
      {"/big", 200, "the body is larger than the limit of 999 bytes"},
      {"/refused", 500, "the body is larger than the limit of 999 bytes"},
  };
  ApiClient c = client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    // Two parameters, to show that redaction replaces the value of `code` and leaves `page`
    // readable.
    const std::string sent = url(k.path) + "?code=secret&page=2";
    const tessaron_http::Response response = c.send_with_retries([&](const tessaron_http::Client& http) {
      tessaron_http::Request request = http.get(sent);
      // Set on the request, so these small limits replace the client's defaults of 64 MiB and 60 s
      // for this call alone.
      request.max_body_bytes(999);
      // Only the body that never ends waits for the limit.
      if (std::string_view(k.path) == "/stalled") request.timeout(300ms);
      return request;
    });
    EXPECT_EQ(response.status(), k.status);
    EXPECT_EQ(store.count("GET", k.path), 1u);
    // The call above has already returned normally. The body's failure shows only when the text is
    // read, too late for the retry loop to see it.
    const Error e = failure_of([&] { response.text(); });
    EXPECT_EQ(tessaron_error::code(e), 2070) << e.debug();
    const auto* bad = e.as<TessaronError>();
    ASSERT_TRUE(bad != nullptr && bad->kind() == Kind::BadResponse) << e.debug();
    EXPECT_EQ(*bad->field<std::uint16_t>("status_code"), k.status);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
    // stalled text goes on after its colon, and that part is not compared.
    EXPECT_EQ(bad->field<std::string>("text")->rfind(k.text_start, 0), 0u) << e.display();
    EXPECT_EQ(*bad->field<std::string>("url"), url(k.path) + "?code=[redacted]&page=2");
    // The reply to an error status reads the same failure.
    if (k.status != 200) {
      // parse_error_response has to read the body as well, so it meets the same failure and passes
      // it on rather than inventing another.
      EXPECT_EQ(parse_error_response(response).display(), e.display());
    }
  }
  EXPECT_TRUE(timing->sleeps().empty());
}

TEST_F(ApiClientTest, AnInterruptEndsTheCallWhereverItWaits) {
  // The operation is paused while its client waits: for an answer that never
  // comes, in a backoff sleep, in the token check after a 401, or before the
  // call starts. The call ends with Interrupted, not with a failure after its
  // retries (each request's own limit is the engine's minute).
  store.script("GET", "/hang", {FakeAnswer::hang()});
  store.script("GET", "/401", {FakeAnswer::status(401)});
  store.script("GET", "/oauth2/me", {FakeAnswer::hang()});
  struct Case {
    const char* name;
    Credentials credentials;
    std::string url;
    // Polled while the client waits. Most of these conditions turn true only once the client has
    // reached the wait in question, so the interrupt cannot come too early.
    std::function<bool()> interrupted;
    // With an interrupt set, a backoff sleep is taken in slices of kInterruptPollInterval. The two
    // entries in the backoff case are two slices, not two backoff intervals.
    std::vector<nanoseconds> sleeps;
    std::vector<std::string> requests;
  };
  const OAuth2Credentials oauth2{"u1", "A1", "R1"};
  const std::vector<Case> cases = {
      {"no answer", PlainCredentials{"u1", "t"}, url("/hang"), [&] { return store.count("GET", "/hang") > 0; }, {},
       {"GET /hang"}},
      {"backoff sleep", PlainCredentials{"u1", "t"}, refused + "/x", [&] { return timing->sleeps().size() >= 2; },
       {kInterruptPollInterval, kInterruptPollInterval}, {}},
      {"token check", oauth2, url("/401"), [&] { return store.count("GET", "/oauth2/me") > 0; }, {},
       {"GET /401", "GET /oauth2/me"}},
      {"before the call", PlainCredentials{"u1", "t"}, url("/hang"), [] { return true; }, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's requests, which would otherwise satisfy the count conditions at
    // once and spoil the list compared below. The answers are then scripted again.
    store.reset();
    store.script("GET", "/hang", {FakeAnswer::hang()});
    store.script("GET", "/401", {FakeAnswer::status(401)});
    store.script("GET", "/oauth2/me", {FakeAnswer::hang()});
    // The conditions read `timing` through the fixture each time they run, so they see this new
    // clock and its empty list of sleeps.
    timing = FakeTiming::seeded(std::random_device{}());
    ApiClient c_client = client(c.credentials);
    c_client.interrupt_when(c.interrupted);
    // A copy made afterwards watches the same interrupt.
    ApiClient copy = c_client;
    const Error e = failure_of([&] { copy.get(c.url); });
    EXPECT_TRUE(tessaron_error::is_interrupted(e)) << e.debug();
    // No backoff sleep follows the interrupt, so it was not treated as a failure to retry.
    EXPECT_EQ(timing->sleeps(), c.sleeps);
    std::vector<std::string> lines;
    for (const auto& r : store.requests()) lines.push_back(r.line());
    EXPECT_EQ(lines, c.requests);
    // Matters for the token check case: an interrupted refresh leaves the old credentials in
    // place.
    EXPECT_EQ(copy.credentials(), c.credentials);
  }
}

// The one test on the real clock: two 401s, then an answer, after two real
// sleeps (0.25-0.75 s and 0.5-1.5 s).
TEST_F(ApiClientTest, TheRetryLoopSleepsInRealTime) {
  store.script("GET", "/x", {FakeAnswer::status(401), FakeAnswer::status(401), FakeAnswer::status(204)});
  // Built without a timing, unlike the fixture's `client`, so it sleeps on the system clock.
  ApiClient c(config::Config{store.url(), PlainCredentials{"u", "t"}});
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(c.get(url("/x")).status(), 204);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // The shortest possible sleeps add up to this: 250 ms and 500 ms. The longest add up to 2.25 s,
  // so the upper bound leaves plenty of room for a slow machine.
  EXPECT_GE(elapsed, 750ms);
  EXPECT_LT(elapsed, 30s);
  EXPECT_EQ(store.count("GET", "/x"), 3u);
}

}  // namespace
}  // namespace tessaron::api_client::client
