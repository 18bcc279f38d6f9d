// The real transport's handling of the host's process: nothing it opens may
// reach a program the host starts meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "crash_report/transport.hpp"
#include "tessaron_testing/held_http_server.hpp"

namespace crash_report {
namespace {

TEST(CurlTransportTest, NoSocketIsInheritableDuringADelivery) {
  tessaron_testing::HeldHttpServer server;
  const std::shared_ptr<Transport> transport = make_curl_transport();
  const std::atomic<bool> cancel{false};
  TransportResult result;
  std::thread delivery([&] {
    result = transport->send({server.url() + "/api/42/envelope/", "Sentry sentry_key=k", "{}\n"}, cancel);
  });
  const auto during = server.sockets_during_request("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  delivery.join();
  ASSERT_TRUE(during.has_value());
  EXPECT_GE(during->all.size(), 3u);  // listener, accepted connection, the transport's connection
  EXPECT_TRUE(during->inheritable.empty()) << ::testing::PrintToString(during->inheritable);
  EXPECT_TRUE(result.delivered()) << result.status << " " << result.error;
}

}  // namespace
}  // namespace crash_report
