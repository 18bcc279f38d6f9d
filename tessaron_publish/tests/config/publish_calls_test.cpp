// The build-publishing calls of the API client against the fake store: the
// status rules of every call, the requests they send (method, path, headers,
// body), and their attempt rules on a fake clock.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/store_calls.hpp"
#include "tessaron/config/application_icon.hpp"
#include "tessaron/config/branches.hpp"
#include "tessaron/config/build_config.hpp"
#include "tessaron/config/builds.hpp"
#include "tessaron/config/uploads.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron::api_client::test_support {
namespace {

using namespace std::chrono_literals;
using client::ApiClient;
using std::chrono::nanoseconds;
using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::testing::failure_of;
using tessaron_testing::FakeAnswer;

// One row of the table: the call to make, the single answer the store gives it, and the text that
// must come out.
struct StatusCase {
  std::string call;
  int status;
  std::string body;
  // What outcome_of must return, with {url} in the place of the store's address. For create_files
  // it lists the resulting map, ids read as hexadecimal and shown in decimal: "abc" is 2748. "1"
  // and "0001" are the same id, so the later URL wins and gives 1=u3. The limit is the 128-bit
  // value and not the length: 33 digits pass when the first is 0 and fail when it is 1.
  std::string outcome;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase; without it a failing row would be printed as raw bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.call << " " << c.status; }

// Must stay above the table, which copies it: both are initialised at run time in the order of
// definition. Its length shows in one row, where 183 characters and a space put the trailing "{"
// at column 185.
const std::string kCreateBuildAnswer = R"({"build":)" + std::string(kBuildJson) +
                                       R"(,"manifest_uploads":[{"id":"m1","label":)" + std::string(kLabelJson) +
                                       R"(,"url":"https://up/m1"}]})";

// Every status rule of the calls; each row is one answer to one call.
const StatusCase kStatusCases[] = {
    {"get_latest_build", 200, std::string(kBuildJson), "ok build 11"},
    {"get_latest_build", 204, "", "ok none"},
    {"get_latest_build", 404, R"({"code":10032,"message":"m"})", "ok none"},
    {"get_latest_build", 201, std::string(kBuildJson), "ok none"},
    {"get_latest_build", 302, "", "ok none"},
    {"get_latest_build", 400, "", "tessaron_http::HttpError: HTTP status client error (400) for url "
                                  "({url}/applications/7/branches/8/builds/latest)"},
    {"get_latest_build", 500, R"({"code":1,"message":"m"})",
     "tessaron_http::HttpError: HTTP status server error (500) for url "
     "({url}/applications/7/branches/8/builds/latest)"},
    {"get_latest_build", 200, "[]",
     "tessaron_http::HttpError: error decoding response body from url "
     "({url}/applications/7/branches/8/builds/latest): invalid length 0, expected struct Build with 8 elements "
     "at line 1 column 2"},

    {"list_builds", 200, "[]", "ok builds []"},
    {"list_builds", 200, "[" + std::string(kBuildJson) + "," + std::string(kBuildJson) + "]", "ok builds [11,11]"},
    {"list_builds", 200, "{}", "JsonDeserializationFailed: invalid type: map, expected a sequence at line 1 column 0"},
    {"list_builds", 404, R"({"code":10032,"message":"no branch"})", "BranchNotFound: Branch not found"},
    {"list_builds", 404, "nope",
     "BadResponse: Bad Response. status_code=404 text=nope url={url}/applications/7/branches/8/builds"},
    {"list_builds", 204, "",
     "BadResponse: Bad Response. status_code=204 text= url={url}/applications/7/branches/8/builds"},

    {"list_manifest_labels", 200, "[" + std::string(kLabelJson) + "]", "ok labels [3]"},
    {"list_manifest_labels", 500, R"({"code":1,"message":"m"})",
     "ApiError: API Error. code=1 message=m url={url}/applications/7/manifest-labels"},
    {"list_manifest_labels", 200, "null",
     "JsonDeserializationFailed: invalid type: null, expected a sequence at line 1 column 4"},

    {"list_branches", 200, "[" + std::string(kBranchJson) + "]", "ok branches [8]"},
    {"list_branches", 404, "", "BadResponse: Bad Response. status_code=404 text= url={url}/applications/7/branches"},
    {"list_branches", 200, "[1]",
     "JsonDeserializationFailed: invalid type: integer `1`, expected struct Branch at line 1 column 2"},

    {"create_branch", 200, std::string(kBranchJson), "ok branch 8 main"},
    {"create_branch", 201, std::string(kBranchJson), "ok branch 8 main"},
    {"create_branch", 204, "", "BadResponse: Bad Response. status_code=204 text= url={url}/applications/7/branches"},
    {"create_branch", 409, R"({"code":10036,"message":"m"})", "RedistributableNotFound: Redistributable not found"},
    {"create_branch", 200, std::string(kBranchJson) + "x", "JsonDeserializationFailed: trailing characters at line 1 column 42"},

    {"delete_build", 200, "anything", "ok done"},
    {"delete_build", 204, "", "ok done"},
    {"delete_build", 404, "gone", "BadResponse: Bad Response. status_code=404 text=gone url={url}/applications/7/builds/42"},
    {"delete_branch", 200, "", "ok done"},
    {"delete_branch", 204, "", "ok done"},
    {"delete_branch", 404, R"({"code":10032,"message":"m"})", "BranchNotFound: Branch not found"},

    {"promote_branch", 204, "", "ok done"},
    {"promote_branch", 200, "",
     "BadResponse: Bad Response. status_code=200 text= url={url}/applications/7/branches/8/promote/9"},
    {"promote_branch", 201, "{}",
     "BadResponse: Bad Response. status_code=201 text={} url={url}/applications/7/branches/8/promote/9"},

    {"get_application_icon", 200, "\x89PNG\r\n", "ok icon 6 bytes"},
    {"get_application_icon", 200, "", "ok icon 0 bytes"},
    {"get_application_icon", 404, "missing", "ok none"},
    {"get_application_icon", 204, "",
     "BadResponse: Bad Response. status_code=204 text= url={url}/applications/7/assets/abc.png?size=64"},

    {"create_build", 200, kCreateBuildAnswer, "ok build 11 uploads [m1]"},
    {"create_build", 201, kCreateBuildAnswer, "ok build 11 uploads [m1]"},
    {"create_build", 204, "",
     "BadResponse: Bad Response. status_code=204 text= url={url}/applications/7/branches/8/builds"},
    {"create_build", 200, "{}", "JsonDeserializationFailed: missing field `build` at line 1 column 2"},
    {"create_build", 200, kCreateBuildAnswer + " {}", "JsonDeserializationFailed: trailing characters at line 1 column 185"},

    {"publish_build", 200, "ignored", "ok done"},
    {"publish_build", 204, "", "ok done"},
    {"publish_build", 201, "",
     "BadResponse: Bad Response. status_code=201 text= url={url}/applications/7/branches/8/builds/b-1/publish"},
    {"publish_build", 404, R"({"code":10032,"message":"m"})", "BranchNotFound: Branch not found"},

    {"create_files", 200, "[]", "ok files"},
    {"create_files", 200, R"([{"id":"1","url":"u1"},{"id":"abc","url":"u2"},{"id":"0001","url":"u3"}])",
     "ok files 1=u3 2748=u2"},
    {"create_files", 200, R"([{"id":"01000000000000000000000000000000f","url":"u"}])",
     "ok files 21267647932558653966460912964485513231=u"},
    {"create_files", 200, R"([{"id":"10000000000000000000000000000000f","url":"u"}])",
     "tessaron_json::JsonError: illegal chunk hash value: 10000000000000000000000000000000f at line 1 column 42"},
    {"create_files", 201, R"([{"id":"1","url":"u1"}])",
     R"(BadResponse: Bad Response. status_code=201 text=[{"id":"1","url":"u1"}] url={url}/applications/7/builds/b-1/files)"},
    {"create_files", 204, "", "BadResponse: Bad Response. status_code=204 text= url={url}/applications/7/builds/b-1/files"},
    {"create_files", 200, "{}", "tessaron_json::JsonError: invalid type: map, expected a sequence at line 1 column 0"},
    {"create_files", 500, R"({"code":77,"message":"down"})",
     "ApiError: API Error. code=77 message=down url={url}/applications/7/builds/b-1/files"},
};

// In the rows for failures, the code in the body picks the error rather than the status: 10032
// gives BranchNotFound, 10036 with a 409 gives RedistributableNotFound, and code 1 gives ApiError
// with the message. A body without such a code gives BadResponse with its raw text.
// get_latest_build differs: it reads a build from a 200 alone, takes 201 and 302 as none, and
// reports 400 and 500 as HttpError.
class StatusRules : public StoreCallTest, public ::testing::WithParamInterface<StatusCase> {};

// Scripts the one answer, runs the call and compares the outcome text. googletest makes a fresh
// fixture object for each row, so a failing row does not stop the others.
TEST_P(StatusRules, OneAnswer) {
  const StatusCase& c = GetParam();
  const StoreCall& call = store_call(c.call);
  // The answer is tied to the call's own method and path; a request to another path would get the
  // store's 404 instead.
  store.script(call.method, call.path, {FakeAnswer::text(c.status, c.body)});
  const std::string got = outcome_of(call);
  const std::string wrapped = "JsonDeserializationFailed: ";
  if (c.outcome.starts_with(wrapped)) {
    // The HTTP layer's JSON-body failure, in its debug form, with the JSON
    // reader's text as its detail.
    EXPECT_THAT(got, ::testing::StartsWith(wrapped + "JSON deserialization failed. error=HttpError { kind: Decode"));
    EXPECT_THAT(got, ::testing::HasSubstr("detail: \"" + c.outcome.substr(wrapped.size()) + "\""));
  } else {
    EXPECT_EQ(got, c.outcome);
  }
  // An answer of any status is taken after one attempt.
  EXPECT_EQ(store.requests().size(), 1u);
  EXPECT_TRUE(timing->sleeps().empty());
}

// Test names must be unique, and call and status repeat, so the row index is added:
// get_latest_build_200_row0 and get_latest_build_200_row7. The index counts from zero through the
// table, so inserting a row renames those after it.
INSTANTIATE_TEST_SUITE_P(EveryCall, StatusRules, ::testing::ValuesIn(kStatusCases),
                         [](const ::testing::TestParamInfo<StatusCase>& info) {
                           return info.param.call + "_" + std::to_string(info.param.status) + "_row" +
                                  std::to_string(info.index);
                         });

// `body` as jq prints it compactly: the same text when it is compact JSON
// whose keys stand in the order written.
std::string jq_compact(const std::string& body) {
  std::string out = tessaron_testing::output_of({"jq", "-c", "."}, body);
  // jq ends its output with a newline that the body does not have. The check for empty comes
  // first, because back() on an empty string is undefined.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Looking a header up by name would not reveal that it was sent twice, so the recorded list is
// counted. Header names are compared without regard to case, as HTTP treats them.
std::size_t count_headers(const tessaron_testing::RecordedRequest& r, std::string_view name) {
  std::size_t n = 0;
  for (const auto& [k, v] : r.headers) n += tessaron_http::equals_ignore_case(k, name) ? 1 : 0;
  return n;
}

// No answers are scripted here, so the calls get a 404; what counts is the request that the store
// recorded.
TEST_F(StoreCallTest, EachCallSendsItsMethodPathHeadersAndBody) {
  struct Sent {
    std::string call;
    // The store records the query apart from the path, without the "?".
    std::string query;
    bool json;  // carries "Content-Type: application/json", once
    std::string body;
  };
  // File ids are sent as 32 upper-case hexadecimal digits, so 0xABC is padded with 29 zeros,
  // although answers may use short lower-case ones. A file without a hash has no md5_hash key at
  // all, and a build without a source has no source_build_id.
  const Sent sent[] = {
      {"get_latest_build", "", false, ""},
      {"list_builds", "", true, ""},
      {"list_manifest_labels", "", true, ""},
      {"list_branches", "", true, ""},
      {"create_branch", "", true, R"({"name":"main"})"},
      {"delete_build", "", false, ""},
      {"delete_branch", "", false, ""},
      {"promote_branch", "", false, ""},
      {"get_application_icon", "size=64", false, ""},
      {"create_build", "", true,
       R"({"manifests":[{"label":"base","platforms":["linux"],"locales":[],"redistributables":[]}],)"
       R"("built_with":"TESSARON"})"},
      {"publish_build", "", false, ""},
      {"create_files", "", true,
       R"({"files":[{"id":"00000000000000000000000000000001"},)"
       R"({"id":"00000000000000000000000000000ABC","md5_hash":"d41d8cd98f00b204e9800998ecf8427e"}]})"},
  };
  for (const Sent& s : sent) {
    SCOPED_TRACE(s.call);
    // Empties the request log, so that the entry read below belongs to this call and the count of
    // one holds.
    store.reset();
    const StoreCall& call = store_call(s.call);
    // The outcome text is dropped on purpose: the failure that follows from the 404 does not
    // matter here.
    outcome_of(call);
    const auto log = store.requests();
    ASSERT_EQ(log.size(), 1u);
    const auto& r = log[0];
    EXPECT_EQ(r.method, call.method);
    EXPECT_EQ(r.path, call.path);
    EXPECT_EQ(r.query, s.query);
    // The token is sent bare, with no scheme word such as "Bearer" before it.
    EXPECT_EQ(r.header("Authorization"), "tok");
    // Counts first, so that a header set both by the client and by the call would be noticed even
    // if both values were right.
    EXPECT_EQ(count_headers(r, "Content-Type"), s.json ? 1u : 0u);
    if (s.json) {
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    }
    EXPECT_EQ(r.body, s.body);
    if (!s.body.empty()) {
      EXPECT_EQ(jq_compact(r.body), r.body);
    }
    // A PUT or POST without a body still says so.
    if (call.method != "GET" && call.method != "DELETE") {
      // With an empty body the expected value is "0"; for {"name":"main"} it is "15".
      EXPECT_EQ(r.header("Content-Length"), std::to_string(s.body.size()));
    }
  }
}

// Covers what the plain calls above do not: escaping, UTF-8 written as it is, repeated values, an
// optional source build, and the ends of the id range.
TEST_F(StoreCallTest, RequestBodiesAreWrittenExactly) {
  struct Case {
    std::string name;
    std::function<void(ApiClient&)> run;
    std::string body;
  };
  // "win64" stands here twice, and the expected body has it twice in the same places: the list is
  // neither sorted nor freed of duplicates.
  static const std::vector<std::string> platforms = {"win64", "linux", "win64"};
  static const std::vector<std::string> locales = {"en-US"};
  tessaron::config::ManifestConfig manifest;
  manifest.label = "dlc \"one\"";
  manifest.platforms = platforms;
  manifest.locales = locales;
  // Has no counterpart in the expected body: from the configuration, the label, platforms and
  // locales are sent, not the directory.
  manifest.dir = "ignored";
  const Case cases[] = {
      {"branch name with a quote", [](ApiClient& c) { client::create_branch(c, 1, "a\"b"); }, R"({"name":"a\"b"})"},
      {"branch name in UTF-8", [](ApiClient& c) { client::create_branch(c, 1, "\xc3\xa9t\xc3\xa9"); },
       "{\"name\":\"\xc3\xa9t\xc3\xa9\"}"},
      {"build from a source build, manifests from a configuration",
       [&](ApiClient& c) {
         responses::Build source;
         // The id is the one field set, and it goes out as source_build_id, a JSON string and not
         // a number.
         source.id = "99";
         // The same manifest is passed twice and must be written twice, in order; equal entries
         // are not merged.
         client::create_build(c, 1, 2, {ManifestInput(manifest), ManifestInput(manifest)}, source);
       },
       R"({"manifests":[{"label":"dlc \"one\"","platforms":["win64","linux","win64"],"locales":["en-US"],)"
       R"("redistributables":[]},{"label":"dlc \"one\"","platforms":["win64","linux","win64"],)"
       R"("locales":["en-US"],"redistributables":[]}],"source_build_id":"99","built_with":"TESSARON"})"},
      {"build without manifests", [](ApiClient& c) { client::create_build(c, 1, 2, {}, std::nullopt); },
       R"({"manifests":[],"built_with":"TESSARON"})"},
      {"largest file id", [](ApiClient& c) { client::create_files(c, 1, "b", {{~FileId{0}, ""}}); },
       R"({"files":[{"id":"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF","md5_hash":""}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.reset();
    ApiClient api = client();
    // The 404 makes the call fail after its request is recorded, and failure_of takes up that
    // error so the loop can go on.
    failure_of([&] { c.run(api); });  // nothing is scripted: 404
    ASSERT_EQ(store.requests().size(), 1u);
    EXPECT_EQ(store.requests()[0].body, c.body);
    // Checks the expected text itself: a mistake in the table, such as a stray space or a wrong
    // bracket, would show up here.
    EXPECT_EQ(jq_compact(c.body), c.body);
  }
}

// UINT64_MAX has to appear as 18446744073709551615; an id passed through a signed type on its way
// into the path would come out as -1.
TEST_F(StoreCallTest, UrlsAreTheEndpointAndThePathAsTheyStand) {
  store.script("DELETE", "/applications/18446744073709551615/builds/18446744073709551615",
               {FakeAnswer::status(204)});
  ApiClient api = client();
  client::delete_build(api, UINT64_MAX, UINT64_MAX);

  // An endpoint ending in "/" gives a doubled slash; nothing is normalised.
  store.script("GET", "//applications/12/assets/a.b.png", {FakeAnswer::status(200, "x")});
  ApiClient slashed = client_for(store.url() + "/");
  // The ".png" is added after "a.b" although the name already has a dot, and a size of 0 is sent
  // as "size=0", not left out.
  EXPECT_EQ(client::get_application_icon(slashed, "12", "a.b", 0), "x");
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/applications/18446744073709551615/builds/18446744073709551615");
  EXPECT_EQ(log[1].line(), "GET //applications/12/assets/a.b.png?size=0");
}

TEST_F(StoreCallTest, NothingIsSentForAUrlThatCannotBeParsed) {
  for (const StoreCall& call : store_calls()) {
    // The bracket of the IPv6 address is not closed, so parsing the URL fails before a connection
    // is tried.
    ApiClient api = client_for("http://[::1");
    const Error e = failure_of([&] { call.run(api); });
    ASSERT_NE(e.as<tessaron_http::HttpError>(), nullptr) << call.name;
    // The URL error comes out as it is, even from the calls that retry: it is not wrapped as
    // exhausted retries, and no sleep is taken, since another attempt could not end differently.
    EXPECT_EQ(e.as<tessaron_http::HttpError>()->kind(), tessaron_http::HttpError::Kind::Url) << call.name;
  }
  EXPECT_TRUE(store.requests().empty());
  EXPECT_TRUE(timing->sleeps().empty());
}

TEST_F(StoreCallTest, CreateFilesWithoutFilesSendsNothing) {
  ApiClient api = client();
  // The store has no script for this path, so a request would be answered with a 404 and the call
  // would fail instead of returning an empty map.
  EXPECT_TRUE(client::create_files(api, 1, "b", {}).empty());
  EXPECT_TRUE(store.requests().empty());
}

// Each sleep within half its nominal value either side.
void expect_sleeps_near(const std::vector<nanoseconds>& sleeps, const std::vector<nanoseconds>& nominal) {
  // Guards the indexing of nominal below. In a helper, ASSERT leaves just the helper, so the
  // calling test goes on after a mismatch.
  ASSERT_EQ(sleeps.size(), nominal.size());
  for (std::size_t i = 0; i < sleeps.size(); ++i) {
    // A range is needed because the real sleeps vary around the nominal value: for 500ms anything
    // from 250ms to 750ms is accepted.
    EXPECT_GE(sleeps[i], nominal[i] / 2) << "sleep " << i;
    EXPECT_LE(sleeps[i], nominal[i] * 3 / 2) << "sleep " << i;
  }
}

// The waits double from 500ms. The lists are as long as the number of attempts the 401 test
// expects, 4 for "retried" and 6 for "create_files". Other calls get an empty list, so
// expect_sleeps_near then demands that there was no sleep.
std::vector<nanoseconds> nominal_sleeps(const StoreCall& call) {
  if (call.attempts == "retried") return {500ms, 1s, 2s, 4s};
  if (call.attempts == "create_files") return {500ms, 1s, 2s, 4s, 8s, 16s};
  return {};
}

TEST_F(StoreCallTest, AClosedPortIsRetriedByTheRetriedCallsOnly) {
  // Nothing listens on this port, so the attempts fail while connecting and no answer with a
  // status comes into play.
  const std::string refused = "http://127.0.0.1:" + std::to_string(tessaron_testing::refused_port());
  for (const StoreCall& call : store_calls()) {
    SCOPED_TRACE(call.name);
    // The clock keeps the sleeps of all calls in this loop; remembering the count lets the check
    // below look at those of the current call.
    const auto before = timing->sleeps().size();
    // A new client for each call starts with a fresh backoff; sharing one would let the waits of
    // one call lengthen those of the next.
    ApiClient api = client_for(refused);
    const Error e = failure_of([&] { call.run(api); });
    const auto all = timing->sleeps();
    expect_sleeps_near({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, nominal_sleeps(call));
    const tessaron_http::HttpError* transport = e.as<tessaron_http::HttpError>();
    // Calls with a single attempt hand over the transport error itself. The others report that the
    // retries are used up and carry the error of the last attempt inside, so it has to be unpacked
    // before its kind can be checked.
    if (call.attempts == "single") {
      ASSERT_NE(transport, nullptr);
      EXPECT_TRUE(transport->is_connect());
    } else {
      ASSERT_EQ(kind_of(e), Kind::MaxRequestRetriesExceeded);
      const auto* last = e.as<tessaron_error::TessaronError>()->field<std::optional<Error>>("last_error");
      // Two things are tested in order: that the field was found, and that the optional it points
      // to holds an error.
      ASSERT_TRUE(last && *last);
      ASSERT_NE((*last)->as<tessaron_http::HttpError>(), nullptr);
      EXPECT_TRUE((*last)->as<tessaron_http::HttpError>()->is_connect());
    }
  }
}

TEST_F(StoreCallTest, A401OnEveryAttemptIsAuthenticationFailed) {
  for (const StoreCall& call : store_calls()) {
    SCOPED_TRACE(call.name);
    store.reset();
    // One scripted answer serves up to six attempts, so the store goes on repeating the last one
    // it was given.
    store.script(call.method, call.path, {FakeAnswer::status(401)});
    ApiClient api = client();
    // Keeps the HTTP client from before the call, to show afterwards that the API client has moved
    // to another one.
    const tessaron_http::Client first = api.inner();
    // The kind is the same for all calls: when the attempts run out on a 401, the result is this
    // and not MaxRequestRetriesExceeded, which a closed port gives.
    EXPECT_EQ(kind_of(failure_of([&] { call.run(api); })), Kind::AuthenticationFailed);
    const std::size_t attempts = call.attempts == "single" ? 1 : call.attempts == "retried" ? 4 : 6;
    EXPECT_EQ(store.requests().size(), attempts);
    // Each 401 renewed the credentials (plain ones: the same) and rebuilt the client.
    EXPECT_FALSE(api.inner().shares_connections_with(first));
  }
}

TEST_F(StoreCallTest, CreateFilesRetriesUntilAnAnswerAndThenResetsTheBackoff) {
  const StoreCall& call = store_call("create_files");
  // Two different failures in a row, a refused login and a dropped connection, before the answer:
  // both must lead to another attempt within the same call.
  store.script(call.method, call.path,
               {FakeAnswer::status(401), FakeAnswer::drop(), FakeAnswer::json(200, R"([{"id":"1","url":"u"}])")});
  ApiClient api = client();
  EXPECT_EQ(outcome(call, api, store.url()), "ok files 1=u");
  EXPECT_EQ(store.requests().size(), 3u);
  // The waits continue from one kind of failure to the other, 500ms after the 401 and 1s after the
  // drop, so both draw on one backoff.
  expect_sleeps_near(timing->sleeps(), {500ms, 1s});
  EXPECT_EQ(api.backoff().current_interval(), 2s);
}

TEST_F(StoreCallTest, CreateFilesStopsWhenTheBackoffBudgetIsSpent) {
  const StoreCall& call = store_call("create_files");
  store.script(call.method, call.path, {FakeAnswer::drop()});
  ApiClient api = client();
  // The clock moves after the client is made, so the time counts against that client's budget. The
  // first dropped connection then ends the call at once, where it would otherwise have further
  // attempts.
  timing->advance(901s);
  EXPECT_EQ(kind_of(failure_of([&] { call.run(api); })), Kind::MaxRequestRetriesExceeded);
  EXPECT_EQ(store.requests().size(), 1u);
  EXPECT_TRUE(timing->sleeps().empty());
}

TEST_F(StoreCallTest, SingleAttemptsLeaveTheBackoffAlone) {
  for (const char* name : {"create_branch", "promote_branch", "delete_build", "create_build", "publish_build"}) {
    // Some of these calls reject a 204, create_branch and create_build among them, so both
    // successes and failures are covered.
    store.script(store_call(name).method, store_call(name).path, {FakeAnswer::status(204)});
  }
  // One client serves all five calls, so a change to the backoff by any of them would still show
  // at the end.
  ApiClient api = client();
  const auto before = api.backoff().current_interval();
  for (const char* name : {"create_branch", "promote_branch", "delete_build", "create_build", "publish_build"}) {
    // outcome turns success and failure alike into text, which is ignored, so a rejected 204 does
    // not end the loop.
    outcome(store_call(name), api, store.url());
  }
  EXPECT_EQ(api.backoff().current_interval(), before);
  // Comparing before and after is not enough by itself: this shows that the interval was at its
  // starting value and not already raised.
  EXPECT_EQ(before, 500ms);
}

}  // namespace
}  // namespace tessaron::api_client::test_support
