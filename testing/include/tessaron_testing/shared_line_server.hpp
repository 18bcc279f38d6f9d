// A content server behind one slow line that all its connections share
// (testing/shared_line/shared_line_server.py, whose text documents what it
// serves, how the line is shared and each shape exactly), run as a child
// process with Debian's python3: the files under a directory at their
// relative paths, every byte of every answer through one token bucket of a
// given rate, and, off the line, answers that stall or dribble.
//
// The shapes real lines have, each off unless asked for in `Options`: byte
// ranges (206/416 with ETag and Last-Modified), a rate that swings on a
// schedule, an uneven line that starves answers in turn, answers whose head
// or first body byte comes late, and a window in which every path but some
// is answered 500.
//
//   tessaron_testing::SharedLineServer line(dir, 150 * 1024);
//   ... GET line.url("/apps/1/blocks/ABC?any=query") from many connections ...
//   SharedLineServer::Stats stats = line.stats();   // bytes carried, answers cut
//
// A client has every byte of an answer before the server has counted it:
// `stats()` first waits until every answer the server began is counted
// (whole or cut), so that figures read after the client returned are final.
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
#include <optional>
#include <string>
#include <vector>

#include "fs/fd.hpp"
#include "launcher/launcher.hpp"

namespace tessaron_testing {

class SharedLineServer {
 public:
  struct Options {
    // The line's rate; 0 is a line without a limit.
    std::uint64_t bytes_per_second = 0;
    // A swinging line: when not empty, the rate follows these phases,
    // repeated for ever from the first byte the line carries, instead of
    // `bytes_per_second`. A phase of 0 carries nothing; some phase must
    // carry something. {{2s, 2 MiB}, {10s, 10 KiB}}: 2 s at 2 MiB/s, 10 s
    // at 10 KiB/s, and again.
    struct Phase {
      std::chrono::milliseconds length;
      std::uint64_t bytes_per_second;
    };
    std::vector<Phase> swing;
    // An uneven line: in each `period`, a rotating run of round(`share` * n)
    // of the n answers on the line (at least one, never all) is starved to
    // `trickle` bytes per second each (0: nothing) while the others share
    // the line; the run moves on every period, so that each answer starves
    // in turn. Off while `period` is 0.
    struct Uneven {
      std::chrono::milliseconds period{0};
      double share = 0.5;
      std::uint64_t trickle = 512;
    } uneven;
    // Answer "Range: bytes=N-", "N-M" and "-N" with 206 and Content-Range,
    // a range past the end with 416 and "Content-Range: bytes */TOTAL";
    // every file answer then carries Accept-Ranges, ETag and Last-Modified
    // (and If-Range is honoured). Off: Range is ignored (still recorded).
    bool ranges = false;
    // Answers that start late: the status line and headers held back `head`,
    // or the first body byte held back `body`, on the paths (without query)
    // where the Python regular expression `paths` finds a match; every path
    // when it is empty. A client that leaves during the hold cuts the answer.
    struct Late {
      std::chrono::milliseconds head{0};
      std::chrono::milliseconds body{0};
      std::string paths;
    } late;
    // For `length` from the first request for a file, every answer is 500
    // except on the paths where the Python regular expression `except`
    // finds a match (empty: none excepted). Off while `length` is 0.
    struct FailWindow {
      std::chrono::milliseconds length{0};
      std::string except;
    } fail;
    // The server ends by itself after this long, whatever happens.
    int max_seconds = 3600;
  };

  // Throws std::runtime_error when the server does not start within 20 s,
  // or refuses an option (the reason is on the standard error).
  SharedLineServer(const std::filesystem::path& root, const Options& options);
  // A plain line of `bytes_per_second` (0: no limit).
  SharedLineServer(const std::filesystem::path& root, std::uint64_t bytes_per_second, int max_seconds = 3600);
  ~SharedLineServer();
  SharedLineServer(const SharedLineServer&) = delete;
  SharedLineServer& operator=(const SharedLineServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "") const;

  // One answer, in the order the answers began.
  struct Answer {
    unsigned status = 0;
    std::uint64_t body_bytes = 0;  // body bytes sent
    bool in_flight = false;        // neither whole nor cut yet
    bool cut = false;              // ended before its last byte
    std::string path;              // as requested, without the query
    std::optional<std::string> range;  // the Range header, when asked
  };
  // What crossed the line so far (the server's STATS and ANSWERS). The
  // /_stall and /_dribble answers are not counted.
  struct Stats {
    std::uint64_t answers = 0;     // begun
    std::uint64_t whole = 0;       // every byte sent
    std::uint64_t cut = 0;         // the client went before the last byte
    std::uint64_t in_flight = 0;   // begun, neither whole nor cut yet
    std::uint64_t bytes = 0;       // every byte sent, headers included
    std::uint64_t body_bytes = 0;  // body bytes sent
    double seconds = 0;            // from the first answer to the last byte sent
    std::vector<Answer> each;
  };
  // The figures once no answer is in flight, waiting at most `settle` for
  // that (0: the figures as they are now, for a look while answers flow).
  // Answers still in flight at the limit show in `in_flight`: a test that
  // needs final figures checks that it is 0.
  // Throws std::runtime_error when the server does not answer in time.
  Stats stats(std::chrono::milliseconds settle = std::chrono::seconds(10));

 private:
  // Sends `command` and a newline to the server.
  void send(const std::string& command);
  // The server's next line of output, waiting at most `limit`.
  std::string command_reply(std::chrono::milliseconds limit);

  // In this order, so that the server's input closes before the child is
  // dropped (which kills one that is still running).
  launcher::Child child_{-1};
  tessaron_fs::Fd to_server_;
  tessaron_fs::Fd from_server_;
  std::string pending_;  // read from the server past the last whole line
  int port_ = 0;
};

}  // namespace tessaron_testing
