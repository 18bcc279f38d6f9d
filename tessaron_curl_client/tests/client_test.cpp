// The download client against the scripted content server: what arrives,
// what fails and how, and how many connections it opens.
#include "tessaron_curl_client/downloader/client.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/content_server.hpp"
#include "tessaron_curl_client/downloader/partial_body_store.hpp"
#include "support/fake_clock.hpp"
#include "support/results.hpp"
#include "tessaron_hash/blake2b.hpp"
#include "tessaron_logging/testing/log_capture.hpp"
#include "tessaron_testing/held_http_server.hpp"
#include "tessaron_testing/shared_line_server.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_curl_client::downloader {
namespace {

using namespace std::chrono_literals;
using client::Client;
using testing::ContentServer;
using Collector = testing::Results<int>;

// libcurl's result codes the tests expect.
constexpr int kUnsupportedProtocol = 1;
constexpr int kMalformedUrl = 3;
constexpr int kCouldNotConnect = 7;
constexpr int kWeirdServerReply = 8;
constexpr int kPartialFile = 18;
constexpr int kOperationTimedOut = 28;
constexpr int kWriteError = 23;
constexpr int kAbortedByCallback = 42;
constexpr int kTooManyRedirects = 47;

// `text` percent-encoded for a query value.
std::string query_value(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      static constexpr char kDigits[] = "0123456789ABCDEF";
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::string hex_digest(const ByteBuffer& body) {
  const auto digest = tessaron_hash::blake2b_128_digest(body.data(), body.size());
  std::string hex;
  for (const std::uint8_t b : digest) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ContentServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  std::shared_ptr<Collector> results = Collector::make();
  config::ClientConfig config = [] {
    config::ClientConfig c;
    c.connect_timeout = 5s;
    c.timeout = 30s;
    return c;
  }();

  Client<int> start() {
    return Client<int>::new_with_cache(results->on_result(results), config, nullptr, results->on_exit(results));
  }
  // Runs the paths through one client and gives their results in payload order.
  std::vector<DownloadResult<int>> fetch(const std::vector<std::string>& urls) {
    std::vector<DownloadRequest<int>> requests;
    for (std::size_t i = 0; i < urls.size(); ++i) requests.push_back({urls[i], static_cast<int>(i)});
    return fetch(std::move(requests));
  }
  // The same for requests whose payloads are 0, 1, 2, ...
  std::vector<DownloadResult<int>> fetch(std::vector<DownloadRequest<int>> requests) {
    const std::size_t count = requests.size();
    Client<int> client = start();
    client.enqueue_batch(std::move(requests));
    EXPECT_TRUE(results->wait_for(count, 60s));
    return stop_and_take(client);
  }
  // Asks for `urls` one after another on one client, each once the one
  // before has its result; gives the results in that order.
  std::vector<DownloadResult<int>> fetch_in_turn(const std::vector<std::string>& urls) {
    Client<int> client = start();
    for (std::size_t i = 0; i < urls.size(); ++i) {
      client.enqueue_one({urls[i], static_cast<int>(i)});
      EXPECT_TRUE(results->wait_for(i + 1, 60s));
    }
    return stop_and_take(client);
  }
  // Stops `client` and gives every result, in payload order.
  std::vector<DownloadResult<int>> stop_and_take(Client<int>& client) {
    client.stop();
    EXPECT_TRUE(results->wait_for_exit());
    EXPECT_EQ(results->exit_error(), std::nullopt);
    auto got = results->take();
    std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.request.payload < b.request.payload; });
    return got;
  }
  // The same for a table whose rows have a `url` and a body `bound`.
  template <class Row>
  std::vector<DownloadResult<int>> fetch_rows(const std::vector<Row>& rows) {
    std::vector<DownloadRequest<int>> requests;
    for (std::size_t i = 0; i < rows.size(); ++i) requests.push_back({rows[i].url, static_cast<int>(i), rows[i].bound});
    auto got = fetch(std::move(requests));
    EXPECT_EQ(got.size(), rows.size());
    return got;
  }
  static std::string url(const std::string& path) { return server_->url(path); }

  static ContentServer* server_;
};

ContentServer* ClientTest::server_ = nullptr;

TEST_F(ClientTest, BodiesArriveIntact) {
  const std::vector<std::pair<std::size_t, int>> bodies = {
      {0, 1}, {1, 2}, {65535, 3}, {65537, 4}, {1 << 20, 5}, {3 << 20, 6}, {12345, 7}, {1 << 20, 8}};
  std::vector<std::string> urls;
  for (const auto& [size, seed] : bodies) urls.push_back(url("/bytes/" + std::to_string(size) + "/" + std::to_string(seed)));
  config.collect_request_metrics = true;
  const auto got = fetch(urls);
  ASSERT_EQ(got.size(), bodies.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
    const DownloadResponse& r = got[i].response();
    EXPECT_EQ(r.response_code, 200u);
    EXPECT_EQ(r.data.size(), bodies[i].first);
    EXPECT_EQ(hex_digest(r.data), testing::http_get(server_->control_url(
                                      "/digest/" + std::to_string(bodies[i].first) + "/" + std::to_string(bodies[i].second))));
    EXPECT_FALSE(r.cache_hit);
    EXPECT_EQ(r.cf_ray, std::nullopt);
    ASSERT_TRUE(got[i].metrics.has_value());
    EXPECT_GT(got[i].metrics->total_time.count(), 0);
    EXPECT_LE(got[i].metrics->connect_time, got[i].metrics->total_time);
  }
}

TEST_F(ClientTest, StatusesArriveAsResponsesAndCfRayIsTrimmed) {
  const auto got = fetch({url("/status/404"), url("/status/500"), url("/cfray/8a1b2c-AMS")});
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0].is_response());
  EXPECT_EQ(got[0].response().response_code, 404u);
  ASSERT_TRUE(got[1].is_response());
  EXPECT_EQ(got[1].response().response_code, 500u);
  ASSERT_TRUE(got[2].is_response());
  EXPECT_EQ(got[2].response().cf_ray, "8a1b2c-AMS");
  EXPECT_EQ(got[0].metrics, std::nullopt);  // not collected unless asked for
}

// A finished transfer's handle serves a later one: one whose transfer failed
// must not take the worker down with it (a handle that had failed on a
// malformed URL refused the next transfer's settings, and the worker ended).
TEST_F(ClientTest, AfterAFailedTransferTheNextRequestsStillArrive) {
  config.initial_host_connections = 1;
  config.min_host_connections = 1;
  config.max_host_connections = 1;
  config.pipeline_length = 1;
  Client<int> client = start();
  const std::vector<std::pair<std::string, int>> failing = {
      {"ht!tp://::not a url", kMalformedUrl},
      {url("/short/100000/10"), kPartialFile},
      {url("/reset"), -1},
      {url("/length/abc/10"), kWeirdServerReply},
      {"http://127.0.0.1:1/", kCouldNotConnect},
  };
  for (std::size_t i = 0; i < failing.size(); ++i) {
    SCOPED_TRACE(failing[i].first);
    // One at a time, so that each good request starts after the failed one
    // has finished and let go of its handle.
    client.enqueue_one({failing[i].first, static_cast<int>(2 * i)});
    ASSERT_TRUE(results->wait_for(2 * i + 1, 20s));
    client.enqueue_one({url("/bytes/1000/1"), static_cast<int>(2 * i + 1)});
    ASSERT_TRUE(results->wait_for(2 * i + 2, 20s)) << (results->exit_error() ? results->exit_error()->debug() : "");
  }
  client.stop();
  EXPECT_TRUE(results->wait_for_exit());
  EXPECT_EQ(results->exit_error(), std::nullopt) << results->exit_error()->debug();
  auto got = results->take();
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.request.payload < b.request.payload; });
  ASSERT_EQ(got.size(), 2 * failing.size());
  for (std::size_t i = 0; i < failing.size(); ++i) {
    SCOPED_TRACE(failing[i].first);
    ASSERT_FALSE(got[2 * i].is_response());
    if (failing[i].second > 0) {
      EXPECT_EQ(got[2 * i].error().code, failing[i].second) << got[2 * i].error().debug();
    }
    ASSERT_TRUE(got[2 * i + 1].is_response()) << got[2 * i + 1].error().debug();
    EXPECT_EQ(got[2 * i + 1].response().data.size(), 1000u);
  }
}

TEST_F(ClientTest, BrokenTransfersAreErrorsOfTheirRequestAlone) {
  struct Row {
    std::string name;
    std::string url;
    int code;  // 0: a whole 200 response of `size` bytes
    std::size_t size = 0;
  };
  const std::vector<Row> rows = {
      {"body shorter than announced, then close", url("/short/100000/10"), kPartialFile},
      {"connection reset", url("/reset"), -1},
      {"unparsable URL", "ht!tp://::not a url", kMalformedUrl},
      {"nothing listening", "http://127.0.0.1:1/", kCouldNotConnect},
      // libcurl takes the leading digits; the client's own parser gives up
      // and sizes the buffer for 64 KiB: the body still arrives whole.
      {"content-length with junk after the digits", url("/length/300000abc/300000"), 0, 300000},
      // Past 2^63: libcurl reads until the connection closes.
      {"content-length past 64 bits", url("/length/99999999999999999999999/5000"), 0, 5000},
      // Believed, but the body ends early: a short body is never a success.
      {"huge content-length, short body", url("/length/1000000000000000/1000"), kPartialFile},
      // No digits at all: libcurl itself refuses the answer.
      {"content-length without digits", url("/length/abc/10"), kWeirdServerReply},
      {"a good one beside them", url("/bytes/1000/1"), 0, 1000},
  };
  std::vector<std::string> urls;
  for (const Row& r : rows) urls.push_back(r.url);
  const auto got = fetch(urls);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (rows[i].code == 0) {
      ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
      EXPECT_EQ(got[i].response().response_code, 200u);
      EXPECT_EQ(got[i].response().data.size(), rows[i].size);
    } else {
      ASSERT_FALSE(got[i].is_response()) << "status " << got[i].response().response_code;
      if (rows[i].code > 0) {
        EXPECT_EQ(got[i].error().code, rows[i].code) << got[i].error().debug();
      }
    }
  }
  // The junk-length body is the server's, byte for byte.
  EXPECT_EQ(hex_digest(got[4].response().data), testing::http_get(server_->control_url("/digest/300000/3")));
}

// A chunk URL never means anything but http or https: gopher would send
// arbitrary bytes to any host and port, file would read local files. Such a
// request fails at once, naming the scheme, and nothing connects anywhere.
// One transfer at a time, so that each one runs on the handle the one before
// it finished with: nothing of an earlier transfer (its body, status, header
// or error) may reach a later one.
TEST_F(ClientTest, EachTransferOnAReusedHandleReportsOnlyItsOwnOutcome) {
  config.initial_host_connections = config.min_host_connections = config.max_host_connections = 1;
  config.pipeline_length = 1;
  struct Row {
    std::string name;
    std::string url;
    int code;  // 0: a response with `status` and `size` bytes
    std::uint32_t status = 200;
    std::size_t size = 0;
  };
  const std::vector<Row> rows = {
      {"short body", url("/short/100000/10"), kPartialFile},
      {"whole body after it", url("/bytes/70000/3"), 0, 200, 70000},
      {"connection reset", url("/reset"), -1},
      {"status after it", url("/status/404"), 0, 404, 0},
      {"cf-ray", url("/cfray/8a1b2c-AMS"), 0},
      {"body after the cf-ray", url("/bytes/1000/4"), 0, 200, 1000},
      {"nothing listening", "http://127.0.0.1:1/", kCouldNotConnect},
      {"body after the refused connection", url("/bytes/5000/5"), 0, 200, 5000},
  };
  std::vector<std::string> urls;
  for (const Row& r : rows) urls.push_back(r.url);
  const auto got = fetch(urls);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (rows[i].code != 0) {
      ASSERT_FALSE(got[i].is_response()) << "status " << got[i].response().response_code;
      if (rows[i].code > 0) {
        EXPECT_EQ(got[i].error().code, rows[i].code) << got[i].error().debug();
      }
      continue;
    }
    ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
    const DownloadResponse& r = got[i].response();
    EXPECT_EQ(r.response_code, rows[i].status);
    EXPECT_EQ(r.cf_ray, rows[i].name == "cf-ray" ? std::optional<std::string>("8a1b2c-AMS") : std::nullopt);
    if (rows[i].name == "cf-ray" || rows[i].status != 200) continue;
    EXPECT_EQ(r.data.size(), rows[i].size);
    {
      const std::string seed = rows[i].url.substr(rows[i].url.rfind('/') + 1);
      EXPECT_EQ(hex_digest(r.data), testing::http_get(server_->control_url(
                                        "/digest/" + std::to_string(rows[i].size) + "/" + seed)));
    }
  }
}

TEST_F(ClientTest, OtherSchemesAreRefusedBeforeAnyConnection) {
  tessaron_testing::HeldHttpServer target;
  const std::string port = std::to_string(target.port());
  struct Row {
    std::string url;
    std::optional<std::string> refused;
  };
  const std::vector<Row> rows = {
      {"gopher://127.0.0.1:" + port + "/_GET%20/%0d%0aInjected:%20line", "gopher"},
      {"file:///etc/hostname", "file"},
      {"dict://127.0.0.1:" + port + "/d:word", "dict"},
      {"FTP://127.0.0.1:" + port + "/x", "ftp"},
      {url("/bytes/100/1"), std::nullopt},
  };
  std::vector<std::string> urls;
  for (const Row& r : rows) urls.push_back(r.url);
  const auto got = fetch(urls);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].url);
    if (!rows[i].refused) {
      ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
      EXPECT_EQ(got[i].response().data.size(), 100u);
      continue;
    }
    ASSERT_FALSE(got[i].is_response());
    EXPECT_EQ(got[i].error().code, kUnsupportedProtocol) << got[i].error().debug();
    EXPECT_EQ(got[i].error().refused_scheme, rows[i].refused);
    EXPECT_NE(got[i].error().display().find("\"" + *rows[i].refused + "\""), std::string::npos)
        << got[i].error().display();
  }
  EXPECT_FALSE(target.has_waiting_connection());
}

// A body longer than its request allows is aborted as soon as it passes the
// bound (whether the server announced no length, a false one or the true
// one), and fails as a transfer error of that request alone. The server's
// endless bodies stop after 16 MiB: without the bound they would arrive whole.
TEST_F(ClientTest, ABodyPastItsBoundIsAbortedAndFailsItsRequest) {
  struct Row {
    std::string name;
    std::string url;
    std::size_t bound;
    std::size_t size = 0;  // 0: the request fails with a write error
  };
  const std::vector<Row> rows = {
      {"no length, endless", url("/endless/none"), 100'000},
      {"false length, endless", url("/endless/5000000"), 1 << 20},
      {"huge length, endless", url("/endless/999999999999"), 1 << 20},
      {"true length past the bound", url("/bytes/70000/1"), 69'999},
      {"exactly the bound", url("/bytes/70000/1"), 70'000, 70'000},
      {"unbounded", url("/bytes/70000/2"), kUnboundedBody, 70'000},
  };
  const auto got = fetch_rows(rows);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (rows[i].size != 0) {
      ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
      EXPECT_EQ(got[i].response().data.size(), rows[i].size);
      continue;
    }
    ASSERT_FALSE(got[i].is_response()) << "a body of " << got[i].response().data.size() << " bytes";
    EXPECT_EQ(got[i].error().code, kWriteError) << got[i].error().debug();
    EXPECT_EQ(got[i].error().extra,
              "the body passed the " + std::to_string(rows[i].bound) + " bytes its request allows");
    EXPECT_EQ(got[i].error().body_past_bound, (TransferError::BodyPastBound{200, rows[i].bound}));
  }
}

// The bound is for a successful body. An answer that is not a success keeps
// its status however short the chunk's bound: an expired signature's 403 is
// longer than a small chunk's frame, and the status is what makes the caller
// refresh the signatures. Its body is kept up to 64 KiB; a longer one (an
// endless error page) is cut there and the answer still arrives with its
// status.
TEST_F(ClientTest, AnAnswerThatIsNotASuccessArrivesWithItsStatusWhateverTheChunksBound) {
  struct Row {
    std::string name;
    std::string url;
    std::size_t bound;
    std::uint32_t status;
    std::size_t size;
  };
  constexpr std::size_t k64 = 64 * 1024;
  const std::vector<Row> rows = {
      {"a 403 longer than a 36-byte chunk", url("/status/403/60"), 36, 403, 60},
      {"a 401 longer than its bound", url("/status/401/500"), 100, 401, 500},
      {"a 404 past 64 KiB, announced", url("/status/404/70000"), 36, 404, k64},
      {"a 403 of 64 KiB exactly", url("/status/403/65536"), 36, 403, k64},
      {"an endless 403 without a length", url("/endless/none/403"), 36, 403, k64},
      {"an endless 500 with a false length", url("/endless/999999999/500"), 1 << 20, 500, k64},
      {"an endless 503, unbounded request", url("/endless/none/503"), kUnboundedBody, 503, k64},
      {"a 403 within its bound", url("/status/403/20"), 36, 403, 20},
  };
  const auto got = fetch_rows(rows);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
    EXPECT_EQ(got[i].response().response_code, rows[i].status);
    EXPECT_EQ(got[i].response().data.size(), rows[i].size);
  }
}

// A content server that sends its chunks elsewhere (a CDN in front of its
// origin, blocks that moved) answers 3xx: the request follows, as the web
// API client does for manifests, and what arrives is the final answer under
// the same body bounds. Redirects go to http and https only, a few hops at
// most, and the body of a redirect is bounded too, though libcurl skips it.
TEST_F(ClientTest, RedirectsAreFollowedToHttpOnlyWithEveryBodyBounded) {
  tessaron_testing::HeldHttpServer target;
  const std::string held = "127.0.0.1:" + std::to_string(target.port());
  const auto to = [](const std::string& status_path, const std::string& location) {
    return status_path + (status_path.find('?') == std::string::npos ? "?" : "&") + "location=" + query_value(location);
  };
  struct Row {
    std::string name;
    std::string url;
    std::size_t bound = kUnboundedBody;
    int code = 0;  // 0: a response with `status` and `size` bytes; else the failure with the last `status`
    std::uint32_t status = 200;
    std::size_t size = 0;
    std::string seed = "";  // the body is /bytes/SIZE/SEED's
  };
  const std::vector<Row> rows = {
      {"302 to a body", url(to("/status/302", "/bytes/70000/3")), kUnboundedBody, 0, 200, 70000, "3"},
      {"301, 307 and 308 in a row",
       url(to("/status/301", to("/status/307", to("/status/308", "/bytes/1000/4")))), kUnboundedBody, 0, 200, 1000,
       "4"},
      {"303 to another server", url(to("/status/303", server_->control_url("/bytes/1000/5"))), kUnboundedBody, 0, 200,
       1000, "5"},
      {"to a 404", url(to("/status/302", "/status/404")), kUnboundedBody, 0, 404, 11},
      {"to a 403 longer than the chunk's bound", url(to("/status/302", "/status/403/60")), 36, 0, 403, 60},
      {"to a body past the request's bound", url(to("/status/302", "/bytes/70000/1")), 69'999, kWriteError, 200},
      {"a redirect without a location", url("/status/302"), kUnboundedBody, 0, 302, 11},
      {"a loop", url("/loop"), kUnboundedBody, kTooManyRedirects, 302},
      {"an endless body of a kept-alive redirect", url(to("/endless/999999999/302?keepalive=1", "/bytes/1000/1")),
       kUnboundedBody, 0, 302, 0},
      {"an endless body of a redirect without a length", url(to("/endless/none/307", "/bytes/1000/1")),
       kUnboundedBody, 0, 200, 1000, "1"},
      {"to gopher", url(to("/status/302", "gopher://" + held + "/_GET%20/%0d%0aInjected:%20line")), kUnboundedBody,
       kUnsupportedProtocol, 302},
      {"to a local file", url(to("/status/301", "file:///etc/hostname")), kUnboundedBody, kUnsupportedProtocol, 301},
  };
  const auto got = fetch_rows(rows);
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    if (rows[i].code != 0) {
      ASSERT_FALSE(got[i].is_response()) << "status " << got[i].response().response_code;
      const TransferError& e = got[i].error();
      EXPECT_EQ(e.code, rows[i].code) << e.debug();
      EXPECT_EQ(e.refused_scheme, std::nullopt);  // the content server's answer, not the URL asked for
      EXPECT_EQ(e.response_code, rows[i].status);
      if (rows[i].code == kWriteError) {
        EXPECT_EQ(e.body_past_bound, (TransferError::BodyPastBound{200, rows[i].bound}));
      }
      continue;
    }
    ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
    EXPECT_EQ(got[i].response().response_code, rows[i].status);
    EXPECT_EQ(got[i].response().data.size(), rows[i].size);
    if (!rows[i].seed.empty()) {
      EXPECT_EQ(hex_digest(got[i].response().data),
                testing::http_get(server_->control_url("/digest/" + std::to_string(rows[i].size) + "/" + rows[i].seed)));
    }
  }
  EXPECT_FALSE(target.has_waiting_connection());

  // None followed when the client is told so: the redirect is the answer.
  config.max_redirects = 0;
  const auto unfollowed = fetch({url(to("/status/302", "/bytes/1000/1"))});
  ASSERT_EQ(unfollowed.size(), 1u);
  ASSERT_TRUE(unfollowed[0].is_response()) << unfollowed[0].error().debug();
  EXPECT_EQ(unfollowed[0].response().response_code, 302u);
}

// A chunk request follows as many redirects as the client is told (10 for
// the reader, as the web API client follows for manifests) and fails on the
// one past them with libcurl's "too many redirects" and the redirect's status.
TEST_F(ClientTest, RedirectsAreFollowedUpToTheLimitAndTheOnePastItFails) {
  struct Row {
    std::optional<long> max_redirects;  // none: the client's default
    int hops;
    bool arrives;
  };
  const std::vector<Row> rows = {
      {std::nullopt, 0, true}, {std::nullopt, 1, true},  {std::nullopt, 10, true}, {std::nullopt, 11, false},
      {std::nullopt, 12, false}, {2, 2, true},           {2, 3, false},
  };
  const config::ClientConfig defaults = config;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.hops) + " hops, at most " +
                 (row.max_redirects ? std::to_string(*row.max_redirects) : "the default"));
    results = Collector::make();
    config = defaults;
    if (row.max_redirects) config.max_redirects = *row.max_redirects;
    const auto got = fetch({url("/hops/" + std::to_string(row.hops) + "/1000/9")});
    ASSERT_EQ(got.size(), 1u);
    if (row.arrives) {
      ASSERT_TRUE(got[0].is_response()) << got[0].error().debug();
      EXPECT_EQ(got[0].response().response_code, 200u);
      EXPECT_EQ(hex_digest(got[0].response().data), testing::http_get(server_->control_url("/digest/1000/9")));
    } else {
      ASSERT_FALSE(got[0].is_response()) << "status " << got[0].response().response_code;
      EXPECT_EQ(got[0].error().code, kTooManyRedirects) << got[0].error().debug();
      EXPECT_EQ(got[0].error().response_code, 302u);
    }
  }
}

// A program the host starts while chunks download must inherit none of the
// client's sockets (its connections, the multi handle's wake-up pair).
TEST_F(ClientTest, NoSocketIsInheritableDuringATransfer) {
  tessaron_testing::HeldHttpServer server;
  Client<int> client = start();
  client.enqueue_one({server.url() + "/held", 1});
  const auto during =
      server.sockets_during_request("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  ASSERT_TRUE(during.has_value());
  ASSERT_TRUE(results->wait_for(1));
  client.stop();
  ASSERT_TRUE(results->wait_for_exit());
  // Listener, accepted connection, the client's connection, the wake-up pair.
  EXPECT_GE(during->all.size(), 5u);
  EXPECT_TRUE(during->inheritable.empty()) << ::testing::PrintToString(during->inheritable);
  const auto got = results->take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0].is_response()) << got[0].error().debug();
  EXPECT_EQ(got[0].response().data.size(), 2u);
}

TEST_F(ClientTest, AStalledBodyIsAbortedAfterTheReadTimeoutAndASlowOneIsNot) {
  config.read_timeout = 300ms;  // no low-speed limit: it would fire first
  const auto started = std::chrono::steady_clock::now();
  const auto got = fetch({url("/stall/100000/1000"), url("/slow/20000/8/100")});
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[0].is_response());
  EXPECT_EQ(got[0].error().code, kAbortedByCallback) << got[0].error().debug();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ASSERT_TRUE(got[1].is_response()) << got[1].error().debug();
  EXPECT_EQ(got[1].response().data.size(), 20000u);
}

// Requests that share one slow line fairly each get less than the low-speed
// limit, and need longer than the time limit: judged alone, as libcurl
// judges them, every one was cut and asked for again from its first byte.
// They all arrive whole, with no answer cut on the line, while a request
// whose server dribbles as they flow is still ended for speed, and one whose
// server never sends a body byte by the read timeout (the speed rules judge
// a transfer from its first body byte on).
TEST_F(ClientTest, RequestsSharingASlowLineArriveWholeWhileOneThatStallsAsTheyFlowIsEnded) {
  tessaron_testing::TempDir dir;
  constexpr std::size_t kFiles = 8;
  constexpr std::size_t kSize = 384 * 1024;
  std::vector<std::string> contents;
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < kFiles; ++i) {
    std::string bytes(kSize, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    std::ofstream(dir / ("f" + std::to_string(i)), std::ios::binary) << bytes;
    contents.push_back(std::move(bytes));
  }
  // 400 KiB/s for 8 requests: 50 KiB/s each, 7.7 s in all.
  tessaron_testing::SharedLineServer line(dir.path(), 400 * 1024, 120);
  config.initial_host_connections = config.min_host_connections = config.max_host_connections = 10;
  config.pipeline_length = 1;
  config.low_speed_limit = config::LowSpeedLimit{100 * 1024, 2s};
  config.timeout = 4s;
  config.read_timeout = 3s;
  std::vector<std::string> urls;
  for (std::size_t i = 0; i < kFiles; ++i) urls.push_back(line.url("/f" + std::to_string(i) + "?signature=x"));
  urls.push_back(line.url("/_stall/100000"));
  urls.push_back(line.url("/_dribble/100000/500"));

  const auto got = fetch(urls);
  ASSERT_EQ(got.size(), kFiles + 2);
  for (std::size_t i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(urls[i]);
    ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
    EXPECT_EQ(got[i].response().response_code, 200u);
    EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(got[i].response().data.data()),
                                 got[i].response().data.size()) == contents[i]);
  }
  ASSERT_FALSE(got[kFiles].is_response()) << "status " << got[kFiles].response().response_code;
  EXPECT_EQ(got[kFiles].error().code, kAbortedByCallback) << got[kFiles].error().debug();
  ASSERT_FALSE(got[kFiles + 1].is_response()) << "status " << got[kFiles + 1].response().response_code;
  EXPECT_EQ(got[kFiles + 1].error().code, kOperationTimedOut) << got[kFiles + 1].error().debug();
  EXPECT_THAT(got[kFiles + 1].error().extra.value_or(""),
              ::testing::StartsWith("Operation too slow. Less than 102400 bytes/sec transferred the last 2 seconds"));
  // Waits until the server has counted every answer it began: the client
  // has the last bytes of an answer before the server has counted them.
  const tessaron_testing::SharedLineServer::Stats stats = line.stats();
  EXPECT_EQ(stats.in_flight, 0u);
  EXPECT_EQ(stats.cut, 0u);
  EXPECT_EQ(stats.whole, kFiles);
  EXPECT_EQ(stats.body_bytes, kFiles * kSize);
}

// Stop ends the transfers in flight at once, closing their connections,
// and keeps what they had received for the next request of the same object:
// drained as before, a paused install went on receiving to the end of every
// answer (here the server's stall would have held the worker 30 s), and
// asked for those bytes again after the resume.
TEST_F(ClientTest, StopEndsTheTransfersInFlightAtOnceAndKeepsWhatTheyReceived) {
  config.initial_host_connections = config.min_host_connections = config.max_host_connections = 1;
  config.pipeline_length = 1;
  config.partial_bodies = std::make_shared<partial_body_store::PartialBodyStore>();
  Client<int> client = start();
  std::vector<DownloadRequest<int>> requests;
  for (int i = 0; i < 3; ++i) requests.push_back({url("/stall/100000/5000?signature=" + std::to_string(i)), i});
  client.enqueue_batch(std::move(requests));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!client.newest_body_byte() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(client.newest_body_byte().has_value());
  client.stop();
  ASSERT_TRUE(client.wait_for_exit(20s));
  const auto got = results->take();
  ASSERT_EQ(got.size(), 1u);  // the two still pending get none
  ASSERT_FALSE(got[0].is_response());
  EXPECT_EQ(got[0].error().code, kAbortedByCallback);
  EXPECT_EQ(got[0].error().extra, "the download client stopped");
  EXPECT_EQ(got[0].error().kept_body_bytes, 5000u);
  EXPECT_EQ(results->exit_error(), std::nullopt);
  // The connection is closed: the server sees the client gone.
  const auto closed_by = std::chrono::steady_clock::now() + 10s;
  while (server_->stats().open != 0 && std::chrono::steady_clock::now() < closed_by) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server_->stats().open, 0);
  // Kept under the URL without its query, with the length the answer told.
  std::optional<partial_body_store::PartialBody> kept = config.partial_bodies->take(url("/stall/100000/5000?other"));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->prefix.size(), 5000u);
  EXPECT_EQ(kept->total, 100000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(kept->prefix.data()), kept->prefix.size()), std::string(5000, 's'));
}

// A transfer cut in the middle of its body leaves what it received, and the
// next request of the same object (whatever its query: signatures change)
// asks only for the rest; the caller sees one whole 200 body. Asked from its
// first byte again, as before, every cut carried the body's start anew.
TEST_F(ClientTest, ACutBodyGoesOnFromWhatArrivedAndNoByteCrossesTwice) {
  struct Row {
    std::string name;
    std::string cut;  // the query that cuts an answer after 100,000 body bytes
  };
  const std::vector<Row> rows = {
      {"body cut short", "cut=100000"},
      {"connection reset", "reset=100000"},
      {"stalled until the read timeout", "stall=100000"},
  };
  config.read_timeout = 1s;
  int seed = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    results = Collector::make();
    const std::string path = "/ranged/300000/" + std::to_string(++seed);
    const auto got = fetch_in_turn({url(path + "?" + row.cut + "&signature=1"),
                                    url(path + "?" + row.cut + "&signature=2"), url(path + "?signature=3")});
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
      ASSERT_FALSE(got[i].is_response()) << "status " << got[i].response().response_code;
      EXPECT_EQ(got[i].error().resumed_from, 100000u * i);
      EXPECT_EQ(got[i].error().kept_body_bytes, 100000u * (i + 1));
      EXPECT_TRUE(got[i].error().brought_body());
    }
    ASSERT_TRUE(got[2].is_response()) << got[2].error().debug();
    EXPECT_EQ(got[2].response().response_code, 200u);
    EXPECT_EQ(got[2].response().data.size(), 300000u);
    EXPECT_EQ(hex_digest(got[2].response().data),
              testing::http_get(server_->control_url("/digest/300000/" + std::to_string(seed))));
    const ContentServer::Stats stats = server_->stats();
    EXPECT_EQ(stats.ranged_bytes.at(path), 300000u);
    EXPECT_EQ(stats.ranges.at(path), (std::vector<std::string>{"", "bytes=100000-", "bytes=200000-"}));
  }
}

// An answer that does not continue the body kept from a cut transfer never
// joins it: a 200 starts the body over; a 206 from another offset and a 416
// drop what was kept and the request is asked again whole, at once. A
// redirect chain carries the range to the object it leads to.
TEST_F(ClientTest, AnAnswerThatDoesNotContinueTheKeptBodyStartsItOver) {
  const auto redirect = [](const std::string& to) { return "/status/302?location=" + query_value(to); };
  struct Row {
    std::string name;
    std::vector<std::string> attempts;  // paths; the first one is cut after 100,000 body bytes
    std::string target;                 // the /ranged path that serves the body
    std::vector<std::string> ranges;    // the Range headers it saw
    std::uint64_t sent = 0;             // its body bytes sent (0: not checked)
  };
  const std::vector<Row> rows = {
      {"the range ignored: 200, whole",
       {"/ranged/300000/51?cut=100000", "/ranged/300000/51?range=ignore"},
       "/ranged/300000/51",
       {"", "bytes=100000-"},
       400000},
      {"a 206 from another offset", {"/ranged/300000/52?cut=100000", "/ranged/300000/52?range=shift"},
       "/ranged/300000/52", {"", "bytes=100000-", ""}},
      {"416", {"/ranged/300000/53?cut=100000", "/ranged/300000/53?range=refuse"}, "/ranged/300000/53",
       {"", "bytes=100000-", ""}, 400000},
      {"through a redirect",
       {redirect("/ranged/300000/54?cut=100000"), redirect("/ranged/300000/54")},
       "/ranged/300000/54",
       {"", "bytes=100000-"},
       300000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    results = Collector::make();
    std::vector<std::string> urls;
    for (const std::string& attempt : row.attempts) urls.push_back(url(attempt));
    const auto got = fetch_in_turn(urls);
    ASSERT_EQ(got.size(), 2u);
    ASSERT_FALSE(got[0].is_response());
    ASSERT_TRUE(got[1].is_response()) << got[1].error().debug();
    EXPECT_EQ(got[1].response().response_code, 200u);
    const std::string seed = row.target.substr(row.target.rfind('/') + 1);
    EXPECT_EQ(hex_digest(got[1].response().data),
              testing::http_get(server_->control_url("/digest/300000/" + seed)));
    const ContentServer::Stats stats = server_->stats();
    EXPECT_EQ(stats.ranges.at(row.target), row.ranges);
    if (row.sent != 0) {
      EXPECT_EQ(stats.ranged_bytes.at(row.target), row.sent);
    }
  }
}

// Answers that start late (a far or busy server), then come at full speed,
// are judged from their first body byte on: before it, the connect and read
// limits alone apply. Judged from their start they were all ended at the
// low-speed window's end with 0 bytes per second, every time.
TEST_F(ClientTest, AnswersThatStartLateAreJudgedFromTheirFirstBodyByte) {
  config.initial_host_connections = config.min_host_connections = config.max_host_connections = 4;
  config.pipeline_length = 1;
  config.low_speed_limit = config::LowSpeedLimit{30'720, 2s};
  config.read_timeout = 10s;
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) urls.push_back(url("/ranged/200000/" + std::to_string(60 + i) + "?late=3500"));
  const auto got = fetch(urls);
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    ASSERT_TRUE(got[i].is_response()) << got[i].error().debug();
    EXPECT_EQ(got[i].response().data.size(), 200000u);
  }
}

// Every transfer that ends is reported to the slow-transfer rule, however it
// ends (whole, failed, ended by the rule, stopped), watched yet or not: the
// rule then holds no watch of it, and its bytes count for the line. A watch
// left behind would keep judging a transfer that is gone, and the line's
// rate would miss the bytes of every short transfer.
TEST_F(ClientTest, EveryTransferThatEndsIsReportedToTheSlowTransferRule) {
  testing::FakeClock clock;
  // A window longer than the test: the rule watches and counts, and ends
  // nothing.
  config.low_speed_limit = config::LowSpeedLimit{1, 3600s};
  config.timeout.reset();
  auto engine = multi_handler::create_multi_handler_with_config(config, 6, clock.clock());
  std::vector<multi_handler::FinishedTransfer> out;
  std::uint64_t body_bytes = 0;
  const auto start = [&](const std::string& path, int payload) {
    auto chunk = std::unique_ptr<downloading_chunk::DownloadingChunkBase>(
        std::make_unique<downloading_chunk::DownloadingChunk<int>>(DownloadRequest<int>{url(path), payload},
                                                                    nullptr, std::nullopt, clock.clock()));
    ASSERT_EQ(engine->start(chunk, url(path)), std::nullopt);
  };
  // Runs the engine, a second of the fake clock per pass, until no
  // transfer is left or `passes` are done.
  const auto run = [&](int passes) {
    for (int i = 0; i < passes && engine->active_count() != 0; ++i) {
      engine->process_active_requests(out);
      engine->wait(20ms);
      clock.advance(1s);
    }
  };
  // Short ones and ones that last several passes, some cut short.
  for (int i = 0; i < 6; ++i) {
    start("/bytes/50000/" + std::to_string(i), i);
    start("/slow/60000/6/60?n=" + std::to_string(i), 10 + i);
    start("/short/100000/20000?n=" + std::to_string(i), 20 + i);
  }
  run(2000);
  ASSERT_EQ(engine->active_count(), 0u);
  for (auto& done : out) {
    const ByteBuffer* data = done.chunk->data();
    body_bytes += data != nullptr ? data->size() : 0;
  }
  EXPECT_EQ(body_bytes, 6u * (50000 + 60000 + 20000));  // the short ones keep what came
  EXPECT_EQ(engine->rule_state().watched, 0u);
  EXPECT_EQ(engine->rule_state().line_bytes, body_bytes);

  // Transfers stopped while watched.
  out.clear();
  for (int i = 0; i < 3; ++i) start("/stall/100000/3000?n=" + std::to_string(i), 30 + i);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (engine->rule_state().watched < 3 && std::chrono::steady_clock::now() < deadline) run(1);
  ASSERT_EQ(engine->rule_state().watched, 3u);
  engine->abort_all(out);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(engine->rule_state().watched, 0u);
  EXPECT_EQ(engine->rule_state().line_bytes, body_bytes + 3 * 3000);
}

// At every accept the server counts the connections already open: with the
// client's limit at N it never sees N open when a new one arrives. After the
// throttler lowers the limit, transfers already running finish, and no new
// connection opens until fewer than the new limit remain.
TEST_F(ClientTest, NoConnectionOpensAtTheHostLimitBeforeOrAfterTheThrottlerLowersIt) {
  auto& logs = tessaron_logging::testing::LogCapture::instance();
  logs.clear();
  testing::FakeClock clock;
  config.initial_host_connections = 6;
  config.min_host_connections = 2;
  config.max_host_connections = 6;
  config.pipeline_length = 3;  // 18 transfers handed to libcurl at once
  Client<int> client = Client<int>::with_engine(
      results->on_result(results), config, nullptr, results->on_exit(results),
      multi_handler::create_multi_handler_with_config(config, config.initial_host_connections), clock.clock(),
      tessaron_base::byte_buffer::BufferPool::create());
  const std::size_t accepts_before = server_->stats().accepts.size();

  // Phase 1: failures only, at the limit of 6.
  std::vector<DownloadRequest<int>> failing;
  for (int i = 0; i < 12; ++i) failing.push_back({url("/reset"), i});
  client.enqueue_batch(std::move(failing));
  ASSERT_TRUE(results->wait_for(12));

  // Phase 2: six slow transfers fill the limit, twelve quick ones queue.
  std::vector<DownloadRequest<int>> slow;
  for (int i = 0; i < 6; ++i) slow.push_back({url("/hold/1500/10?close=1"), 100 + i});
  for (int i = 0; i < 12; ++i) slow.push_back({url("/hold/20/10?close=1"), 200 + i});
  client.enqueue_batch(std::move(slow));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server_->stats().open < 6 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server_->stats().open, 6);

  // The newest window holds only failures: the next evaluation drops to 2.
  clock.advance(10s);
  const auto lowered = [&] {
    return !logs.messages(tessaron_logging::Level::Info, "tessaron_curl_client::downloader::worker").empty();
  };
  deadline = std::chrono::steady_clock::now() + 10s;
  while (!lowered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(logs.messages(tessaron_logging::Level::Info, "tessaron_curl_client::downloader::worker"),
            (std::vector<std::string>{"[update_concurrency] updating concurrency from 6 to 2"}));
  const std::size_t accepts_at_lowering = server_->stats().accepts.size();

  ASSERT_TRUE(results->wait_for(30, 30s));
  client.stop();
  ASSERT_TRUE(results->wait_for_exit());
  for (const auto& r : results->take()) {
    if (r.request.payload >= 100) {
      EXPECT_TRUE(r.is_response()) << r.error().debug();
    }
  }

  const std::vector<int> accepts = server_->stats().accepts;
  ASSERT_GE(accepts.size(), accepts_at_lowering);
  for (std::size_t i = accepts_before; i < accepts_at_lowering; ++i) EXPECT_LT(accepts[i], 6) << "accept " << i;
  for (std::size_t i = accepts_at_lowering; i < accepts.size(); ++i) EXPECT_LT(accepts[i], 2) << "accept " << i;
  EXPECT_GT(accepts.size(), accepts_at_lowering);  // the quick ones did open connections afterwards
}

}  // namespace
}  // namespace tessaron_curl_client::downloader
