// The HTTP client against the fake store server.
#include "tessaron_http/client.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/held_http_server.hpp"

namespace tessaron_http {
namespace {

using tessaron_error::Error;
using tessaron_error::testing::failure_of;
using tessaron_testing::FakeAnswer;
using tessaron_testing::FakeStore;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using namespace std::chrono_literals;

// The result refers into e, which must outlive it; a temporary passed in the same expression does.
// When e holds another failure, the test is marked failed and a stand-alone fallback is returned,
// so the caller never dereferences null.
const HttpError& http_error(const Error& e) {
  // The lambda returns a copy, because the inner e that owns the HttpError is gone when it ends.
  static const HttpError none = [] {
    const Error e = HttpError::builder("not an HttpError");
    return *e.as<HttpError>();
  }();
  const HttpError* h = e.as<HttpError>();
  EXPECT_NE(h, nullptr) << e.debug();
  return h != nullptr ? *h : none;
}

// GoogleTest builds a new fixture for each test, so scripts and the request log start empty every
// time.
class ClientTest : public ::testing::Test {
 protected:
  FakeStore store;
  std::string url(const std::string& path) const { return store.url() + path; }
};

TEST_F(ClientTest, SendsEachMethodWithItsBody) {
  store.script("*", "/r", {FakeAnswer::status(200)});
  const Client client;
  struct Case {
    Method method;
    // A plain function pointer is enough, since none of the lambdas in the table capture anything.
    void (*body)(Request&);
    std::string content_type;  // "" = none sent
    std::string body_sent;
    std::string content_length;  // "" = none sent
  };
  // Post and Put without a body must still announce a length of 0, while Get and Delete announce
  // none. Both text bodies are 9 bytes long. The last body begins with a NUL, so code that treated
  // it as a C string would send 0 bytes instead of 2.
  const Case cases[] = {
      {Method::Get, [](Request&) {}, "", "", ""},
      {Method::Delete, [](Request&) {}, "", "", ""},
      {Method::Post, [](Request&) {}, "", "", "0"},
      {Method::Put, [](Request&) {}, "", "", "0"},
      {Method::Post, [](Request& r) { r.json(R"({"a":"b"})"); }, "application/json", R"({"a":"b"})", "9"},
      {Method::Patch, [](Request& r) { r.form({{"a b", "c&d"}}); }, "application/x-www-form-urlencoded",
       "a+b=c%26d", "9"},
      {Method::Put, [](Request& r) { r.body(std::string("\0\xff", 2)); }, "", std::string("\0\xff", 2), "2"},
  };
  for (const Case& c : cases) {
    Request req = client.request(c.method, url("/r"));
    c.body(req);
    EXPECT_EQ(client.execute(req).status(), 200);
  }
  const auto log = store.requests();
  // The requests ran one after another, so entry i in the log belongs to case i. The size must
  // match before the loop may index both.
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < log.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(log[i].line());
    EXPECT_EQ(log[i].method, method_name(c.method));
    EXPECT_EQ(log[i].header("Content-Type").value_or(""), c.content_type);
    EXPECT_EQ(log[i].header("Content-Length").value_or(""), c.content_length);
    // libcurl can add Expect: 100-continue to uploads by itself; it must not reach the server.
    EXPECT_EQ(log[i].header("Expect"), std::nullopt);
    EXPECT_EQ(log[i].body, c.body_sent);
  }
}

TEST_F(ClientTest, RequestHeadersReplaceDefaultsAndAContentTypeGivenTwiceIsSentOnce) {
  store.script("POST", "/h", {FakeAnswer::status(200)});
  ClientConfig config;
  // The request spells this name in lower case, so the default is replaced only if names are
  // matched without regard to case.
  config.default_headers.set("Authorization", "default");
  config.default_headers.set("X-Default", "d");
  const Client client(config);
  Request req = client.request(Method::Post, url("/h"));
  req.json("{}").header("Content-Type", "application/json").header("authorization", "mine");
  client.execute(req);
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 1u);
  // Every matching field is gathered, because asking for a single value would hide a duplicate.
  std::vector<std::string> content_types;
  std::vector<std::string> authorizations;
  for (const auto& [name, value] : log[0].headers) {
    if (equals_ignore_case(name, "Content-Type")) content_types.push_back(value);
    if (equals_ignore_case(name, "Authorization")) authorizations.push_back(value);
  }
  EXPECT_THAT(content_types, ElementsAre("application/json"));
  EXPECT_THAT(authorizations, ElementsAre("mine"));
  // A default that the request does not name is still sent.
  EXPECT_EQ(log[0].header("X-Default"), "d");
}

TEST_F(ClientTest, QueryPairsAreFormEncodedAndAppended) {
  store.script("GET", "/q", {FakeAnswer::status(200)});
  const Client client;
  struct Case {
    std::string base;
    std::string expected_url;
  };
  // The bases cover no query, an existing one, a bare ? and a fragment. '/' is 0x2F and '+' is
  // 0x2B, so "/+" becomes %2F%2B, and the empty value of e keeps its '='.
  const Case cases[] = {
      {url("/q"), url("/q?a+b=%2F%2B&e=")},
      {url("/q?x=1"), url("/q?x=1&a+b=%2F%2B&e=")},
      {url("/q?"), url("/q?a+b=%2F%2B&e=")},
      {url("/q#frag"), url("/q?a+b=%2F%2B&e=#frag")},
  };
  for (const Case& c : cases) {
    Request req = client.get(c.base);
    // Two calls in a row also show that the second joins with & to what the first one added.
    req.query("a b", "/+").query("e", "");
    EXPECT_EQ(req.url(), c.expected_url);
    client.execute(req);
  }
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 4u);
  // Decoded on the server's side, the pairs come back as they were given, with the existing x=1
  // first.
  EXPECT_THAT(log[0].query_pairs(), ElementsAre(Pair("a b", "/+"), Pair("e", "")));
  EXPECT_THAT(log[1].query_pairs(), ElementsAre(Pair("x", "1"), Pair("a b", "/+"), Pair("e", "")));
}

TEST_F(ClientTest, GzipIsAnnouncedAndDecodedWhenAsked) {
  const std::string body(100'000, 'z');
  store.script("GET", "/gz", {FakeAnswer::text(200, body).gzipped()});
  ClientConfig config;
  config.gzip = true;
  // A request is not tied to the client that made it, so one client may build it and another
  // execute it.
  const Response res = Client(config).execute(Client(config).get(url("/gz")));
  EXPECT_EQ(res.text(), body);
  // The header still says gzip although text() is already decoded, so a caller must not take it as
  // a sign to decode again.
  EXPECT_EQ(res.headers().get("Content-Encoding"), "gzip");

  // Without gzip nothing is announced.
  store.script("GET", "/plain", {FakeAnswer::text(200, "p")});
  EXPECT_EQ(Client().execute(Client().get(url("/plain"))).text(), "p");
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_THAT(log[0].header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
  EXPECT_EQ(log[1].header("Accept-Encoding"), std::nullopt);
}

TEST_F(ClientTest, RedirectsAreFollowedAndTheFinalUrlReported) {
  // The chain mixes a relative target with an absolute one, and both must resolve.
  store.script("GET", "/a", {FakeAnswer::redirect(302, "/b?x=1")});
  store.script("GET", "/b", {FakeAnswer::redirect(301, url("/c"))});
  store.script("GET", "/c", {FakeAnswer::text(200, "end")});
  store.script("GET", "/loop", {FakeAnswer::redirect(302, "/loop")});
  // Only http and https may be followed; a redirect to a local file has to fail and not be read.
  store.script("GET", "/elsewhere", {FakeAnswer::redirect(302, "file:///etc/passwd")});
  const Client client;
  const Response res = client.execute(client.get(url("/a")));
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.url(), url("/c"));
  EXPECT_EQ(res.text(), "end");

  ClientConfig few;
  // /loop points at itself, so only the limit can end this request.
  few.max_redirects = 3;
  const Error loop = failure_of([&] { Client(few).execute(client.get(url("/loop"))); });
  EXPECT_EQ(http_error(loop).kind(), HttpError::Kind::Redirect);
  EXPECT_EQ(http_error(failure_of([&] { client.execute(client.get(url("/elsewhere"))); })).kind(),
            HttpError::Kind::Redirect);

  ClientConfig none;
  // Zero turns following off, and the 302 then comes back as an ordinary response, not as a
  // Redirect failure.
  none.max_redirects = 0;
  const Response unfollowed = Client(none).execute(client.get(url("/a")));
  EXPECT_EQ(unfollowed.status(), 302);
  EXPECT_EQ(unfollowed.headers().get("Location"), "/b?x=1");
}

TEST_F(ClientTest, AMalformedUrlIsRefusedBeforeAnyConnection) {
  const Client client;
  const std::string port = std::to_string(store.port());
  // Among these are a space and a control character in the path, port 99999 above the maximum of
  // 65535, and schemes other than http. The last one needs its length of 18, 17 visible characters
  // and the NUL, or the string would end before the NUL and be valid.
  for (const std::string& bad : {std::string(""), std::string("not a url"), std::string("/relative/path"),
                                 std::string("http://"), "http://127.0.0.1:" + port + "/a b",
                                 std::string("http://127.0.0.1:99999/"), "ftp://127.0.0.1:" + port + "/",
                                 std::string("file:///etc/passwd"), "http://127.0.0.1:" + port + "/\x01",
                                 std::string("http://127.0.0.1/\0", 18)}) {
    // get itself must raise; execute is never called.
    const Error e = failure_of([&] { client.get(bad); });
    EXPECT_EQ(http_error(e).kind(), HttpError::Kind::Url) << bad;
    EXPECT_THAT(e.display(), HasSubstr("invalid URL (")) << bad;
  }
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(ClientTest, TransportFailuresNameTheUrlAndTheirKind) {
  store.script("GET", "/hang", {FakeAnswer::hang()});
  store.script("GET", "/drop", {FakeAnswer::drop()});
  ClientConfig config;
  // Short enough to keep the /hang case quick, and below the 400 ms delay used at the end.
  config.timeout = 300ms;
  const Client client(config);

  const std::string refused = "http://127.0.0.1:" + std::to_string(tessaron_testing::refused_port()) + "/x";
  const Error connect = failure_of([&] { client.execute(client.get(refused)); });
  EXPECT_EQ(http_error(connect).kind(), HttpError::Kind::Connect);
  EXPECT_THAT(connect.display(), HasSubstr("error sending request for url (" + refused + "): "));

  const auto started = std::chrono::steady_clock::now();
  const Error timeout = failure_of([&] { client.execute(client.get(url("/hang"))); });
  // is_timeout is checked in place of the kind, with the debug text printed if the failure turns
  // out to be another one.
  EXPECT_TRUE(http_error(timeout).is_timeout()) << timeout.debug();
  // A loose bound: the limit is 300 ms, and the slack up to 10 s allows for a slow machine while
  // still catching a request that ignores its limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  // This is reported as the general Request kind, neither Connect nor Timeout.
  EXPECT_EQ(http_error(failure_of([&] { client.execute(client.get(url("/drop"))); })).kind(),
            HttpError::Kind::Request);
  // A request may set its own, longer limit.
  store.script("GET", "/slow", {FakeAnswer::text(200, "late").delayed(400ms)});
  // The answer comes after 400 ms and the client allows 300 ms, so success shows that the
  // request's own limit was used.
  Request patient = client.get(url("/slow"));
  patient.timeout(5s);
  EXPECT_EQ(client.execute(patient).text(), "late");
}

TEST_F(ClientTest, AnInterruptEndsARequestWhateverTheServerDoes) {
  // Servers that accept the request and then send nothing, or the headers
  // and part of the body; the client's own limit is the engine's minute, so
  // only the interrupt can end these requests early. The check answers true
  // once the server holds the request.
  store.script("GET", "/hang", {FakeAnswer::hang()});
  store.script("GET", "/stall", {FakeAnswer::text(200, std::string(100000, 'x'))});
  store.inject(tessaron_testing::Fault::stall("/stall", 1000).always());
  ClientConfig config;
  config.timeout = 60s;
  const Client client(config);
  for (const std::string path : {"/hang", "/stall"}) {
    SCOPED_TRACE(path);
    std::size_t asked = 0;
    Request request = client.get(url(path));
    // The check holds references to asked and path, so both are declared before the request and
    // outlive it.
    request.interrupt_when([&] {
      ++asked;
      return store.count("GET", path) > 0;
    });
    const Error e = failure_of([&] { client.execute(request); });
    EXPECT_TRUE(tessaron_error::is_interrupted(e)) << e.debug();
    EXPECT_EQ(tessaron_error::code(e), 2055);
    // The first call, made before sending, finds a count of 0 and answers false. A second call
    // therefore proves that the check is also asked while the request is open.
    EXPECT_GE(asked, 2u) << "asked only before the request went out";
  }

  // Interrupted before it is sent: nothing reaches the server.
  Request late = client.get(url("/never"));
  // Answers true on the first call, so the request must end before a connection carries it.
  late.interrupt_when([] { return true; });
  EXPECT_TRUE(tessaron_error::is_interrupted(failure_of([&] { client.execute(late); })));
  EXPECT_EQ(store.count("*", "/never"), 0u);

  // A check that never answers true changes nothing.
  store.script("GET", "/ok", {FakeAnswer::text(200, "fine")});
  Request calm = client.get(url("/ok"));
  calm.interrupt_when([] { return false; });
  EXPECT_EQ(client.execute(calm).text(), "fine");
}

TEST_F(ClientTest, AFailureAfterTheHeadersStaysWithTheBody) {
  store.script("GET", "/cut", {FakeAnswer::close_mid_body("0123456789", 4)});
  const Client client;
  // The headers arrived whole, so execute returns normally and the status can be read; the failure
  // waits until the body is asked for.
  const Response res = client.execute(client.get(url("/cut")));
  EXPECT_EQ(res.status(), 200);
  const Error e = failure_of([&] { res.text(); });
  EXPECT_EQ(http_error(e).kind(), HttpError::Kind::Body);
  EXPECT_THAT(e.display(), HasSubstr("error reading response body from url (" + url("/cut") + "): "));
  // A body that broke off is reported as Body, not Decode, since there is no complete text to
  // parse.
  EXPECT_EQ(http_error(failure_of([&] { res.json<std::string>(); })).kind(), HttpError::Kind::Body);
}

TEST_F(ClientTest, ABodyPastTheLimitIsRefusedNotBuffered) {
  store.script("GET", "/big", {FakeAnswer::text(200, std::string(1000, 'x'))});
  // Counted after decoding: a small gzip frame of a large body is refused too.
  store.script("GET", "/bomb", {FakeAnswer::text(200, std::string(200'000, '\0')).gzipped()});
  ClientConfig config;
  config.gzip = true;
  config.max_body_bytes = 1000;
  const Client client(config);
  // The limit is inclusive: 1000 bytes pass a limit of 1000, and the same body fails below with
  // 999.
  EXPECT_EQ(client.execute(client.get(url("/big"))).text().size(), 1000u);

  Request strict = client.get(url("/big"));
  // The request's own limit takes the place of the client's 1000.
  strict.max_body_bytes(999);
  const Response over = client.execute(strict);
  EXPECT_EQ(over.status(), 200);
  const Error e = failure_of([&] { over.text(); });
  EXPECT_THAT(e.display(), HasSubstr("the body is larger than the limit of 999 bytes"));
  EXPECT_EQ(http_error(failure_of([&] { client.execute(client.get(url("/bomb"))).text(); })).kind(),
            HttpError::Kind::Body);
}

// The layers above tell a store answer that is bad in itself (a body that
// never ends, or outgrows the limit) from a connection that broke: the
// failure says which it was.
TEST_F(ClientTest, ABodyFailureSaysWhyTheBodyWasNotReceived) {
  using Reason = HttpError::BodyReason;
  store.script("GET", "/whole", {FakeAnswer::text(200, "fine")});
  store.script("GET", "/cut", {FakeAnswer::close_mid_body("0123456789", 4)});
  store.script("GET", "/big", {FakeAnswer::text(200, std::string(1000, 'x'))});
  store.script("GET", "/bomb", {FakeAnswer::text(200, std::string(200'000, '\0')).gzipped()});
  store.script("GET", "/endless", {FakeAnswer::text(500, std::string(100'000, 'x'))});
  // The stall comes long before 999 bytes have arrived, so /endless runs out of time instead of
  // failing on size. Its status of 500 shows that a body failure leaves the status as it was.
  store.inject(tessaron_testing::Fault::stall("/endless", 10).always());
  ClientConfig config;
  config.gzip = true;
  // One byte less than the body of /big, so that case fails by the smallest margin.
  config.max_body_bytes = 999;
  const Client client(config);
  const struct Case {
    const char* path;
    std::uint16_t status;
    std::optional<Reason> reason;  // none: the body arrived whole
  } cases[] = {
      {"/whole", 200, std::nullopt},
      {"/cut", 200, Reason::Other},
      {"/big", 200, Reason::TooLarge},
      {"/bomb", 200, Reason::TooLarge},
      {"/endless", 500, Reason::TimedOut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Request request = client.get(url(c.path));
    // Only the endless body waits for the limit.
    if (c.reason == Reason::TimedOut) request.timeout(500ms);
    const Response res = client.execute(request);
    EXPECT_EQ(res.status(), c.status);
    if (!c.reason) {
      // A null body_failure is how a caller tells that the body arrived whole, without a try
      // block.
      EXPECT_EQ(res.body_failure(), nullptr);
      continue;
    }
    // ASSERT leaves the test here, since the lines below dereference the pointer.
    ASSERT_NE(res.body_failure(), nullptr);
    EXPECT_EQ(http_error(*res.body_failure()).kind(), HttpError::Kind::Body);
    EXPECT_EQ(http_error(*res.body_failure()).body_reason(), *c.reason);
    // Reading the body throws that very failure.
    EXPECT_EQ(failure_of([&] { res.text(); }).display(), res.body_failure()->display());
  }
  // No other kind carries a body reason.
  EXPECT_EQ(HttpError::transport(HttpError::Kind::Timeout, url("/x"), "late").as<HttpError>()->body_reason(),
            Reason::Other);
}

TEST_F(ClientTest, JsonBodiesFailWithTheJsonLayersText) {
  // The object fills columns 1 to 7 and a space column 8, so the stray x is at column 9, as the
  // message says.
  store.script("GET", "/j", {FakeAnswer::json(200, R"({"a":1} x)")});
  const Client client;
  const Response res = client.execute(client.get(url("/j")));
  const Error e = failure_of([&] { res.json<std::map<std::string, int>>(); });
  EXPECT_EQ(e.display(), "error decoding response body from url (" + url("/j") +
                             "): trailing characters at line 1 column 9");
  EXPECT_EQ(http_error(e).kind(), HttpError::Kind::Decode);
  // The JSON error also travels along as the cause, so callers can examine it without parsing the
  // text.
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->display(), "trailing characters at line 1 column 9");
}

TEST_F(ClientTest, StatusErrorsOnlyFor4xxAnd5xx) {
  const Client client;
  struct Case {
    std::uint16_t status;
    const char* error;  // "" = none
  };
  const std::string u = url("/s");
  for (const Case& c : {Case{200, ""}, Case{302, ""}, Case{404, "HTTP status client error (404) for url ("},
                        Case{503, "HTTP status server error (503) for url ("}}) {
    // The response is built directly, so no server or client takes part in this check.
    const Response res(c.status, u, Headers{}, std::string());
    if (*c.error == '\0') {
      // A 302 that was not followed counts as no error, just like a 200.
      EXPECT_NO_THROW(res.error_for_status());
    } else {
      EXPECT_EQ(failure_of([&] { res.error_for_status(); }).display(), c.error + u + ")");
    }
  }
}

TEST_F(ClientTest, CopiesShareTheirConnections) {
  store.script("GET", "/c", {FakeAnswer::status(200)});
  const Client first;
  const Client copy = first;  // NOLINT(performance-unnecessary-copy-initialization): the copy is the point
  const Client other;
  // Sharing comes from copying; a second client made from the same default settings has
  // connections of its own.
  EXPECT_TRUE(copy.shares_connections_with(first));
  EXPECT_FALSE(other.shares_connections_with(first));
  first.execute(first.get(url("/c")));
  copy.execute(copy.get(url("/c")));
  other.execute(other.get(url("/c")));
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 3u);
  // The peer port is the client's end of the TCP connection. An equal port means the copy reused
  // the open connection, and a different one means a new connection was made.
  EXPECT_EQ(log[0].peer_port, log[1].peer_port);
  EXPECT_NE(log[0].peer_port, log[2].peer_port);
}

TEST_F(ClientTest, CopiesServeManyThreadsAtOnce) {
  store.script("GET", "/t", {FakeAnswer::text(200, "ok")});
  const Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    // The init-capture gives each thread a client copy of its own, while ok, store and the other
    // names are shared by reference.
    threads.emplace_back([&, copy = client] {
      // The comparison adds 1 for a right answer and 0 for a wrong one, so 6 threads with 5
      // requests each reach 30 only if none went wrong.
      for (int k = 0; k < 5; ++k) ok += copy.execute(copy.get(url("/t"))).text() == "ok";
    });
  }
  // Joining first makes the count final and keeps the captured locals alive while threads use
  // them.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
}

// A program the host starts while a request is open must inherit none of its
// sockets (the connection, libcurl's wake-up pair).
TEST(ClientSocketsTest, NoSocketIsInheritableDuringARequest) {
  tessaron_testing::HeldHttpServer server;
  const Client client;
  std::optional<std::uint16_t> status;
  // The request needs a thread of its own, because its answer is held back while this thread looks
  // at the open sockets.
  std::thread request([&] {
    // An exception that left the thread function would end the whole program. A failed request
    // leaves status empty instead, and the last check reports it.
    try {
      status = client.execute(client.get(server.url() + "/held")).status();
    } catch (const Error&) {
    }
  });
  const auto during = server.sockets_during_request("HTTP/1.1 204 No Content\r\n\r\n");
  // This has to come before the ASSERT, whose early return would destroy a joinable thread and
  // terminate the program. It also makes it valid to read status, which the other thread writes.
  request.join();
  ASSERT_TRUE(during.has_value());
  EXPECT_GE(during->all.size(), 3u);  // listener, accepted connection, the client's connection
  EXPECT_TRUE(during->inheritable.empty()) << ::testing::PrintToString(during->inheritable);
  EXPECT_EQ(status, std::optional<std::uint16_t>(204));
}

TEST_F(ClientTest, HeadersThatWouldBreakTheRequestAreRefused) {
  const Client client;
  Request req = client.get(url("/x"));
  // The line break would start a second header. The call must raise at once, before any request is
  // made from it.
  const Error e = failure_of([&] { req.header("Authorization", "Bearer secret\r\nX-Evil: 1"); });
  EXPECT_EQ(e.display(), "failed to build the HTTP client: the value of header Authorization holds a line break "
                         "or a NUL byte");
  // Even the debug text, which shows more than display, must leave the refused value out.
  EXPECT_THAT(e.debug(), Not(HasSubstr("secret")));
  ClientConfig config;
  // The header list accepts any text, so constructing the client is what has to reject this value.
  config.default_headers.set("Authorization", "a\nb");
  // Braces are needed here: Client(config); would declare a new variable named config.
  EXPECT_EQ(http_error(failure_of([&] { Client{config}; })).kind(), HttpError::Kind::Builder);
}

TEST_F(ClientTest, NoTokenOrHeaderValueReachesALogLineOrAFailureText) {
  auto& capture = tessaron_logging::testing::LogCapture::instance();
  // The capture is one instance shared by the process, so records from earlier tests are cleared
  // first.
  capture.clear();
  store.script("GET", "/ok", {FakeAnswer::status(200)});
  store.script("GET", "/cut", {FakeAnswer::close_mid_body("body", 1)});
  ClientConfig config;
  config.default_headers.set("Authorization", "Bearer HEADERSECRET");
  const Client client(config);
  // grant_type is no secret and holds a plain value; the other three parameters carry the marker
  // text that must not turn up anywhere.
  const std::string query = "?grant_type=refresh_token&code=QUERYSECRET&refresh_token=QUERYSECRET&access_token=QUERYSECRET";
  std::vector<std::string> texts;
  // One target answers normally, one breaks off in its body and one refuses the connection, so log
  // lines from success and from two kinds of failure are covered.
  for (const std::string& target :
       {url("/ok") + query, url("/cut") + query,
        "http://127.0.0.1:" + std::to_string(tessaron_testing::refused_port()) + "/x" + query}) {
    try {
      const Response res = client.execute(client.get(target));
      res.text();
    } catch (const Error& e) {
      texts.push_back(e.display());
      texts.push_back(e.debug());
    }
  }
  texts.push_back(failure_of([&] { client.get("http://bad host/" + query); }).display());
  // /ok raises nothing, /cut and the refused port add a display and a debug text each, and the bad
  // host adds one display: 2 + 2 + 1 = 5.
  ASSERT_EQ(texts.size(), 5u);
  for (const auto& record : capture.records()) texts.push_back(record.message);
  // Asks for at least three log records on top of the five texts. With no records captured, the
  // loop below would say nothing about logging.
  EXPECT_GE(texts.size(), 8u);
  for (const std::string& text : texts) {
    EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  }
  // texts[0] is the display text of the /cut failure. The parameters must still be there with the
  // marker as their value, so dropping the whole query would not pass.
  EXPECT_THAT(texts[0], HasSubstr("code=[redacted]&refresh_token=[redacted]&access_token=[redacted]"));
}

}  // namespace
}  // namespace tessaron_http
