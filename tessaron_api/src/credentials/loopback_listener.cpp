#include "tessaron/credentials/loopback_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cassert>
#include <cerrno>
#include <climits>
#include <deque>
#include <utility>
#include <vector>

#include "fs/fd.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::credentials::loopback_listener");

namespace tessaron::credentials {
namespace {

using Clock = std::chrono::steady_clock;
using tessaron_error::IoFailure;
using tessaron_fs::Fd;
using tessaron_fs::retry_on_eintr;

// How long one wait for room to write the answer may last.
constexpr int kSendWaitMillis = 10'000;
// After answering: how long, and how much, the rest of the peer's request
// is read before closing. Closing with unread bytes resets the connection,
// and a reset can destroy the answer before the browser reads it.
constexpr int kDrainMillis = 200;
constexpr std::size_t kDrainBytes = std::size_t{64} << 10;
// Room for more connections than wait at once, so that the oldest is pushed
// out rather than a new one left unaccepted.
constexpr int kBacklog = 64;

struct Connection {
  Fd fd;
  std::string head;  // the bytes received so far
};

[[noreturn]] void raise_invalid(std::string message) {
  tessaron_error::raise(IoFailure(IoFailure::Kind::InvalidData, std::move(message)));
}

// The offset just past the empty line that ends a head, looking for line
// ends from `from` on; npos while the head is not whole. Bare LF line ends
// count too (RFC 9112 lets a server accept them).
std::size_t head_end(std::string_view data, std::size_t from) {
  for (std::size_t i = from; i < data.size(); ++i) {
    if (data[i] != '\n' || i == 0) continue;
    if (data[i - 1] == '\n' || (i >= 2 && data[i - 1] == '\r' && data[i - 2] == '\n')) return i + 1;
  }
  return std::string_view::npos;
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// METHOD SP TARGET SP HTTP/1.x of the first line, or none.
std::optional<RequestHead> parse_request_line(std::string_view head) {
  std::string_view line = head.substr(0, head.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (method.empty()) return std::nullopt;
  for (const char c : method) {
    if (!is_token_char(c)) return std::nullopt;
  }
  if (target.empty()) return std::nullopt;
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::nullopt;
  }
  if (version.size() != 8 || version.substr(0, 7) != "HTTP/1." || version[7] < '0' || version[7] > '9') {
    return std::nullopt;
  }
  return RequestHead{std::string(method), std::string(target)};
}

// Writes all of `data`, waiting for room when the socket is full.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) tessaron_error::raise(tessaron_error::last_os_error());
    pollfd p{fd, POLLOUT, 0};
    const int ready = retry_on_eintr([&] { return ::poll(&p, 1, kSendWaitMillis); });
    if (ready < 0) tessaron_error::raise(tessaron_error::last_os_error());
    if (ready == 0) tessaron_error::raise(tessaron_error::io_error(ETIMEDOUT));
  }
}

// Ends our side and reads what the peer still sends, within the drain limits.
void drain(int fd) {
  (void)::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(kDrainMillis);
  std::size_t total = 0;
  char buffer[4096];
  while (total < kDrainBytes) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (retry_on_eintr([&] { return ::poll(&p, 1, static_cast<int>(left)); }) <= 0) return;
    const ssize_t n = retry_on_eintr([&] { return ::recv(fd, buffer, sizeof buffer, 0); });
    if (n <= 0) return;
    total += static_cast<std::size_t>(n);
  }
}

std::string answer_text(int status, std::string_view reason, const tessaron_http::Headers& headers) {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " ";
  text += reason;
  text += "\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: 0\r\nConnection: close\r\n\r\n";
  return text;
}

// Answers a request that will not be served, as well as the peer lets us.
void refuse(Connection& connection, int status, std::string_view reason) {
  try {
    write_all(connection.fd.get(), answer_text(status, reason, {}));
    drain(connection.fd.get());
  } catch (const tessaron_error::Error& e) {
    TLOG_DEBUG("[next_request] could not answer {}: {}", status, e.display());
  }
}

enum class ReadOutcome { Pending, Closed, Whole, TooLong };

// Reads what the connection has; never more than one byte past the cap.
ReadOutcome read_available(Connection& c) {
  char buffer[4096];
  while (true) {
    const std::size_t room = LoopbackListener::kMaxHeadBytes + 1 - c.head.size();
    const ssize_t n = ::recv(c.fd.get(), buffer, std::min(sizeof buffer, room), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::Pending;
      return ReadOutcome::Closed;  // reset by the peer: as good as closed
    }
    if (n == 0) return ReadOutcome::Closed;
    const std::size_t from = c.head.size() >= 3 ? c.head.size() - 3 : 0;
    c.head.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = head_end(c.head, from);
    if (end != std::string_view::npos) {
      if (end > LoopbackListener::kMaxHeadBytes) return ReadOutcome::TooLong;
      c.head.resize(end);
      return ReadOutcome::Whole;
    }
    if (c.head.size() > LoopbackListener::kMaxHeadBytes) return ReadOutcome::TooLong;
  }
}

}  // namespace

struct LoopbackListener::State {
  Fd listener;
  std::uint16_t port = 0;
  // Accepted connections without a whole head yet, oldest first.
  std::deque<Connection> waiting;
  // The connection of the request returned last, until it is answered.
  std::optional<Connection> chosen;

  // Takes every connection the backlog holds.
  void accept_waiting() {
    while (true) {
      const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        // A connection that went away before it was taken, or a signal.
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        tessaron_error::raise(tessaron_error::last_os_error());
      }
      if (waiting.size() >= kMaxConnections) waiting.pop_front();
      waiting.push_back(Connection{Fd(fd), {}});
    }
  }
};

LoopbackListener::LoopbackListener(std::uint16_t port) : state_(std::make_unique<State>()) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) tessaron_error::raise(tessaron_error::last_os_error());
  // A port left in TIME_WAIT by the last login may be taken again at once; a
  // port on which another socket listens still refuses the bind.
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    tessaron_error::raise(tessaron_error::last_os_error());
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    tessaron_error::raise(tessaron_error::last_os_error());
  }
  socklen_t length = sizeof address;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    tessaron_error::raise(tessaron_error::last_os_error());
  }
  state_->port = ntohs(address.sin_port);
  state_->listener = std::move(fd);
}

LoopbackListener::~LoopbackListener() = default;

std::uint16_t LoopbackListener::port() const noexcept { return state_->port; }

int LoopbackListener::native_handle() const noexcept { return state_->listener.get(); }

RequestHead LoopbackListener::next_request(std::optional<std::chrono::milliseconds> limit) {
  State& s = *state_;
  s.chosen.reset();
  const std::optional<Clock::time_point> deadline =
      limit ? std::optional<Clock::time_point>(Clock::now() + *limit) : std::nullopt;
  std::vector<pollfd> polled;
  while (true) {
    int timeout = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        tessaron_error::raise(
            IoFailure(IoFailure::Kind::Other, "no request arrived within " + std::to_string(limit->count()) + " ms"));
      }
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    polled.clear();
    polled.push_back(pollfd{s.listener.get(), POLLIN, 0});
    for (const Connection& c : s.waiting) polled.push_back(pollfd{c.fd.get(), POLLIN, 0});
    if (::poll(polled.data(), polled.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      tessaron_error::raise(tessaron_error::last_os_error());
    }

    // Connections in the order they came: the first whole head decides.
    std::deque<Connection> still_waiting;
    for (std::size_t i = 0; i < s.waiting.size(); ++i) {
      Connection& c = s.waiting[i];
      const ReadOutcome outcome = polled[i + 1].revents == 0 ? ReadOutcome::Pending : read_available(c);
      if (outcome == ReadOutcome::Pending) still_waiting.push_back(std::move(c));
      if (outcome == ReadOutcome::Pending || outcome == ReadOutcome::Closed) continue;  // closed: a spare connection

      // This connection decides: the others keep waiting.
      Connection decided = std::move(c);
      for (std::size_t j = i + 1; j < s.waiting.size(); ++j) still_waiting.push_back(std::move(s.waiting[j]));
      s.waiting = std::move(still_waiting);
      if (outcome == ReadOutcome::TooLong) {
        refuse(decided, 431, "Request Header Fields Too Large");
        raise_invalid("the request head is longer than " + std::to_string(kMaxHeadBytes) + " bytes");
      }
      std::optional<RequestHead> head = parse_request_line(decided.head);
      if (!head) {
        refuse(decided, 400, "Bad Request");
        raise_invalid("the request line is not METHOD SP TARGET SP HTTP/1.x");
      }
      s.chosen = std::move(decided);
      return std::move(*head);
    }
    s.waiting = std::move(still_waiting);
    if (polled[0].revents != 0) s.accept_waiting();
  }
}

void LoopbackListener::respond(int status, std::string_view reason, const tessaron_http::Headers& headers) {
  assert(state_->chosen.has_value());
  Connection connection = std::move(*state_->chosen);
  state_->chosen.reset();
  write_all(connection.fd.get(), answer_text(status, reason, headers));
  drain(connection.fd.get());
}

}  // namespace tessaron::credentials
