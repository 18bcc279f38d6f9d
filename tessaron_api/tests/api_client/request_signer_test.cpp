// The request signer against the scripted fake store, on a fake clock: the
// URL of a chunk, the failures of `sign`, the refresh rule, the
// redistributables and what a failed refresh leaves behind.
#include "tessaron/api_client/request_signer.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_client/patch_calls_support.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "tessaron_testing/tools.hpp"
#include "thread_utils/channel.hpp"

namespace tessaron::request_signer {
namespace {

using namespace std::chrono_literals;
using api_client::ApiClient;
using api_client::test_support::kind_of;
using api_client::test_support::kToken;
using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using tessaron_parcel::types::ChunkInfo;
using tessaron_parcel::types::ChunkInfoWithParcelIdentifier;
using tessaron_testing::FakeAnswer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The 10 is the application id of the target build that the fixture's signer uses.
constexpr const char* kSignaturesPath = "/applications/10/download-signatures";
constexpr const char* kTarget = "target";

std::string redistributables() { return std::to_string(redistributables_application_id()); }
// The redistributables' application id serves as their branch id as well, so one number fills both
// places in the path.
std::string redistributables_live_path() {
  return "/applications/" + redistributables() + "/branches/" + redistributables() + "/builds/live";
}
std::string redistributables_signatures_path() {
  return "/applications/" + redistributables() + "/download-signatures";
}

// Manifest id and tag make up the signature text: "41" with "v1" gives "41-v1", which the tests
// use to tell the answers apart.
FakeAnswer signatures(const std::vector<std::string>& manifest_ids, const std::string& tag) {
  return api_client::test_support::signature_answer(manifest_ids, tag, "http://cdn.test");
}

// Only the hash matters to these tests. The other numbers do not appear in an expected URL.
ChunkInfoWithParcelIdentifier chunk(manifest::ChunkHash hash) { return ChunkInfo{hash, 0, 1, 1, 0}.with_identifier(1); }

class RequestSignerTest : public api_client::test_support::StoreClientTest {
 protected:
  // Chunks 1-3 in manifest 41, 4-5 in 42, 6 in 43.
  SharedManifestsIndex index = std::make_shared<const ManifestsIndex>(
      ManifestsIndex{{1, 41}, {2, 41}, {3, 41}, {4, 42}, {5, 42}, {6, 43}});

  // Making a signer already asks the store for signatures, so the answers have to be scripted
  // first. With the default empty list the redistributables are left out.
  RequestSigner signer(std::vector<std::string> redistributable_label_ids = {}) {
    return RequestSigner(index, TargetBuild{"10", "20", "30"}, {"51", "52"}, std::move(redistributable_label_ids),
                         "win64", client());
  }
  std::string signature_of(const RequestSigner& s, std::uint64_t manifest_id) {
    // The map is kept in a local so that the iterator found in it stays valid until the text is
    // copied out.
    const Signatures current = s.signatures();
    const auto found = current.find(manifest_id);
    return found == current.end() ? std::string("none") : found->second.signature;
  }
};

TEST_F(RequestSignerTest, AChunkHashedByB2sumSignsToTheUrlOfItsDigitsInUpperCase) {
  const tessaron_testing::TempDir dir;
  tessaron_testing::write_file(dir / "chunk", "the bytes of one chunk, hashed by an independent tool");
  // The expected digits come from a separate program, so a mistake in the project's own reading or
  // writing of hashes cannot cancel itself out. 128 bits give 32 hex digits.
  std::string digits = tessaron_testing::b2sum_128(dir / "chunk");
  const std::optional<manifest::ChunkHash> hash = manifest::chunk_hash::parse(digits);
  ASSERT_TRUE(hash.has_value()) << digits;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  index = std::make_shared<const ManifestsIndex>(ManifestsIndex{{*hash, 41}});
  store.script("POST", kSignaturesPath, {signatures({"41"}, "s")});
  const RequestSigner s = signer();
  EXPECT_EQ(s.sign(chunk(*hash)), "http://cdn.test/apps/10/blocks/" + digits +
                                      "?user_id=user-7&expires=1900000000&signature=41-s&manifest_id=41&branch_id=20");
  // The label ids of the target build, for its branch and build.
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].line(), std::string("POST ") + kSignaturesPath + "?branch_id=20&build_id=30");
  EXPECT_EQ(log[0].body, R"({"manifest_label_ids":["51","52"]})");
}

TEST_F(RequestSignerTest, SigningFailuresNameTheHashTheManifestAndEveryManifestOfTheIndex) {
  // Manifest 43 gets no signature although the index knows it, which sets up the second of the two
  // failures below.
  store.script("POST", kSignaturesPath, {signatures({"41", "42"}, "s")});
  const RequestSigner s = signer();
  struct Case {
    manifest::ChunkHash hash;
    std::optional<std::string> manifest_id;
  };
  // Hash 0xFEED is not in the index, so no manifest can be named. Hash 6 leads to manifest 43,
  // which has no signature, so the failure names "43".
  for (const Case& c : {Case{0xFEED, std::nullopt}, Case{6, "43"}}) {
    const Error e = failure_of([&] { s.sign(chunk(c.hash)); });
    ASSERT_EQ(kind_of(e), Kind::RequestSigningFailed);
    const auto* failure = e.as<TessaronError>();
    EXPECT_EQ(*failure->field<std::string>("hash"), manifest::chunk_hash::to_text(c.hash));
    EXPECT_EQ(*failure->field<std::optional<std::string>>("manifest_id"), c.manifest_id);
    // The set is taken from the index and not from the signatures: 43 is listed although the store
    // never signed it.
    EXPECT_THAT(*failure->field<std::set<std::string>>("manifest_ids"), ElementsAre("41", "42", "43"));
    // The display text leaves the details out. Whoever needs the hash or the manifest must read
    // the fields.
    EXPECT_EQ(e.display(), "Failed to sign request");
  }
  // Chunks of signed manifests are unaffected by the failures: hash 5 is in manifest 42, whose
  // signature goes into the URL.
  EXPECT_THAT(s.sign(chunk(5)), HasSubstr("&signature=42-s&manifest_id=42&"));
}

TEST_F(RequestSignerTest, RefreshFetchesOnlyWhenMoreThanAMinuteHasPassed) {
  // Making the signer uses up "v1", so "v2" can only come from a later refresh.
  store.script("POST", kSignaturesPath, {signatures({"41"}, "v1"), signatures({"41"}, "v2")});
  RequestSigner s = signer();
  const auto first = s.last_refresh_attempt();
  ASSERT_TRUE(first.has_value());
  const auto refresh_after = [&](std::chrono::nanoseconds since_first) {
    // Moves the clock to a fixed distance from the first attempt, whatever the time is now, so the
    // steps do not add up. The last call goes from 60s + 1ns back to -1s, a move of -61s - 1ns.
    timing->advance(*first + since_first - timing->now());
    s.refresh();
    return store.count("POST", kSignaturesPath);
  };
  EXPECT_EQ(refresh_after(0s), 1u);
  EXPECT_EQ(refresh_after(59s), 1u);
  // Exactly 60 seconds is not enough; one nanosecond more is. The comparison is strict.
  EXPECT_EQ(refresh_after(60s), 1u);
  EXPECT_EQ(signature_of(s, 41), "41-v1");
  EXPECT_EQ(refresh_after(60s + 1ns), 2u);
  EXPECT_EQ(signature_of(s, 41), "41-v2");
  // A clock that reads earlier than the last attempt does not fetch.
  EXPECT_EQ(refresh_after(-1s), 2u);
}

TEST_F(RequestSignerTest, RedistributablesAreAskedForOnlyWhenThePatchNeedsThem) {
  store.script("POST", kSignaturesPath, {signatures({"41", "42"}, kTarget)});
  store.script("GET", redistributables_live_path(), {FakeAnswer::status(404)});
  // Without redistributable labels there is no lookup of their live build, not even one whose
  // answer is ignored.
  const RequestSigner without = signer();
  EXPECT_EQ(store.count("GET", redistributables_live_path()), 0u);

  // No live build of the redistributables for the platform: the target's only.
  const RequestSigner no_live = signer({"60"});
  // The 404 counts as an absent build and not as a failed fetch, so both target signatures are
  // kept.
  EXPECT_EQ(no_live.signatures().size(), 2u);
  const auto log = store.requests();
  EXPECT_EQ(log.back().line(), "GET " + redistributables_live_path() + "?platform=win64&locale=en-US");

  // A live build: its signatures for the redistributable labels; the later
  // answer wins for manifest 42.
  store.reset();
  store.script("POST", kSignaturesPath, {signatures({"41", "42"}, kTarget)});
  store.script("GET", redistributables_live_path(),
               {FakeAnswer::json(200, R"({"id":"77","manifests":[],"status":"READY"})")});
  // Manifest 42 is in this answer and in the target's, while 90 is in this one alone, so both
  // overwriting and adding can be seen.
  store.script("POST", redistributables_signatures_path(), {signatures({"42", "90"}, "redist")});
  const RequestSigner with = signer({"60", "61"});
  EXPECT_EQ(signature_of(with, 41), "41-target");
  EXPECT_EQ(signature_of(with, 42), "42-redist");
  EXPECT_EQ(signature_of(with, 90), "90-redist");
  const auto redist = store.requests().back();
  // The build id 77 comes from the live build's answer, so that lookup has to finish before these
  // signatures can be requested.
  EXPECT_EQ(redist.line(), "POST " + redistributables_signatures_path() + "?branch_id=" + redistributables() +
                               "&build_id=77");
  EXPECT_EQ(redist.body, R"({"manifest_label_ids":["60","61"]})");
  // Each entry keeps the application and branch it was requested for. A chunk of manifest 90
  // therefore gets a URL under the redistributables' application and not under 10.
  EXPECT_EQ(with.signatures().at(90).application_id, redistributables());
  EXPECT_EQ(with.signatures().at(90).branch_id, redistributables());
}

TEST_F(RequestSignerTest, AFailedFirstFetchStillMakesASignerThatCannotSign) {
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* logged;
  };
  // In the second case "41" is a good id, yet the whole answer is dropped because of "4x1": the
  // signatures are empty afterwards, not half filled.
  const std::vector<Case> cases = {
      {"store error", FakeAnswer::json(500, R"({"code":3,"message":"down"})"), "Failed to refresh. error=ApiError"},
      {"manifest id not decimal", signatures({"41", "4x1"}, "s"),
       "Failed to refresh. error=Failed to parse id. id=\"4x1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store.script("POST", kSignaturesPath, {c.answer});
    LogCapture& capture = LogCapture::instance();
    // The capture is one shared instance, so messages from earlier cases or tests would be counted
    // here if they were not cleared first.
    capture.clear();
    // The constructor logs the store's failure and does not throw it. A signer without signatures
    // is a valid state that a later refresh can fill.
    const RequestSigner s = signer();
    const auto warnings = capture.messages(Level::Warn, "tessaron::request_signer");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], StartsWith(c.logged));
    EXPECT_TRUE(s.signatures().empty());
    const Error e = failure_of([&] { s.sign(chunk(1)); });
    EXPECT_EQ(kind_of(e), Kind::RequestSigningFailed);
    // The index does not depend on the fetch, so the error can still name manifest 41 for chunk 1.
    EXPECT_EQ(*e.as<TessaronError>()->field<std::optional<std::string>>("manifest_id"), "41");
  }
}

TEST_F(RequestSignerTest, AFailedRefreshKeepsTheSignaturesItHad) {
  store.script("POST", kSignaturesPath, {signatures({"41"}, "v1"), FakeAnswer::json(503, R"({"code":9,"message":"busy"})")});
  RequestSigner s = signer();
  // One second past the minute, or the refresh below would return without asking and could not
  // fail.
  timing->advance(61s);
  LogCapture& capture = LogCapture::instance();
  capture.clear();
  // A direct refresh both logs the failure and throws it, unlike the constructor, which only logs.
  EXPECT_EQ(kind_of(failure_of([&] { s.refresh(); })), Kind::ApiError);
  const auto warnings = capture.messages(Level::Warn, "tessaron::request_signer");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("Failed to refresh. error=ApiError"));
  EXPECT_EQ(signature_of(s, 41), "41-v1");
  EXPECT_THAT(s.sign(chunk(1)), HasSubstr("signature=41-v1"));
  // The failed attempt counts: asked again at once, the signer does not ask the store.
  s.refresh();
  // One request from making the signer and one from the failed refresh.
  EXPECT_EQ(store.count("POST", kSignaturesPath), 2u);

  // The target's signatures arrived, the redistributables' did not: the fresh
  // target signatures replace their copies, the redistributables keep theirs.
  store.reset();
  store.script("POST", kSignaturesPath, {signatures({"41"}, "v1"), signatures({"41"}, "v2")});
  // The first answer serves the signer's making and the 503 its refresh. The refresh ends at the
  // 503, before asking for redistributable signatures again, so one answer to that request is
  // enough.
  store.script("GET", redistributables_live_path(),
               {FakeAnswer::json(200, R"({"id":"77","manifests":[],"status":"READY"})"), FakeAnswer::status(503)});
  store.script("POST", redistributables_signatures_path(), {signatures({"90"}, "v1")});
  RequestSigner with = signer({"60"});
  timing->advance(61s);
  const Error e = failure_of([&] { with.refresh(); });
  EXPECT_EQ(e.display(), "HTTP status server error (503) for url (" + store.url() + redistributables_live_path() +
                             "?platform=win64&locale=en-US)");
  // New signatures are merged as they arrive: the target's step had finished before the next one
  // failed, so its "v2" is kept even though the refresh as a whole threw.
  EXPECT_EQ(signature_of(with, 41), "41-v2");
  EXPECT_EQ(signature_of(with, 90), "90-v1");
}

TEST_F(RequestSignerTest, TheReadersRefreshKeepsGoingWhenTheStoreFails) {
  store.script("POST", kSignaturesPath,
               {signatures({"41"}, "v1"), FakeAnswer::json(503, R"({"code":9,"message":"busy"})"),
                signatures({"41"}, "v2")});
  RequestSigner s = signer();
  // The calls below go through the interface that a reader uses. There refresh_signatures reports
  // a failed fetch by a log line and lets no error out.
  tessaron_parcel::traits::ChunkRequestSigner& as_reader_sees_it = s;
  timing->advance(61s);
  LogCapture& capture = LogCapture::instance();
  capture.clear();
  EXPECT_TRUE(as_reader_sees_it.refresh_signatures());  // the store was asked, and failed
  EXPECT_THAT(capture.messages(Level::Warn, "tessaron::request_signer"),
              ElementsAre(StartsWith("Failed to refresh. error=ApiError")));
  EXPECT_THAT(as_reader_sees_it.sign(chunk(1)), HasSubstr("signature=41-v1"));
  // Every refused chunk asks; the store is asked once a minute at most.
  EXPECT_FALSE(as_reader_sees_it.refresh_signatures());
  EXPECT_EQ(store.count("POST", kSignaturesPath), 2u);
  timing->advance(61s);
  // A further 61 seconds have passed since the failed attempt, so the store is asked again and
  // this time answers "v2".
  EXPECT_TRUE(as_reader_sees_it.refresh_signatures());
  EXPECT_THAT(as_reader_sees_it.sign(chunk(1)), HasSubstr("signature=41-v2"));
}

TEST_F(RequestSignerTest, SigningGoesOnDuringARefreshThatTheOperationsInterruptEnds) {
  // The second signature request is held by the store: the refresh on the
  // reader's helper thread waits; the reader keeps signing with what it has.
  store.script("POST", kSignaturesPath, {signatures({"41"}, "v1"), FakeAnswer::hang()});
  // The flag is written by the test's thread and read by the one doing the refresh, so it has to
  // be atomic.
  std::atomic<bool> interrupted{false};
  ApiClient watching = client();
  watching.interrupt_when([&] { return interrupted.load(); });
  RequestSigner s(index, TargetBuild{"10", "20", "30"}, {"51"}, {}, "win64", watching);
  timing->advance(61s);
  // The channel tells the test when the refresh has returned, and lets it wait for that with a
  // limit instead of blocking in a join.
  auto [done_sender, done] = thread_utils::channel<bool>();
  // Declared after the signer, the flag and the client, so that on leaving the scope the thread is
  // joined before the things it uses are destroyed.
  std::jthread refreshing([&s, done_sender = std::move(done_sender)] {
    s.refresh_signatures();
    done_sender.send(true);
  });
  // Real time, not the fake clock, because the test waits for another thread to get its request to
  // the store. The deadline keeps it from looping forever if that never happens.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (store.count("POST", kSignaturesPath) < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(store.count("POST", kSignaturesPath), 2u) << "the refresh did not reach the store";
  // Signing must not wait for a lock held during the request: this call has to return while the
  // refresh is still stuck at the store.
  EXPECT_THAT(s.sign(chunk(1)), HasSubstr("signature=41-v1"));
  // Checked after signing, so that the URL above is known to have been made while the refresh was
  // still running.
  EXPECT_FALSE(done.try_recv().has_value()) << "the refresh ended while the store held it";

  interrupted = true;
  EXPECT_TRUE(done.recv_timeout(30s).has_value()) << "the interrupt did not end the refresh";
  // An interrupted refresh leaves the earlier signatures in place, as a failed one does.
  EXPECT_EQ(signature_of(s, 41), "41-v1");

  // Interrupted while it is made, the signer ends the operation there.
  const Error e = failure_of([&] { RequestSigner(index, TargetBuild{"10", "20", "30"}, {"51"}, {}, "win64", watching); });
  EXPECT_EQ(kind_of(e), Kind::Interrupted);
}

TEST_F(RequestSignerTest, ACopySharesTheIndexAndRefreshesOnItsOwn) {
  store.script("POST", kSignaturesPath, {signatures({"41"}, "v1"), signatures({"41"}, "v2")});
  const RequestSigner original = signer();
  // Cloning sends no request: "v2" is still there for the copy's own refresh. From then on the two
  // hold separate signatures, and the original keeps "v1".
  RequestSigner copy = original.clone();
  timing->advance(61s);
  copy.refresh();
  EXPECT_EQ(signature_of(copy, 41), "41-v2");
  EXPECT_EQ(signature_of(original, 41), "41-v1");
  // The copy finds manifest 41 for chunk 3 through the index it shares with the original.
  EXPECT_THAT(copy.sign(chunk(3)), HasSubstr("signature=41-v2"));
}

TEST_F(RequestSignerTest, IsMadeFromTheApplicationsRecordAndKeepsTheTokenOutOfItsDebugText) {
  // The constructor accepts this local type for its members. The target's build is read from
  // target_build_id, so the empty build_id does no harm.
  struct Record {
    std::string application_id = "10";
    std::string name = "a game";
    std::string branch_id = "20";
    std::optional<std::string> build_id;
    std::string target_build_id = "30";
  };
  store.script("POST", kSignaturesPath, {signatures({"41"}, "s")});
  const RequestSigner s(index, Record{}, {"51"}, {}, "win64", client());
  EXPECT_EQ(s.target(), (TargetBuild{"10", "20", "30"}));
  EXPECT_EQ(store.requests().at(0).line(), std::string("POST ") + kSignaturesPath + "?branch_id=20&build_id=30");
  const std::string debug = s.debug();
  // The index is shown only as a number of chunks, which keeps the text short however large the
  // patch is.
  EXPECT_THAT(debug, StartsWith("RequestSigner { manifests_index: {6 chunks}, signatures: {41: DownloadSignature {"));
  EXPECT_THAT(debug, HasSubstr(", platform: \"win64\", redistributable_label_ids: [], last_refresh_attempt: Some("));
  // The signer holds a client that carries the token, so its debug text must leave that out.
  EXPECT_THAT(debug, ::testing::Not(HasSubstr(std::string(kToken))));
}

TEST(RedistributablesApplicationIdTest, IsADecimalIdOrTheNamedPlaceholder) {
  // The flag has to agree with a direct comparison, whichever id is configured, so the test holds
  // with the placeholder and with a real id alike.
  EXPECT_EQ(redistributables_application_id_is_placeholder(),
            redistributables_application_id() == kRedistributablesApplicationIdPlaceholder);
  EXPECT_EQ(std::to_string(kRedistributablesApplicationIdPlaceholder).size(), 18u);
}

}  // namespace
}  // namespace tessaron::request_signer
