// The login's one-request listener: which connection decides, the head cap,
// malformed requests, the answer it writes and its descriptors.
#include "tessaron/credentials/loopback_listener.hpp"

#include <fcntl.h>

#include <chrono>
#include <deque>
#include <string>

#include <gtest/gtest.h>

#include "credentials/raw_connection.hpp"
#include "tessaron_error/testing/failure_of.hpp"

namespace tessaron::credentials {
namespace {

using namespace std::chrono_literals;
using tessaron_error::IoFailure;
using tessaron_error::testing::failure_of;
using test_support::get_request;
using test_support::RawConnection;

// Long enough for any loopback exchange; only reached when a test fails.
constexpr auto kLimit = 10s;

TEST(LoopbackListener, ListensOnLoopbackCloseOnExecAndRefusesATakenPort) {
  // Port 0 lets the system pick a free port; port() must then report the real number, which the
  // other tests connect to.
  LoopbackListener listener(0);
  EXPECT_NE(listener.port(), 0);
  // Without close-on-exec, a program started during the login would inherit the listening socket
  // and could keep the port taken after the login ends.
  EXPECT_TRUE(::fcntl(listener.native_handle(), F_GETFD) & FD_CLOEXEC);
  const tessaron_error::Error e = failure_of([&] { LoopbackListener second(listener.port()); });
  ASSERT_NE(e.as<IoFailure>(), nullptr);
  EXPECT_EQ(e.as<IoFailure>()->raw_os_error(), EADDRINUSE);
}

TEST(LoopbackListener, AnswersTheRequestAndClosesItsConnection) {
  LoopbackListener listener(0);
  RawConnection browser(listener.port());
  // Sending before next_request works in a single thread because the backlog accepts the
  // connection and the kernel holds the bytes.
  browser.send_request(get_request("/?code=c&state=s"));
  const RequestHead head = listener.next_request(kLimit);
  EXPECT_EQ(head.method, "GET");
  EXPECT_EQ(head.target, "/?code=c&state=s");
  // The value is written as given, with its space unescaped. The listener itself adds
  // Content-Length and Connection: close.
  listener.respond(302, "Found", tessaron_http::Headers{{"Location", "https://store.example/a b"}});
  EXPECT_EQ(browser.read_all(),
            "HTTP/1.1 302 Found\r\nLocation: https://store.example/a b\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(LoopbackListener, TheFirstWholeHeadDecidesWhateverConnectionCarriesIt) {
  LoopbackListener listener(0);
  // A browser's spare connection that never carries a request, one that
  // closes unused, one still sending its head, then the real request.
  RawConnection spare(listener.port());
  RawConnection closed(listener.port());
  closed.close();
  RawConnection partial(listener.port());
  partial.send("GET /partial HTTP/1.1\r\nHost: x\r\n");
  RawConnection browser(listener.port());
  browser.send("POST /cb?state=1 HTTP/1.0\n\n");  // bare line feeds are taken too
  // The three earlier connections are ahead in the backlog, so a listener that served them one
  // after another would wait on the silent one until the limit.
  const RequestHead head = listener.next_request(kLimit);
  EXPECT_EQ(head.method, "POST");
  EXPECT_EQ(head.target, "/cb?state=1");
}

TEST(LoopbackListener, TheOldestWaitingConnectionMakesRoomForANewOne) {
  LoopbackListener listener(0);
  std::deque<RawConnection> idle;
  // With the browser this makes kMaxConnections + 2 connections, two too many. If the maximum were
  // 4, five idle ones and the browser would make six, and idle[0] and idle[1] would have to go.
  // The deque builds each connection in place and never moves it.
  for (std::size_t i = 0; i < LoopbackListener::kMaxConnections + 1; ++i) idle.emplace_back(listener.port());
  RawConnection browser(listener.port());
  browser.send(get_request("/late"));
  EXPECT_EQ(listener.next_request(kLimit).target, "/late");
  // The two oldest were closed by the listener, the rest still wait.
  EXPECT_EQ(idle[0].read_all(), "");
  EXPECT_EQ(idle[1].read_all(), "");
}

TEST(LoopbackListener, AHeadUpToTheCapIsTakenALongerOneIsAnswered431) {
  const std::string start = "GET /x HTTP/1.1\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // Makes the head exactly as long as the cap, which includes the closing blank line: 65536 - 25 -
  // 4 = 65507 fill bytes. One more byte gives 65537 and is refused below.
  const std::size_t fill = LoopbackListener::kMaxHeadBytes - start.size() - end.size();
  {
    LoopbackListener listener(0);
    RawConnection browser(listener.port());
    browser.send(start + std::string(fill, 'a') + end);
    EXPECT_EQ(listener.next_request(kLimit).target, "/x");
  }
  LoopbackListener listener(0);
  RawConnection browser(listener.port());
  browser.send_request(start + std::string(fill + 1, 'a') + end);
  const tessaron_error::Error e = failure_of([&] { listener.next_request(kLimit); });
  EXPECT_EQ(e.display(), "the request head is longer than 65536 bytes");
  EXPECT_EQ(browser.read_all(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

TEST(LoopbackListener, AHeadThatNeverEndsIsCutAtTheCap) {
  LoopbackListener listener(0);
  RawConnection browser(listener.port());
  // There is no blank line and the sending side stays open, so neither an end of head nor an end
  // of stream comes. The listener must give up on size alone, or it would wait until the limit.
  browser.send("GET / HTTP/1.1\r\n" + std::string(LoopbackListener::kMaxHeadBytes + 4096, 'h'));
  EXPECT_EQ(failure_of([&] { listener.next_request(kLimit); }).display(),
            "the request head is longer than 65536 bytes");
}

TEST(LoopbackListener, ARequestLineThatIsNoHttpRequestIsAnswered400) {
  // The start of a TLS handshake, sent to a plain HTTP port.
  static constexpr char kTls[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n";
  // Each row breaks the request line in its own way, among them a missing or wrong version, an
  // extra field, a doubled space, an invalid method character and a control byte in the target.
  // The handshake is built with an explicit length because it contains zero bytes, at which a
  // plain C string would end; the - 1 drops the terminator.
  const std::string heads[] = {
      "GET /\r\n\r\n",
      "GET / HTTP/2.0\r\n\r\n",
      "GET / HTTP/1.1 extra\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      " / HTTP/1.1\r\n\r\n",
      "GET /\x01 HTTP/1.1\r\n\r\n",
      "\r\n\r\n",
      std::string(kTls, sizeof kTls - 1),
  };
  for (const std::string& head : heads) {
    LoopbackListener listener(0);
    RawConnection browser(listener.port());
    browser.send_request(head);
    const tessaron_error::Error e = failure_of([&] { listener.next_request(kLimit); });
    EXPECT_EQ(e.display(), "the request line is not METHOD SP TARGET SP HTTP/1.x") << head;
    EXPECT_EQ(browser.read_all(), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        << head;
  }
}

TEST(LoopbackListener, AWaitWithALimitEnds) {
  LoopbackListener listener(0);
  // A connection that sends nothing must neither count as a request nor stop the time limit from
  // ending the wait.
  RawConnection spare(listener.port());
  EXPECT_EQ(failure_of([&] { listener.next_request(20ms); }).display(), "no request arrived within 20 ms");
}

}  // namespace
}  // namespace tessaron::credentials
