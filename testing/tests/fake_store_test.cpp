// The fake store judged with the curl command-line tool, an HTTP client
// independent of the engine's.
#include "tessaron_testing/fake_store.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_testing/process.hpp"

namespace tessaron_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// curl's exit code, and what it printed: the body, then a line with the status.
RunResult curl_fetch(const std::vector<std::string>& args) {
  // The arguments of a test follow these defaults, so a later --max-time overrides the ten seconds
  // given here. The status goes on its own line after the body, which makes an empty 204 answer
  // come out as "\n204".
  std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--max-time", "10",
                                   "--write-out", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run(argv);
}

TEST(FakeStoreTest, ServesScriptedAnswersInOrderAndRepeatsTheLast) {
  FakeStore store;
  // Two answers serve three fetches: the first gets 401, the second 200, and the third gets the
  // 200 again because the list is used up. The query in ?q=1 is no part of the route, so that
  // fetch advances the same list and is counted with the others.
  store.script("GET", "/x", {FakeAnswer::text(401, "first"), FakeAnswer::json(200, R"({"a":1})")});
  EXPECT_EQ(curl_fetch({store.url() + "/x"}).out, "first\n401");
  EXPECT_EQ(curl_fetch({store.url() + "/x?q=1"}).out, "{\"a\":1}\n200");
  EXPECT_EQ(curl_fetch({store.url() + "/x"}).out, "{\"a\":1}\n200");
  EXPECT_EQ(store.count("GET", "/x"), 3u);
  EXPECT_EQ(store.count("POST", "/x"), 0u);
  // Unscripted: method and path are part of the route.
  EXPECT_EQ(curl_fetch({"-X", "POST", store.url() + "/x"}).out, "fake store: nothing scripted for POST /x\n404");
}

TEST(FakeStoreTest, RecordsMethodPathQueryHeadersAndBody) {
  FakeStore store;
  store.script("*", "/p", {FakeAnswer::status(204)});
  // Control bytes and a byte that is not valid UTF-8 must arrive unchanged. The body travels as a
  // program argument, so it can't hold a NUL.
  const std::string body = "a\tb\n\x01\xff%";
  EXPECT_EQ(curl_fetch({"-X", "PUT", "-H", "X-Token: v w", "--data-binary", body,
                   store.url() + "/p?b=1+2&a=%2F&c"})
                .out,
            "\n204");
  const auto log = store.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "PUT");
  EXPECT_EQ(log[0].path, "/p");
  EXPECT_EQ(log[0].query, "b=1+2&a=%2F&c");
  // The raw query stays as sent, while the pairs are decoded in the order sent: "1+2" becomes "1
  // 2", "%2F" becomes "/", and "c" without an equals sign gets an empty value.
  EXPECT_THAT(log[0].query_pairs(), ElementsAre(Pair("b", "1 2"), Pair("a", "/"), Pair("c", "")));
  EXPECT_EQ(log[0].header("x-token"), "v w");
  EXPECT_EQ(log[0].body, body);
  EXPECT_GT(log[0].peer_port, 0);
  EXPECT_EQ(log[0].line(), "PUT /p?b=1+2&a=%2F&c");
  store.reset();
  EXPECT_TRUE(store.requests().empty());
  // The "*" route would have matched this GET too, so the 404 shows that reset() drops the scripts
  // as well as the log.
  EXPECT_EQ(curl_fetch({store.url() + "/p"}).out, "fake store: nothing scripted for GET /p\n404");
}

TEST(FakeStoreTest, InjectsFaults) {
  FakeStore store;
  store.script("GET", "/gz", {FakeAnswer::text(200, "zipped text").gzipped()});
  store.script("GET", "/moved", {FakeAnswer::redirect(302, "/gz")});
  store.script("GET", "/cut", {FakeAnswer::close_mid_body("0123456789", 4)});
  store.script("GET", "/drop", {FakeAnswer::drop()});
  store.script("GET", "/slow", {FakeAnswer::text(200, "late").delayed(std::chrono::seconds(5))});

  EXPECT_EQ(curl_fetch({"--compressed", store.url() + "/gz"}).out, "zipped text\n200");
  EXPECT_EQ(curl_fetch({"--location", "--compressed", store.url() + "/moved"}).out, "zipped text\n200");
  const RunResult cut = curl_fetch({store.url() + "/cut"});
  EXPECT_EQ(cut.exit_code, 18) << cut.err;  // partial file
  EXPECT_THAT(cut.out, HasSubstr("0123"));
  EXPECT_EQ(curl_fetch({store.url() + "/drop"}).exit_code, 52);  // empty reply
  // The answer is due after 5 s, within the default limit of curl_fetch, so the shorter limit is
  // what makes curl give up.
  EXPECT_EQ(curl_fetch({"--max-time", "0.3", store.url() + "/slow"}).exit_code, 28);  // timed out
}

TEST(FakeStoreTest, RefusedPortRefuses) {
  EXPECT_EQ(curl_fetch({"http://127.0.0.1:" + std::to_string(refused_port()) + "/"}).exit_code, 7);
}

TEST(FakeStoreTest, ABadScriptIsReported) {
  FakeStore store;
  // An empty list has no last answer to repeat, and script() itself throws, before a request is
  // made.
  EXPECT_THROW(store.script("GET", "/x", {}), std::invalid_argument);
}

}  // namespace
}  // namespace tessaron_testing
