// The real transport against a local ingestion server that checks the
// request as the service's envelope endpoint would.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "crash_report/client.hpp"
#include "crash_report/testing/recording_transport.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace crash_report {
namespace {

using testing::at;
using testing::items;
using testing::str;
using namespace std::chrono_literals;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

TEST(IngestServerTest, TheServiceAcceptsTheEnvelopeAndItsAuthentication) {
  const tessaron_testing::TempDir dir("crash-report-ingest");
  const std::filesystem::path port_file = dir / "port";
  tessaron_testing::RunResult server_result;
  std::thread server([&] {
    server_result = tessaron_testing::run({tessaron_testing::kDebianPython3,
                                           std::string(TESSARON_TEST_DATA_DIR) + "/ingest_server.py",
                                           port_file.string(), kKey, "42"},
                                          {}, 40s);
  });
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(port_file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (std::filesystem::exists(port_file)) {
    const std::string port = tessaron_testing::read_file(port_file);
    ClientOptions options;
    options.dsn = "http://" + std::string(kKey) + "@127.0.0.1:" + port + "/42";
    options.release = "app@1.2.3";
    options.environment = "test";
    options.scope.set_tag("js_build_number", "77");
    ClientGuard guard = init(std::move(options));
    const Uuid id = capture_error(tessaron_error::Error(tessaron_error::TessaronError::Interrupted()));
    EXPECT_TRUE(guard.flush(20s));
    EXPECT_EQ(guard.stats().delivered, 1u);
    guard.close();

    server.join();
    ASSERT_EQ(server_result.exit_code, 0) << server_result.err;
    const auto result = tessaron_json::from_str<tessaron_json::Value>(server_result.out);
    EXPECT_TRUE(items(at(result, "errors")).empty()) << server_result.out;
    EXPECT_EQ(str(at(at(result, "event"), "event_id")), id.simple());
    EXPECT_EQ(str(at(at(at(result, "event"), "tags"), "js_build_number")), "77");
  } else {
    server.join();
    FAIL() << "the server did not start: " << server_result.err;
  }
}

}  // namespace
}  // namespace crash_report
