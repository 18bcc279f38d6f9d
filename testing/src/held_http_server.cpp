/*
 * Holds one HTTP connection at a time on a loopback port and lets the caller decide when, and with
 * which raw bytes, it is answered. take_request() accepts a connection and leaves it open in
 * connection_; answer() writes to that connection and closes it. There is no thread here, so a
 * client that blocks until its answer comes has to run on another thread or in another process.
 */
#include "tessaron_testing/held_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <stdexcept>

namespace tessaron_testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable or `deadline` passes; false on the latter.
bool held_server_wait_readable(int fd, Clock::time_point deadline) {
  // The time left is worked out again on each turn, so a signal that interrupts poll() does not
  // extend the deadline. A poll() error other than EINTR also gives false.
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

char held_server_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The Content-Length a request head announces; 0 when none.
std::size_t held_server_content_length(const std::string& head) {
  std::string lower;
  for (const char c : head) lower += held_server_lower(c);
  // The leading line break lets the name match only at the start of a header line, and the 17
  // added below is the length of this pattern. For "Content-Length: 12" the loop skips the space,
  // then n becomes 1 and 12.
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  std::size_t n = 0;
  for (std::size_t i = at + 17; i < lower.size() && lower[i] != '\r'; ++i) {
    if (lower[i] >= '0' && lower[i] <= '9') n = n * 10 + static_cast<std::size_t>(lower[i] - '0');
  }
  return n;
}

}  // namespace

HeldHttpServer::HeldHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back after bind().
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

HeldHttpServer::~HeldHttpServer() {
  if (connection_ >= 0) ::close(connection_);
  ::close(listener_);
}

std::string HeldHttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool HeldHttpServer::take_request(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // A request that was never answered loses its connection here, before the next one is accepted.
  if (connection_ >= 0) ::close(connection_);
  connection_ = -1;
  head_.clear();
  if (!held_server_wait_readable(listener_, deadline)) return false;
  connection_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection_ < 0) return false;
  std::string received;
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  while (true) {
    if (head_end == std::string::npos) {
      head_end = received.find("\r\n\r\n");
      if (head_end != std::string::npos) head_ = received.substr(0, head_end + 4);
    }
    // With a head of 60 bytes that announces 12, the request is complete at 72 received bytes. On
    // a timeout in the middle of a request connection_ stays open, so answer() can still write to
    // it.
    if (head_end != std::string::npos && received.size() >= head_.size() + held_server_content_length(head_)) {
      return true;
    }
    if (!held_server_wait_readable(connection_, deadline)) return false;
    const ssize_t n = ::recv(connection_, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

void HeldHttpServer::answer(std::string_view raw) {
  if (connection_ < 0) return;
  while (!raw.empty()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a client that
    // hung up show as an error instead of SIGPIPE.
    const ssize_t n = ::send(connection_, raw.data(), raw.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    raw.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(connection_);
  connection_ = -1;
}

std::optional<SocketDescriptors> HeldHttpServer::sockets_during_request(std::string_view raw) {
  if (!take_request()) return std::nullopt;
  // Taken between request and answer, while connection_ is still open.
  SocketDescriptors during = socket_descriptors();
  answer(raw);
  return during;
}

bool HeldHttpServer::has_waiting_connection() const {
  // Sees a connection that is queued but not yet accepted, and leaves it in the queue; the zero
  // timeout makes this return at once.
  pollfd p{listener_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace tessaron_testing
