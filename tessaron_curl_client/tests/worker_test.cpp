// The worker loop on a fake engine: which requests start, which results come
// back, how the worker stops, and how its end reaches the owner.
#include "tessaron_curl_client/downloader/worker.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_clock.hpp"
#include "support/fake_engine.hpp"
#include "support/results.hpp"
#include "tessaron_curl_client/downloader/client.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_logging/testing/log_capture.hpp"

namespace tessaron_curl_client::downloader {
namespace {

using namespace std::chrono_literals;
using client::Client;
using tessaron_error::testing::failure_of;
using testing::FakeEngine;
using testing::FakeEngineControl;

using Collector = testing::Results<int>;

// A cache that answers the URLs it was told, and records what it was offered.
class ScriptedCache final : public cache::RequestCache<int> {
 public:
  struct Log {
    std::mutex mu;
    std::vector<std::string> checked;
    std::vector<std::string> offered;
  };
  ScriptedCache(std::set<std::string> answers, std::shared_ptr<Log> log) : answers_(std::move(answers)), log_(std::move(log)) {}
  std::optional<DownloadResponse> check_cache(const DownloadRequest<int>& request) override {
    std::lock_guard lock(log_->mu);
    log_->checked.push_back(request.url);
    if (answers_.count(request.url) == 0) return std::nullopt;
    return DownloadResponse{200, ByteBuffer::copy_of({reinterpret_cast<const std::uint8_t*>("cached"), 6}),
                            std::string("ray"), false};
  }
  void cache_result(const DownloadResult<int>& result) override {
    std::lock_guard lock(log_->mu);
    log_->offered.push_back(result.request.url);
  }

 private:
  std::set<std::string> answers_;
  std::shared_ptr<Log> log_;
};

// A cache that keeps the first 200 answer of each URL it was told, for one
// later request, as the chunk request cache keeps a chunk the plan repeats.
class KeepingCache final : public cache::RequestCache<int> {
 public:
  explicit KeepingCache(std::set<std::string> keeps) : keeps_(std::move(keeps)) {}
  std::optional<DownloadResponse> check_cache(const DownloadRequest<int>& request) override {
    const auto found = stored_.find(request.url);
    if (found == stored_.end()) return std::nullopt;
    DownloadResponse response = std::move(found->second);
    stored_.erase(found);
    return response;
  }
  void cache_result(const DownloadResult<int>& result) override {
    if (!result.is_response() || result.response().response_code != 200) return;
    if (keeps_.erase(result.request.url) != 0) stored_.emplace(result.request.url, result.response().clone());
  }
  bool keeps_answer_for(const DownloadRequest<int>& request) override { return keeps_.count(request.url) != 0; }

 private:
  std::set<std::string> keeps_;
  std::map<std::string, DownloadResponse> stored_;
};

class WorkerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeEngineControl> control = std::make_shared<FakeEngineControl>();
  std::shared_ptr<Collector> results = Collector::make();
  testing::FakeClock clock;
  config::ClientConfig config = [] {
    config::ClientConfig c;
    c.initial_host_connections = 2;
    c.min_host_connections = 2;
    c.max_host_connections = 2;
    c.pipeline_length = 1;  // two transfers at once
    return c;
  }();

  Client<int> start(std::unique_ptr<cache::RequestCache<int>> cache = nullptr,
                    std::function<void(DownloadResult<int>)> on_result = nullptr) {
    return Client<int>::with_engine(on_result ? on_result : results->on_result(results), config, std::move(cache),
                                    results->on_exit(results), std::make_unique<FakeEngine>(control), clock.clock(),
                                    tessaron_base::byte_buffer::BufferPool::create());
  }

  static std::vector<DownloadRequest<int>> requests(const std::vector<std::string>& paths) {
    std::vector<DownloadRequest<int>> out;
    int payload = 0;
    for (const std::string& p : paths) out.push_back({"http://h" + p, payload++});
    return out;
  }
};

TEST_F(WorkerTest, EveryRequestGetsOneResultWithinTheActiveLimit) {
  Client<int> client = start();
  client.enqueue_batch(requests({"/a", "/b", "/c", "/404", "/error"}));
  client.enqueue_one({"http://h/f", 5});
  client.enqueue_batch({});
  ASSERT_TRUE(results->wait_for(6));
  const auto got = results->take();
  std::vector<int> payloads;
  for (const auto& r : got) payloads.push_back(r.request.payload);
  EXPECT_EQ(payloads, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(control->most_active, 2u);
  ASSERT_TRUE(got[0].is_response());
  EXPECT_EQ(got[0].response().response_code, 200u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].response().data.data()), got[0].response().data.size()),
            "http://h/a");
  EXPECT_FALSE(got[0].response().cache_hit);
  EXPECT_EQ(got[3].response().response_code, 404u);
  ASSERT_FALSE(got[4].is_response());
  EXPECT_EQ(got[4].error().code, 28);
  EXPECT_EQ(got[4].error().debug(),
            "Error { description: \"Timeout was reached\", code: 28, extra: Some(\"Operation timed out\") }");
  client.stop();
  EXPECT_TRUE(results->wait_for_exit());
  EXPECT_EQ(results->exit_error(), std::nullopt);
}

// libcurl queues the transfers beyond the host limit in an order of its own,
// in which one can wait behind thousands started after it: the engine is
// handed no more than the limit, and the rest start from the worker's queue
// in the order they came, as slots free.
TEST_F(WorkerTest, TheEngineIsHandedNoMoreTransfersThanTheHostLimitAndTheRestStartInOrder) {
  control->auto_complete = false;
  config.initial_host_connections = 3;
  config.min_host_connections = 3;
  config.max_host_connections = 3;
  config.pipeline_length = 5;  // up to 15 "active" if the limit were the product
  Client<int> client = start();
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) paths.push_back("/" + std::to_string(i));
  client.enqueue_batch(requests(paths));
  ASSERT_TRUE(control->wait_until([&] { return control->started.size() >= 3; }));
  std::this_thread::sleep_for(30ms);  // several passes of the loop
  {
    std::lock_guard lock(control->mu);
    EXPECT_EQ(control->started.size(), 3u) << ::testing::PrintToString(control->started);
  }
  // Finish what runs until all ten are harvested.
  while (true) {
    ASSERT_TRUE(control->wait_until([&] {
      return control->finished.size() == 10 ||
             std::any_of(control->active.begin(), control->active.end(), [](const auto& r) { return !r.done; });
    }));
    {
      std::lock_guard lock(control->mu);
      if (control->finished.size() == 10) break;
    }
    control->finish_all();
  }
  ASSERT_TRUE(results->wait_for(10));
  EXPECT_EQ(control->most_active, 3u);
  std::vector<std::string> urls;
  for (const std::string& p : paths) urls.push_back("http://h" + p);
  EXPECT_EQ(control->started, urls);
  client.stop();
  EXPECT_TRUE(results->wait_for_exit());
}

// Stop ends the transfers in flight at once instead of letting them run to
// their ends: a pause must not go on carrying bytes that no one takes.
TEST_F(WorkerTest, StopEndsTheTransfersInFlightAtOnceAndDropsThePending) {
  control->auto_complete = false;
  Client<int> client = start();
  client.enqueue_batch(requests({"/1", "/2", "/3", "/4", "/5"}));
  ASSERT_TRUE(control->wait_until([&] { return control->started.size() == 2; }));
  client.stop();
  client.stop();  // a second stop sends nothing more
  // Nothing finishes the two transfers: the stop alone ends them.
  ASSERT_TRUE(results->wait_for_exit());
  EXPECT_EQ(control->aborted, (std::vector<std::string>{"http://h/1", "http://h/2"}));
  EXPECT_TRUE(control->finished.empty());
  const auto got = results->take();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& r : got) {
    ASSERT_FALSE(r.is_response());
    EXPECT_EQ(r.error().extra, "the download client stopped");
  }
  EXPECT_EQ(control->started, (std::vector<std::string>{"http://h/1", "http://h/2"}));
  EXPECT_EQ(results->exit_error(), std::nullopt);
  EXPECT_TRUE(client.wait_for_exit(10s));
  EXPECT_TRUE(control->destroyed);
}

TEST_F(WorkerTest, StopWhileIdleEndsAtOnce) {
  Client<int> client = start();
  client.stop();
  EXPECT_TRUE(client.wait_for_exit(10s));
  EXPECT_TRUE(results->wait_for_exit(0ms));
  EXPECT_EQ(results->exit_error(), std::nullopt);
  EXPECT_TRUE(control->started.empty());
  client.stop();  // the worker is gone: still fine
}

TEST_F(WorkerTest, RequestsAfterStopAreRefusedAndNeverReachTheWorker) {
  control->auto_complete = false;
  Client<int> client = start();
  client.enqueue_one({"http://h/first", 1});
  ASSERT_TRUE(control->wait_until([&] { return control->started.size() == 1; }));
  client.stop();
  EXPECT_EQ(failure_of([&] { client.enqueue_one({"http://h/late", 2}); }).display(),
            "The worker is already stopped and can no longer take requests.");
  EXPECT_EQ(failure_of([&] { client.enqueue_batch(requests({"/late"})); }).display(),
            "The worker is already stopped and can no longer take requests.");
  control->finish_all();
  ASSERT_TRUE(results->wait_for_exit());
  EXPECT_EQ(control->started, (std::vector<std::string>{"http://h/first"}));
}

TEST_F(WorkerTest, DroppingTheClientStopsTheWorkerWhichOutlivesIt) {
  control->auto_complete = false;
  {
    Client<int> client = start();
    client.enqueue_batch(requests({"/1", "/2", "/3"}));
    ASSERT_TRUE(control->wait_until([&] { return control->started.size() == 2; }));
  }  // the queue closes with the client
  ASSERT_TRUE(results->wait_for_exit());
  EXPECT_EQ(results->count(), 2u);
  EXPECT_EQ(control->aborted.size(), 2u);
}

TEST_F(WorkerTest, CacheHitsAreAnsweredAtOnceWithoutASlotAndAreNotOffered) {
  control->auto_complete = false;
  config.initial_host_connections = config.min_host_connections = config.max_host_connections = 1;
  auto log = std::make_shared<ScriptedCache::Log>();
  Client<int> client = start(std::make_unique<ScriptedCache>(std::set<std::string>{"http://h/hit"}, log));
  client.enqueue_batch(requests({"/net", "/hit", "/net2"}));
  ASSERT_TRUE(control->wait_until([&] { return control->started.size() == 1; }));
  std::this_thread::sleep_for(20ms);
  {
    // The one slot is taken: the hit waits in the queue like any request.
    std::lock_guard lock(log->mu);
    EXPECT_EQ(log->checked, (std::vector<std::string>{"http://h/net"}));
  }
  {
    // The worker reads the mode under the lock.
    std::lock_guard lock(control->mu);
    control->auto_complete = true;
  }
  control->finish_all();
  ASSERT_TRUE(results->wait_for(3));
  const auto got = results->take();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].request.url, "http://h/hit");
  EXPECT_TRUE(got[1].response().cache_hit);
  EXPECT_EQ(got[1].response().cf_ray, "ray");
  EXPECT_EQ(got[1].metrics, std::nullopt);
  std::lock_guard lock(log->mu);
  EXPECT_EQ(log->offered, (std::vector<std::string>{"http://h/net", "http://h/net2"}));
  EXPECT_EQ(control->started, (std::vector<std::string>{"http://h/net", "http://h/net2"}));
}

// A request for an object whose download runs, and whose answer the cache
// keeps, waits for that download without taking a slot, and the cache
// answers it; when the first download leaves the cache nothing, it goes on
// its own.
TEST_F(WorkerTest, ARequestForAnObjectOnItsWayWaitsForItInsteadOfFetchingItAgain) {
  struct Case {
    std::string path;
    std::size_t starts;  // of the repeated URL
    bool second_from_cache;
  };
  for (const Case& c : {Case{"/dup", 1, true}, Case{"/dup/error", 2, false}, Case{"/dup/404", 2, false}}) {
    SCOPED_TRACE(c.path);
    control = std::make_shared<FakeEngineControl>();
    control->auto_complete = false;
    results = Collector::make();
    const std::string url = "http://h" + c.path;
    Client<int> client = start(std::make_unique<KeepingCache>(std::set<std::string>{url}));
    client.enqueue_batch(requests({c.path, c.path, "/other"}));
    ASSERT_TRUE(control->wait_until([&] { return control->started.size() == 2; }));
    {
      std::lock_guard lock(control->mu);
      EXPECT_EQ(control->started, (std::vector<std::string>{url, "http://h/other"}));
      control->auto_complete = true;
    }
    control->finish_all();
    ASSERT_TRUE(results->wait_for(3));
    std::map<int, DownloadResult<int>> got;
    for (auto& r : results->take()) got.emplace(r.request.payload, std::move(r));
    ASSERT_EQ(got.size(), 3u);
    {
      std::lock_guard lock(control->mu);
      EXPECT_EQ(std::count(control->started.begin(), control->started.end(), url), c.starts);
    }
    EXPECT_EQ(got.at(1).is_response() && got.at(1).response().cache_hit, c.second_from_cache);
    EXPECT_EQ(got.at(0).is_response(), got.at(1).is_response());
    client.stop();
    ASSERT_TRUE(results->wait_for_exit());
  }
}

// The clock moves inside the result callback, which runs on the worker thread
// before the pass evaluates the throttler: each evaluation sees exactly the
// marks the test intends.
TEST_F(WorkerTest, TheThrottlerCountsTransferErrorsAndMovesTheHostLimit) {
  auto& logs = tessaron_logging::testing::LogCapture::instance();
  logs.clear();
  config.initial_host_connections = 6;
  config.min_host_connections = 2;
  config.max_host_connections = 40;
  const auto record = results->on_result(results);
  const testing::FakeClock tick = clock;
  Client<int> client = start(nullptr, [record, tick](DownloadResult<int> r) {
    if (r.request.payload == 9 || r.request.payload == 109) tick.advance(10s);
    record(std::move(r));
  });
  // Ten transfer errors: the newest window is all failures, 6 - 15 clamps to 2.
  std::vector<DownloadRequest<int>> failing;
  for (int i = 0; i < 10; ++i) failing.push_back({"http://h/error", i});
  client.enqueue_batch(std::move(failing));
  ASSERT_TRUE(results->wait_for(10));
  ASSERT_TRUE(control->wait_until([&] { return !control->host_limits.empty(); }));
  EXPECT_EQ(control->host_limits, (std::vector<std::size_t>{2}));
  EXPECT_EQ(logs.messages(tessaron_logging::Level::Info, "tessaron_curl_client::downloader::worker"),
            (std::vector<std::string>{"[update_concurrency] updating concurrency from 6 to 2"}));

  // Responses count as successes whatever their status: a window of 404s
  // raises the limit by 5. (The second passes 10 s after the first window
  // began, so they count in a window of their own.)
  clock.advance(1s);
  std::vector<DownloadRequest<int>> missing;
  for (int i = 100; i < 110; ++i) missing.push_back({"http://h/404", i});
  client.enqueue_batch(std::move(missing));
  ASSERT_TRUE(results->wait_for(20));
  ASSERT_TRUE(control->wait_until([&] { return control->host_limits.size() == 2; }))
      << ::testing::PrintToString(control->host_limits);
  EXPECT_EQ(control->host_limits.back(), 7u);
}

TEST_F(WorkerTest, AnEngineFailureEndsTheWorkerAndReachesTheOwner) {
  control->auto_complete = false;
  Client<int> client = start();
  client.enqueue_batch(requests({"/1", "/2", "/3"}));
  ASSERT_TRUE(control->wait_until([&] { return control->started.size() == 2; }));
  {
    std::lock_guard lock(control->mu);
    control->fail_next_process = tessaron_error::Error(
        tessaron_error::ForeignFailure("curl::Error", "curl_multi_perform failed: Out of memory (code 3)", "x"));
  }
  ASSERT_TRUE(results->wait_for_exit(10s));
  const auto error = results->exit_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->display(), "curl_multi_perform failed: Out of memory (code 3)");
  EXPECT_EQ(results->count(), 0u);
  EXPECT_TRUE(client.wait_for_exit(10s));
  EXPECT_TRUE(control->destroyed);
  // The queue has no receiver any more.
  EXPECT_EQ(failure_of([&] { client.enqueue_one({"http://h/late", 9}); }).display(), "sending on a closed channel");
}

TEST_F(WorkerTest, ACrashInTheLoopArrivesAsThreadPanic) {
  Client<int> client = start(nullptr, [](DownloadResult<int>) { throw std::runtime_error("callback broke"); });
  client.enqueue_one({"http://h/a", 1});
  ASSERT_TRUE(results->wait_for_exit(10s));
  const auto error = results->exit_error();
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(tessaron_error::code(*error), 2051);
  EXPECT_EQ(error->display(), "Thread panic. name=download-worker inner=callback broke");
}

TEST_F(WorkerTest, ARefusedUrlFailsThatRequestAlone) {
  control->refused_urls = {"http://h/bad"};
  auto log = std::make_shared<ScriptedCache::Log>();
  Client<int> client = start(std::make_unique<ScriptedCache>(std::set<std::string>{}, log));
  client.enqueue_batch(requests({"/bad", "/good"}));
  ASSERT_TRUE(results->wait_for(2));
  const auto got = results->take();
  ASSERT_FALSE(got[0].is_response());
  EXPECT_EQ(got[0].error().code, 3);
  EXPECT_EQ(got[0].request.payload, 0);
  EXPECT_TRUE(got[1].is_response());
  std::lock_guard lock(log->mu);
  EXPECT_EQ(log->offered.size(), 2u);  // offered like any network result
}

TEST_F(WorkerTest, AnInvalidConfigurationIsRefusedBeforeAnyThreadStarts) {
  config.pipeline_length = 0;
  EXPECT_EQ(failure_of([&] { start(); }).display(), "invalid config, pipeline_length (0) must be greater than 0");
  EXPECT_FALSE(results->wait_for_exit(0ms));
}

}  // namespace
}  // namespace tessaron_curl_client::downloader
