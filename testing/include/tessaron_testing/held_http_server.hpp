// An HTTP server inside the test process that answers only when the test says
// so, to look at the process while a client's request is open (which
// descriptors it holds, for example).
//
//   tessaron_testing::HeldHttpServer server;            // listening on 127.0.0.1
//   std::thread client([&] { ... request server.url() + "/x" ... });
//   ASSERT_TRUE(server.take_request());                 // the request is open now
//   ... look at the process ...
//   server.answer("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
//   client.join();
//
// One exchange at a time: `take_request` accepts the next connection and
// reads the head of its request and the body its Content-Length announces;
// `answer` writes raw bytes and closes that connection. Every descriptor is
// close-on-exec, so that the server's own sockets never count as leaked.
// Every wait is bounded.
//
// Thread rule: one thread drives the server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron_testing/descriptors.hpp"

namespace tessaron_testing {

class HeldHttpServer {
 public:
  // Throws std::runtime_error when it cannot listen on 127.0.0.1.
  HeldHttpServer();
  ~HeldHttpServer();
  HeldHttpServer(const HeldHttpServer&) = delete;
  HeldHttpServer& operator=(const HeldHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string url() const;
  int port() const noexcept { return port_; }

  // Waits for the next request, at most `limit`; true once its head (and its
  // announced body) has been read. The request's head is in `last_head`.
  bool take_request(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& last_head() const noexcept { return head_; }

  // Sends `raw` on the connection of the request taken, then closes it.
  void answer(std::string_view raw);

  // Takes the next request, reads the process's sockets while it is open,
  // then answers it with `raw`. None when no request came within 10 s.
  std::optional<SocketDescriptors> sockets_during_request(std::string_view raw);

  // True when a client has connected and not been taken yet (looked at
  // without waiting: a loopback connect is queued before connect returns).
  bool has_waiting_connection() const;

 private:
  int listener_ = -1;
  int connection_ = -1;
  int port_ = 0;
  std::string head_;
};

}  // namespace tessaron_testing
