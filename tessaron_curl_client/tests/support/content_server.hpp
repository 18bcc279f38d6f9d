// The scripted content server of these tests (content_server.py), run as a
// child process with Debian's python3, started by the launcher. It listens on
// 127.0.0.1 on a port of its own and ends when this object goes (its standard
// input closes; killed when it has not ended five seconds later), or by
// itself after two idle minutes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fs/fd.hpp"
#include "launcher/launcher.hpp"

namespace tessaron_curl_client::testing {

class ContentServer {
 public:
  // Throws std::runtime_error when the server does not start within 20 s.
  ContentServer();
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path) const;
  // The same on the control port, whose connections are never counted.
  std::string control_url(const std::string& path) const;

  struct Stats {
    // Connections open at each accept, the new one not counted, in order.
    std::vector<int> accepts;
    int open = 0;
    // Of the /ranged paths: body bytes sent, and the Range header of each
    // request ("" for none), by path (without the query).
    std::map<std::string, std::uint64_t> ranged_bytes;
    std::map<std::string, std::vector<std::string>> ranges;
  };
  Stats stats() const;

 private:
  // Declared in this order so that the server's input closes before the
  // child is dropped (which kills one that is still running).
  launcher::Child child_{-1};
  tessaron_fs::Fd stdin_;
  std::uint16_t port_ = 0;
  std::uint16_t control_port_ = 0;
};

// The body of a plain GET (a blocking libcurl easy transfer); throws
// std::runtime_error on failure.
std::string http_get(const std::string& url);

}  // namespace tessaron_curl_client::testing
