#include "curl_setup/curl_setup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "tessaron_testing/descriptors.hpp"
#include "tessaron_testing/held_http_server.hpp"

namespace curl_setup {
namespace {

TEST(CurlSetupTest, RefusedSchemeNamesEverySchemeButHttpAndHttps) {
  struct Case {
    const char* url;
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/x", std::nullopt},
      {"https://127.0.0.1/x?a=b", std::nullopt},
      {"HTTP://127.0.0.1/x", std::nullopt},
      {"gopher://127.0.0.1:70/_line", "gopher"},
      {"GOPHER://127.0.0.1:70/_line", "gopher"},
      {"file:///etc/passwd", "file"},
      {"dict://127.0.0.1:2628/d:x", "dict"},
      {"madeup://127.0.0.1/x", "madeup"},
      // Without a scheme libcurl guesses one from the host name.
      {"127.0.0.1/x", std::nullopt},
      {"ftp.example.invalid/x", "ftp"},
      // Not a URL: libcurl fails the transfer by itself.
      {"", std::nullopt},
      {"http://[::1/x", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(refused_scheme(c.url), c.refused) << c.url;
}

// A program the host starts while a transfer runs must inherit none of its
// sockets: neither the connection nor the multi handle's wake-up pair.
TEST(CurlSetupTest, NoSocketIsInheritableDuringATransfer) {
  tessaron_testing::HeldHttpServer server;
  CURLcode made = CURLE_OK;
  const EasyHandle easy = new_easy(&made);
  ASSERT_TRUE(easy) << curl_easy_strerror(made);
  const std::string url = server.url() + "/held";
  ASSERT_EQ(curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()), CURLE_OK);
  CURLcode result = CURLE_FAILED_INIT;
  std::thread transfer([&] { result = perform(easy.get()); });

  const auto during = server.sockets_during_request("HTTP/1.1 204 No Content\r\n\r\n");
  transfer.join();

  ASSERT_TRUE(during.has_value());
  // Listener, accepted connection, the client's connection, the wake-up pair.
  EXPECT_GE(during->all.size(), 5u);
  EXPECT_TRUE(during->inheritable.empty()) << ::testing::PrintToString(during->inheritable);
  EXPECT_EQ(result, CURLE_OK) << curl_easy_strerror(result);
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  EXPECT_EQ(status, 204);
}

TEST(CurlSetupTest, NewMultiLeavesNoInheritableSocket) {
  const MultiHandle multi = new_multi();
  ASSERT_TRUE(multi);
  const tessaron_testing::SocketDescriptors now = tessaron_testing::socket_descriptors();
  EXPECT_TRUE(now.inheritable.empty()) << ::testing::PrintToString(now.inheritable);
}

// Other schemes are refused before any byte leaves, in the URL and in a
// redirect alike.
TEST(CurlSetupTest, TransfersReachOnlyHttpAndHttps) {
  tessaron_testing::HeldHttpServer target;
  const std::string port = std::to_string(target.port());
  struct Case {
    std::string name;
    std::string url;
    std::string redirect_to;  // "": the URL is requested directly
  };
  const Case cases[] = {
      {"gopher", "gopher://127.0.0.1:" + port + "/_injected%0d%0aline", ""},
      {"file", "file:///etc/hostname", ""},
      {"dict", "dict://127.0.0.1:" + port + "/d:word", ""},
      {"redirect to gopher", "", "gopher://127.0.0.1:" + port + "/_injected"},
      {"redirect to file", "", "file:///etc/hostname"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const EasyHandle easy = new_easy();
    ASSERT_TRUE(easy);
    tessaron_testing::HeldHttpServer redirector;
    const std::string url = c.redirect_to.empty() ? c.url : redirector.url() + "/moved";
    curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
    CURLcode result = CURLE_OK;
    std::thread transfer([&] { result = perform(easy.get()); });
    if (!c.redirect_to.empty()) {
      EXPECT_TRUE(redirector.take_request());
      redirector.answer("HTTP/1.1 302 Found\r\nLocation: " + c.redirect_to + "\r\nContent-Length: 0\r\n\r\n");
    }
    transfer.join();
    EXPECT_EQ(result, CURLE_UNSUPPORTED_PROTOCOL) << curl_easy_strerror(result);
    EXPECT_FALSE(target.has_waiting_connection());
  }
}

}  // namespace
}  // namespace curl_setup
