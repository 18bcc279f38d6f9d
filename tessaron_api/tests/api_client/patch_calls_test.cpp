// The patch-side store calls against the scripted fake store: the URLs and
// bodies they send, how they read each status, and the signature batches.
#include "tessaron/api_client/patch_calls.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_client/patch_calls_support.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/json_error.hpp"
#include "tessaron_testing/held_http_server.hpp"

namespace tessaron::api_client::patch_calls {
namespace {

using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_testing::FakeAnswer;
using test_support::kind_of;
using test_support::kToken;
using test_support::kUserId;
using ::testing::ElementsAre;

// Build, manifest and label have different ids (30, 40, 50), so reading one in place of another
// shows up in the assertions.
constexpr const char* kBuildJson =
    R"({"id":"30","application_id":"10","status":"READY","manifests":[)"
    R"({"id":"40","label":{"id":"50","application_id":"10"},"platforms":["win64"]}]})";

// The 10 and 20 here must match the application and branch ids the tests pass, or the scripted
// answer is never met.
std::string build_path(const std::string& build) { return "/applications/10/branches/20/builds/" + build; }

// Gives null when the error holds something other than an HttpError, so the tests assert on the
// pointer before they read through it.
const tessaron_http::HttpError* http_error(const Error& e) { return e.as<tessaron_http::HttpError>(); }

class PatchCallsTest : public test_support::StoreClientTest {};

TEST_F(PatchCallsTest, GetBuildReadsTheBuildAndNamesAMissingOne) {
  store.script("GET", build_path("30"), {FakeAnswer::json(200, kBuildJson)});
  ApiClient c = client();
  const Build build = get_build(c, "10", "20", "30");
  EXPECT_EQ(build.id, "30");
  ASSERT_EQ(build.manifests.size(), 1u);
  EXPECT_EQ(build.manifests[0].label.id, "50");
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].line(), "GET /applications/10/branches/20/builds/30");
  EXPECT_EQ(log[0].header("Authorization"), std::string(kToken));

  // For these two statuses the status decides alone. The body's code 10032 would otherwise mean a
  // missing branch, as the 400 in the next test shows, yet the result is BuildNotFound with the
  // requested id.
  for (const int status : {404, 204}) {
    store.script("GET", build_path("31"), {FakeAnswer::json(status, R"({"code":10032,"message":"m"})")});
    const Error e = failure_of([&] { get_build(c, "10", "20", "31"); });
    EXPECT_EQ(kind_of(e), Kind::BuildNotFound) << status;
    EXPECT_EQ(e.display(), "Build not found. build_id=31") << status;
  }
}

TEST_F(PatchCallsTest, GetBuildClassifiesOtherStatusesAndRefusesAnUnreadableBody) {
  // Here the code in the body picks the kind, whatever the status: 10032 gives BranchNotFound and
  // 10036 RedistributableNotFound. An unlisted code such as 7 is reported with its message, and a
  // body that is not JSON becomes a bad response with its text.
  store.script("GET", build_path("1"), {FakeAnswer::json(400, R"({"code":10032,"message":"no branch"})")});
  store.script("GET", build_path("2"), {FakeAnswer::json(500, R"({"code":10036,"message":"no redist"})")});
  store.script("GET", build_path("3"), {FakeAnswer::json(403, R"({"code":7,"message":"nope"})")});
  store.script("GET", build_path("4"), {FakeAnswer::text(502, "bad gateway")});
  // The id is a number where the build holds a string, so the 200 is accepted as a status but
  // fails in decoding.
  store.script("GET", build_path("5"), {FakeAnswer::json(200, R"({"id":30})")});
  ApiClient c = client();
  EXPECT_EQ(kind_of(failure_of([&] { get_build(c, "10", "20", "1"); })), Kind::BranchNotFound);
  EXPECT_EQ(kind_of(failure_of([&] { get_build(c, "10", "20", "2"); })), Kind::RedistributableNotFound);
  EXPECT_EQ(failure_of([&] { get_build(c, "10", "20", "3"); }).display(),
            "API Error. code=7 message=nope url=" + store.url() + build_path("3"));
  EXPECT_EQ(failure_of([&] { get_build(c, "10", "20", "4"); }).display(),
            "Bad Response. status_code=502 text=bad gateway url=" + store.url() + build_path("4"));
  const Error decode = failure_of([&] { get_build(c, "10", "20", "5"); });
  ASSERT_NE(http_error(decode), nullptr);
  // This call decodes through the HTTP layer, so the failure is an HttpError. The live build call
  // below reports an unreadable body as a JsonError instead.
  EXPECT_EQ(http_error(decode)->kind(), tessaron_http::HttpError::Kind::Decode);
}

// A store answer whose body never ends is cut at the client's limit and
// reported as the bad answer it is, naming its URL (the HTTP layer's own
// failure reaches the host as "Unknown error"), after one request: asking
// again would only stream the same endless body. (Error answers and other
// limits: client_test.cpp.)
TEST_F(PatchCallsTest, AnEndlessAnswerIsABadResponseNamingItsUrlAfterOneRequest) {
  // Each piece is 1 MiB (1 << 20 bytes), so 64 of them reach the limit of 67108864 bytes and the
  // next one passes it. Spaces are legal before a JSON value, so the content itself gives no
  // earlier reason to fail.
  store.script("GET", build_path("30"), {FakeAnswer::endless(200, std::string(1 << 20, ' '))});
  ApiClient c = client();
  const Error e = failure_of([&] { get_build(c, "10", "20", "30"); });
  EXPECT_EQ(kind_of(e), Kind::BadResponse) << e.debug();
  EXPECT_EQ(tessaron_error::code(e), 2070);
  EXPECT_EQ(e.display(), "Bad Response. status_code=200 text=the body is larger than the limit of 67108864 bytes url=" +
                             store.url() + build_path("30"));
  EXPECT_EQ(store.count("GET", build_path("30")), 1u);
  // A retry would have paused on the fake clock first, so an empty list confirms that none was
  // planned.
  EXPECT_TRUE(timing->sleeps().empty());
}

TEST_F(PatchCallsTest, LiveBuildIsAbsentForNoContentAndAFailureForErrorStatuses) {
  struct Case {
    FakeAnswer answer;
    const char* expected;  // "build", "none", or the failure's text
  };
  // A 404 and statuses outside the error range, such as 202 and 301, all mean that there is no
  // live build. The other 4xx and 5xx answers are failures, so "none" must not be read as "the
  // store could not say".
  const std::vector<Case> cases = {
      {FakeAnswer::json(200, kBuildJson), "build"},
      {FakeAnswer::json(404, R"({"code":1,"message":"m"})"), "none"},
      {FakeAnswer::status(204), "none"},
      {FakeAnswer::status(202), "none"},
      {FakeAnswer::status(301), "none"},
      {FakeAnswer::text(503, "busy"), "HTTP status server error (503) for url (URL)"},
      {FakeAnswer::text(400, "bad"), "HTTP status client error (400) for url (URL)"},
  };
  const std::string path = build_path("live");
  // The space in "win 64" is sent as "+", while the hyphen in the locale stays as it is.
  const std::string url = store.url() + path + "?platform=win+64&locale=en-US";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Clears the log of the previous case, so that the count of one request below belongs to this
    // case alone.
    store.reset();
    store.script("GET", path, {c.answer});
    ApiClient api = client();
    const std::string expected = c.expected;
    if (expected == "build") {
      const std::optional<Build> build = get_live_build_with_environment(api, "10", "20", "win 64", "en-US");
      ASSERT_TRUE(build.has_value());
      EXPECT_EQ(build->id, "30");
    } else if (expected == "none") {
      EXPECT_FALSE(get_live_build_with_environment(api, "10", "20", "win 64", "en-US").has_value());
    } else {
      const Error e = failure_of([&] { get_live_build_with_environment(api, "10", "20", "win 64", "en-US"); });
      ASSERT_NE(http_error(e), nullptr);
      // The store's address is known only at run time, so the table holds "URL" as a marker. The
      // search is case-sensitive and passes over the lower-case "url" before it.
      EXPECT_EQ(e.display(), std::string(expected).replace(expected.find("URL"), 3, url));
    }
    const auto log = store.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].line(), "GET " + path + "?platform=win+64&locale=en-US");
  }
  // A 200 that is no build is the JSON layer's failure, not the HTTP layer's.
  store.script("GET", path, {FakeAnswer::json(200, "{\"id\":\"1\"}")});
  ApiClient api = client();
  const Error e = failure_of([&] { get_live_build_with_environment(api, "10", "20", "p", "l"); });
  EXPECT_NE(e.as<tessaron_json::JsonError>(), nullptr) << e.debug();
  // Column 10 is the closing brace of {"id":"1"}: a missing field can only be noticed once the
  // object ends.
  EXPECT_EQ(e.display(), "missing field `manifests` at line 1 column 10");
}

// The tag ends up in each signature, as in "41-first", which lets a test tell which answer an
// entry came from.
FakeAnswer batch_answer(const std::vector<std::string>& manifest_ids, const std::string& tag) {
  return test_support::signature_answer(manifest_ids, tag, "http://cdn");
}

// Builds the expected body for the half-open range from..to. With ids "51000" and "51001", from 0
// and to 2, it gives {"manifest_label_ids":["51000","51001"]}. Ids are inserted without escaping,
// so they must be plain text.
std::string batch_body(const std::vector<std::string>& ids, std::size_t from, std::size_t to) {
  std::string body = "{\"manifest_label_ids\":[";
  for (std::size_t i = from; i < to; ++i) body += (i > from ? ",\"" : "\"") + ids[i] + "\"";
  return body + "]}";
}

TEST_F(PatchCallsTest, SignaturesGoInBatchesOfAHundredAndALaterAnswerWins) {
  std::vector<std::string> labels;
  // The labels run from "51000" to "51249", all different, so a lost, repeated or reordered one
  // changes a batch body.
  for (int i = 0; i < 250; ++i) labels.push_back("5" + std::to_string(1000 + i));
  const std::string path = "/applications/10/download-signatures";
  // Manifest 42 is in the first and the second answer with different tags, which makes the
  // overwriting visible.
  store.script("POST", path,
               {batch_answer({"41", "42"}, "first"), batch_answer({"42", "43"}, "second"),
                batch_answer({"44"}, "third")});
  ApiClient c = client();
  const DownloadSignatures signatures = get_signatures(c, "10", "20", "30", labels);

  const auto log = store.requests();
  ASSERT_EQ(log.size(), 3u);
  // 250 labels make two full batches and a last one of 50. The bounds touch without overlapping,
  // so together the three bodies cover each label once and in order.
  const std::size_t bounds[][2] = {{0, 100}, {100, 200}, {200, 250}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log[i].line(), "POST " + path + "?branch_id=20&build_id=30");
    EXPECT_EQ(log[i].header("Content-Type"), "application/json");
    EXPECT_EQ(log[i].header("Authorization"), std::string(kToken));
    EXPECT_EQ(log[i].body, batch_body(labels, bounds[i][0], bounds[i][1])) << "batch " << i;
  }
  // Five ids arrive, but 42 arrives twice, which leaves 41, 42, 43 and 44.
  ASSERT_EQ(signatures.size(), 4u);
  EXPECT_EQ(signatures.at("41").signature, "41-first");
  EXPECT_EQ(signatures.at("42").signature, "42-second");
  EXPECT_EQ(signatures.at("44").signature, "44-third");
  for (const auto& [id, s] : signatures) {
    // Passing s.signature back in takes that field out of the comparison. The rest must match,
    // with the map key equal to the manifest id inside the entry.
    EXPECT_EQ(s, (DownloadSignature{std::string(kUserId), "10", id, "20", 1900000000, s.signature, "http://cdn"}));
  }
}

TEST_F(PatchCallsTest, AFailedBatchEndsTheCallAndEmptyListsSendNothing) {
  // The labels are all the same on purpose: a second request is still sent, so duplicates are not
  // merged before the list is split.
  std::vector<std::string> labels(250, "5");
  const std::string path = "/applications/10/download-signatures";
  // The third answer is scripted but must stay unused. The count of 2 below shows that the call
  // stopped at the 404 instead of going on with the last 50 labels.
  store.script("POST", path,
               {batch_answer({"41"}, "first"), FakeAnswer::json(404, R"({"code":10036,"message":"gone"})"),
                batch_answer({"44"}, "third")});
  ApiClient c = client();
  EXPECT_EQ(kind_of(failure_of([&] { get_signatures(c, "10", "20", "30", labels); })),
            Kind::RedistributableNotFound);
  EXPECT_EQ(store.count("POST", path), 2u);

  // The log still holds the two requests from above, and the check that nothing was sent needs it
  // empty.
  store.reset();
  EXPECT_TRUE(get_signatures(c, "10", "20", "30", {}).empty());
  EXPECT_TRUE(get_manifests(c, "30", {}).empty());
  EXPECT_TRUE(store.requests().empty());

  // A 200 that is not a signature answer.
  store.script("POST", path, {FakeAnswer::json(200, R"({"41":{"expires":"soon"}})")});
  const Error e = failure_of([&] { get_signatures(c, "10", "20", "30", {"5"}); });
  ASSERT_NE(http_error(e), nullptr);
  EXPECT_EQ(http_error(e)->kind(), tessaron_http::HttpError::Kind::Decode);
}

// A manifest whose file paths are written with "\".
std::string manifest_json(const std::string& id) {
  manifest::Manifest m;
  m.ids = {id};
  // The one chunk's hash, 0xABCD, is looked up again under the rewritten path, to show that a file
  // keeps its chunks when its name changes.
  manifest::File f;
  f.size = 3;
  f.chunks = {manifest::Chunk{0xABCD, 3, 0}};
  m.files.emplace("bin\\game.exe", f);
  m.files.emplace("data\\levels\\one.lvl", manifest::File{});
  return tessaron_json::to_string(m);
}

// The user id differs from the client's, so a URL shows which of the two was used. The negative
// expiry and the "+", "/" and "=" in the signature exercise the query's escaping.
DownloadSignature content_signature(const std::string& endpoint, const std::string& manifest_id) {
  return DownloadSignature{"signature-user", "10", manifest_id, "20", -7, "a+b/c=", endpoint};
}

// A content endpoint of another scheme than http or https is refused before
// anything is sent (gopher would carry bytes to any port, file read local
// files): the failure names the endpoint, and asking again would not help.
TEST_F(PatchCallsTest, AManifestFromAnEndpointOfAnotherSchemeIsRefusedWithItsUrl) {
  // A real listening port, so that a connection attempt to one of the endpoints using it would be
  // seen and not just fail unnoticed.
  tessaron_testing::HeldHttpServer listener;
  const std::string port = std::to_string(listener.port());
  // The upper-case "FTP" checks that the refusal does not depend on the case of the scheme, and
  // that the failure repeats the endpoint as it was written.
  const std::string endpoints[] = {"gopher://127.0.0.1:" + port, "file:///etc", "FTP://127.0.0.1:" + port,
                                   "dict://127.0.0.1:" + port};
  ApiClient c = client();
  for (const std::string& endpoint : endpoints) {
    const Error e = failure_of([&] { get_manifest(c, "30", "41", content_signature(endpoint, "41")); });
    // The refusal comes out as InvalidUrl itself, not wrapped as a failure to get the manifest the
    // way a refused download is.
    EXPECT_EQ(kind_of(e), Kind::InvalidUrl) << endpoint;
    EXPECT_EQ(e.display(), "Invalid url. url=" + endpoint);
  }
  EXPECT_FALSE(listener.has_waiting_connection());
  EXPECT_TRUE(store.requests().empty());
}

TEST_F(PatchCallsTest, ManifestUrlIsExactAndPathsComeBackWithSlashes) {
  const std::string path = "/apps/10/builds/30/manifests/41/metadata/MANIFEST";
  // The answers are used in order: the first request meets the 401 and the second gets the
  // manifest.
  store.script("GET", path, {FakeAnswer::status(401), FakeAnswer::json(200, manifest_json("41"))});
  ApiClient c = client();
  const manifest::Manifest m = get_manifest(c, "30", "41", content_signature(store.url(), "41"));
  std::vector<std::string> paths;
  for (const auto& [p, f] : m.files) paths.push_back(p);
  EXPECT_THAT(paths, ElementsAre("bin/game.exe", "data/levels/one.lvl"));
  EXPECT_EQ(m.files.at("bin/game.exe").chunks[0].hash, 0xABCDu);

  // The 401 was retried with the same URL: the client's user id, not the
  // signature's, and "+", "/" and "=" escaped.
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.line(), "GET " + path + "?user_id=user-7&expires=-7&signature=a%2Bb%2Fc%3D&manifest_id=41&branch_id=20");
    EXPECT_EQ(r.header("Authorization"), std::string(kToken));
  }
  // One pause lies between the two attempts. It is recorded by the fake timing, so the test does
  // not depend on real waiting.
  EXPECT_EQ(timing->sleeps().size(), 1u);
}

TEST_F(PatchCallsTest, AManifestRefusedIsABadResponseWrappedOnceByTheSingleCallAndTwiceByTheList) {
  const std::string path = "/apps/10/builds/30/manifests/41/metadata/MANIFEST";
  store.script("GET", path, {FakeAnswer::text(403, "expired")});
  store.script("GET", "/apps/10/builds/30/manifests/42/metadata/MANIFEST", {FakeAnswer::json(200, manifest_json("42"))});
  ApiClient c = client();
  // The error carries the complete URL with its query, so the expected text needs the escaped form
  // too.
  const std::string url = store.url() + path + "?user_id=user-7&expires=-7&signature=a%2Bb%2Fc%3D&manifest_id=41&branch_id=20";
  const Error single = failure_of([&] { get_manifest(c, "30", "41", content_signature(store.url(), "41")); });
  EXPECT_EQ(kind_of(single), Kind::ManifestGetFailed);
  // The reason sits one level down, as an Error in the "cause" field. Each pointer is checked
  // before the next step because the wrong type or a missing field gives null.
  const auto* cause = single.as<TessaronError>()->field<Error>("cause");
  ASSERT_NE(cause, nullptr);
  const auto* bad = cause->as<TessaronError>();
  ASSERT_NE(bad, nullptr);
  EXPECT_EQ(bad->kind(), Kind::BadResponse);
  EXPECT_EQ(*bad->field<std::uint16_t>("status_code"), 403);
  // The server sent "expired", but the body of a refused download is not carried into the error,
  // so the text is empty.
  EXPECT_EQ(*bad->field<std::string>("text"), "");
  EXPECT_EQ(*bad->field<std::string>("url"), url);

  // The list stops at its first failure ("41" comes before "42").
  store.reset();
  // Only "41" is scripted after the reset. The list call must never get as far as "42", which the
  // single request below confirms.
  store.script("GET", path, {FakeAnswer::text(403, "expired")});
  const DownloadSignatures both = {{"41", content_signature(store.url(), "41")},
                                   {"42", content_signature(store.url(), "42")}};
  const Error listed = failure_of([&] { get_manifests(c, "30", both); });
  // The same sentence appears twice because the list call wraps the error of the single call,
  // which has already wrapped the bad response.
  EXPECT_EQ(listed.display(),
            "Failed to get manifests. cause=Failed to get manifests. cause=Bad Response. status_code=403 text= url=" + url);
  EXPECT_EQ(store.requests().size(), 1u);
}

TEST_F(PatchCallsTest, AManifestInterruptedWhileTheServerHoldsItIsInterruptedNotAFailureToGetIt) {
  const std::string path = "/apps/10/builds/30/manifests/41/metadata/MANIFEST";
  store.script("GET", path, {FakeAnswer::hang()});
  ApiClient c = client();
  // The condition turns true only after the request has reached the store, so the interrupt hits a
  // download in flight and not one that has yet to start.
  c.interrupt_when([&] { return store.count("GET", path) > 0; });
  const DownloadSignatures both = {{"41", content_signature(store.url(), "41")},
                                   {"42", content_signature(store.url(), "42")}};
  const Error e = failure_of([&] { get_manifests(c, "30", both); });
  // Interruption passes through both layers unwrapped, so a caller can recognise it by its kind
  // without looking into causes.
  EXPECT_EQ(kind_of(e), Kind::Interrupted) << e.debug();
  EXPECT_EQ(tessaron_error::code(e), 2055);
  // One request and no pause: the interrupted download is not retried, and "42" is not begun.
  EXPECT_EQ(store.requests().size(), 1u);
  EXPECT_TRUE(timing->sleeps().empty());
}

TEST_F(PatchCallsTest, ManifestsComeInMapOrderAndABodyThatIsNoManifestIsTheJsonLayersFailure) {
  // Each manifest lists its own id, which is how the order of the results can be read below.
  for (const char* id : {"41", "42"}) {
    store.script("GET", std::string("/apps/10/builds/30/manifests/") + id + "/metadata/MANIFEST",
                 {FakeAnswer::json(200, manifest_json(id))});
  }
  ApiClient c = client();
  // "42" is written first on purpose. The map orders its keys, so "41" is still downloaded and
  // returned first.
  const DownloadSignatures both = {{"42", content_signature(store.url(), "42")},
                                   {"41", content_signature(store.url(), "41")}};
  const std::vector<manifest::Manifest> manifests = get_manifests(c, "30", both);
  ASSERT_EQ(manifests.size(), 2u);
  EXPECT_THAT(manifests[0].ids, ElementsAre("41"));
  EXPECT_THAT(manifests[1].ids, ElementsAre("42"));

  // In this raw string "..\\x" is JSON for ..\x, which becomes ../x once its separator is turned
  // into a slash and would lead out of the folder. The manifest is refused while it is being read,
  // so the failure is a JsonError and not a failed download.
  store.script("GET", "/apps/10/builds/30/manifests/43/metadata/MANIFEST",
               {FakeAnswer::json(200, R"({"version":1,"size":0,"ids":["43"],"files":{"..\\x":)"
                                      R"({"mtime":1,"size":0,"read_only":false,"chunks":[]}},)"
                                      R"("registry_keys":[],"redistributable_label_ids":[],"post_install_scripts":{}})")});
  const Error e = failure_of([&] { get_manifest(c, "30", "43", content_signature(store.url(), "43")); });
  EXPECT_NE(e.as<tessaron_json::JsonError>(), nullptr) << e.debug();
  EXPECT_THAT(e.display(), ::testing::HasSubstr("unsafe file path"));
}

}  // namespace
}  // namespace tessaron::api_client::patch_calls
