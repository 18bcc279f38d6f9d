// A content server behind one slow line that all its connections share
// (testing/shared_line/shared_line_server.py, whose text documents what it
// serves and how the line is shared), run as a child process with Debian's
// python3: the files under a directory at their relative paths, every byte
// of every answer through one token bucket of a given rate, and, off the
// line, answers that stall or dribble.
//
//   tessaron_testing::SharedLineServer line(dir, 150 * 1024);
//   ... GET line.url("/apps/1/blocks/ABC?any=query") from many connections ...
//   SharedLineServer::Stats stats = line.stats();   // bytes carried, answers cut
//
// Lifetime: the constructor returns once the server listens on 127.0.0.1
// (port chosen by the system); the destructor closes its control channel,
// which ends it, and kills it when it has not ended five seconds later. It
// also ends by itself after `max_seconds`.
//
// Thread rule: one object, one thread at a time; the server answers any
// number of clients at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fs/fd.hpp"
#include "launcher/launcher.hpp"

namespace tessaron_testing {

class SharedLineServer {
 public:
  // `bytes_per_second` 0 is a line without a limit.
  // Throws std::runtime_error when the server does not start within 20 s.
  SharedLineServer(const std::filesystem::path& root, std::uint64_t bytes_per_second, int max_seconds = 3600);
  ~SharedLineServer();
  SharedLineServer(const SharedLineServer&) = delete;
  SharedLineServer& operator=(const SharedLineServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;

  // What crossed the line so far (the server's STATS).
  struct Stats {
    std::uint64_t answers = 0;     // begun
    std::uint64_t whole = 0;       // every byte sent
    std::uint64_t cut = 0;         // the client went before the last byte
    std::uint64_t bytes = 0;       // every byte sent, headers included
    std::uint64_t body_bytes = 0;  // body bytes sent
    double seconds = 0;            // from the first answer to the last byte sent
  };
  // Throws std::runtime_error when the server does not answer within 10 s.
  Stats stats();

 private:
  // The server's next line of output, waiting at most `limit`.
  std::string command_reply(std::chrono::seconds limit);

  // In this order, so that the server's input closes before the child is
  // dropped (which kills one that is still running).
  launcher::Child child_{-1};
  tessaron_fs::Fd to_server_;
  tessaron_fs::Fd from_server_;
  std::string pending_;  // read from the server past the last whole line
  int port_ = 0;
};

}  // namespace tessaron_testing
