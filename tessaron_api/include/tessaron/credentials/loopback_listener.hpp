// The small HTTP listener of the interactive login: it listens on the IPv4
// loopback address, takes the first whole request head that any connection
// delivers, and answers that one request with a body-less answer.
//
// Why it keeps several connections: a browser may open a spare connection
// before it sends its request on another one, so the listener reads every
// accepted connection at once (poll) and the first head to complete wins;
// a connection that closes without a request is dropped silently. At most
// `kMaxConnections` connections wait at once; a newer one pushes out the
// oldest.
//
// Limits: a request head (request line and header fields, up to the empty
// line) may hold at most `kMaxHeadBytes` bytes. A longer head is answered
// "431 Request Header Fields Too Large", a head whose request line is not
// METHOD SP TARGET SP HTTP/1.x is answered "400 Bad Request"; both end the
// wait with a failure. Nothing else of the request (header fields, a body)
// is examined. Memory stays within kMaxConnections * kMaxHeadBytes.
//
// Descriptors: every socket is opened close-on-exec (the login starts the
// browser opener meanwhile); all of them are closed by the destructor, on
// every path.
//
// Thread rule: one thread drives a listener; it blocks that thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron_http/headers.hpp"

namespace tessaron::credentials {

// The request line of the request the listener took.
struct RequestHead {
  std::string method;
  // The request target as sent: path and query for a browser's request.
  std::string target;
};

class LoopbackListener {
 public:
  static constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;
  static constexpr std::size_t kMaxConnections = 16;

  // Listens on 127.0.0.1:`port`; port 0 takes one of the system's choice.
  // Throws: tessaron_error::Error holding the OS's IoFailure of the socket,
  // bind or listen call (EADDRINUSE for a port that is taken).
  explicit LoopbackListener(std::uint16_t port);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // The port it listens on.
  std::uint16_t port() const noexcept;
  // The listening socket (for tests of its flags).
  int native_handle() const noexcept;

  // Waits for the first whole request head and returns its request line; its
  // connection stays open for `respond`. Without `limit` it waits for ever.
  // Throws: tessaron_error::Error holding an IoFailure: InvalidData for a
  // head that is too long or not an HTTP/1.x request (after answering it as
  // described above), Other when `limit` passed without a request, or the
  // OS's failure of poll or accept.
  RequestHead next_request(std::optional<std::chrono::milliseconds> limit = std::nullopt);

  // Answers the request that `next_request` returned: the status line, the
  // given header fields, "Content-Length: 0" and "Connection: close", then
  // closes that connection. `reason` and the fields must be valid header
  // text (no CR or LF); the caller checks them.
  // Requires: a request was returned and not answered yet.
  // Throws: tessaron_error::Error holding the OS's IoFailure of writing (the
  // connection is closed all the same).
  void respond(int status, std::string_view reason, const tessaron_http::Headers& headers);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tessaron::credentials
