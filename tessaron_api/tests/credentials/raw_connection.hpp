// Test support: a stand-in for the browser's side of one connection to a
// loopback port. It connects at once (the listener's backlog takes it before
// anything accepts it), sends bytes, and reads the answer later; every wait is
// bounded by socket time-outs.
//
// Thread rule: one thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fs/fd.hpp"

namespace tessaron::credentials::test_support {

class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port)
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_) fail("socket");
    const timeval limit{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) fail("connect");
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0) fail("send");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Sends a whole request and ends this side of the connection, as a
  // client with nothing more to say (the listener then closes at once).
  void send_request(std::string_view bytes) {
    send(bytes);
    ::shutdown(fd_.get(), SHUT_WR);
  }

  // Everything until the peer closes (or ten seconds pass without a byte).
  std::string read_all() {
    std::string out;
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void close() { fd_.reset(); }

 private:
  [[noreturn]] static void fail(const char* what) {
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
  }

  tessaron_fs::Fd fd_;
};

// "GET <target> HTTP/1.1" with a Host field, as a browser sends it.
inline std::string get_request(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: test\r\n\r\n";
}

}  // namespace tessaron::credentials::test_support
