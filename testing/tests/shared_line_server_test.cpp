// The shared-line server's shapes over real connections: what a client
// receives and what the server's figures say. The line's arithmetic (the
// bucket, the swing schedule, the rotation of starved answers, the Range
// grammar) is checked on a fake clock in shared_line_server_test.py.
#include "tessaron_testing/shared_line_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

struct Reply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One HTTP/1.1 connection to the server, read by hand so that a test sees
// exactly which bytes have arrived. Every wait is bounded.
class Connection {
 public:
  explicit Connection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect failed");
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void get(const std::string& path, const std::vector<std::string>& headers = {}) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& header : headers) request += header + "\r\n";
    request += "\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      throw std::runtime_error("send failed");
    }
  }

  // Whether a byte has arrived that is not read yet, without waiting.
  bool has_bytes() {
    if (!received_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  // Reads what has arrived, waiting at most `limit` for something; false at
  // the end of the stream.
  bool pump(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // The head of the next answer, at most `limit` from now.
  Reply head(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    std::size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
      if (Clock::now() > deadline || !pump(100ms)) throw std::runtime_error("no answer head: " + received_);
    }
    Reply reply;
    reply.status = static_cast<unsigned>(std::stoul(received_.substr(9, 3)));
    std::size_t at = received_.find("\r\n") + 2;
    while (at < end) {
      const std::size_t eol = received_.find("\r\n", at);
      const std::string line = received_.substr(at, eol - at);
      std::string name = line.substr(0, line.find(':'));
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      reply.headers[name] = line.substr(line.find(':') + 2);
      at = eol + 2;
    }
    received_.erase(0, end + 4);
    return reply;
  }

  // The next whole answer, at most `limit` from now.
  Reply answer(std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    Reply reply = head(limit);
    const std::size_t length = std::stoull(reply.headers.at("content-length"));
    while (received_.size() < length) {
      if (Clock::now() > deadline || !pump(100ms)) throw std::runtime_error("the answer's body ended early");
    }
    reply.body = received_.substr(0, length);
    received_.erase(0, length);
    return reply;
  }

 private:
  int fd_;
  std::string received_;
};

const SharedLineServer::Answer* answer_for(const SharedLineServer::Stats& stats, const std::string& path) {
  for (const auto& answer : stats.each) {
    if (answer.path == path) return &answer;
  }
  return nullptr;
}

TEST(SharedLineServerTest, RangesAreAnsweredWithOnlyTheBytesAskedAndRecorded) {
  TempDir dir;
  const std::string file = random_bytes(1000, 1);
  write_file(dir / "f", file);
  SharedLineServer::Options options;
  options.bytes_per_second = 64 * 1024;
  options.ranges = true;
  SharedLineServer line(dir.path(), options);
  Connection connection(line.port());
  connection.get("/f");
  const Reply plain = connection.answer();
  const std::string tag = plain.headers.at("etag");
  struct Case {
    std::vector<std::string> headers;
    unsigned status;
    std::string content_range;  // empty: none
    std::string body;
  };
  const std::vector<Case> cases = {
      {{"Range: bytes=10-"}, 206, "bytes 10-999/1000", file.substr(10)},
      {{"Range: bytes=10-19"}, 206, "bytes 10-19/1000", file.substr(10, 10)},
      {{"Range: bytes=990-5000"}, 206, "bytes 990-999/1000", file.substr(990)},
      {{"Range: bytes=-3"}, 206, "bytes 997-999/1000", file.substr(997)},
      {{"Range: bytes=1000-"}, 416, "bytes */1000", ""},
      {{"Range: bytes=20-10"}, 200, "", file},
      {{"Range: bytes=0-1,5-6"}, 200, "", file},
      {{"Range: bytes=5-", "If-Range: " + tag}, 206, "bytes 5-999/1000", file.substr(5)},
      {{"Range: bytes=5-", "If-Range: \"another\""}, 200, "", file},
  };
  std::uint64_t body_bytes = file.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers[0] + (c.headers.size() > 1 ? ", " + c.headers[1] : ""));
    connection.get("/f?signature=x", c.headers);
    const Reply reply = connection.answer();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.headers.count("content-range") ? reply.headers.at("content-range") : "", c.content_range);
    EXPECT_EQ(reply.headers.at("etag"), tag);
    EXPECT_TRUE(reply.body == c.body) << reply.body.size() << " bytes";
    body_bytes += c.body.size();
  }

  const SharedLineServer::Stats stats = line.stats();
  EXPECT_EQ(stats.in_flight, 0u);
  EXPECT_EQ(stats.whole, cases.size() + 1);
  EXPECT_EQ(stats.body_bytes, body_bytes);
  ASSERT_EQ(stats.each.size(), cases.size() + 1);
  EXPECT_EQ(stats.each[0].range, std::nullopt);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const SharedLineServer::Answer& answer = stats.each[i + 1];
    EXPECT_EQ(answer.path, "/f");
    EXPECT_EQ(answer.status, cases[i].status);
    EXPECT_EQ(answer.body_bytes, cases[i].body.size());
    EXPECT_EQ(answer.range, cases[i].headers[0].substr(7));
    EXPECT_FALSE(answer.cut || answer.in_flight);
  }
}

TEST(SharedLineServerTest, WithoutRangesTheWholeFileIsSentAndTheRangeAskedStillRecorded) {
  TempDir dir;
  const std::string file = random_bytes(300, 2);
  write_file(dir / "f", file);
  SharedLineServer line(dir.path(), 0);
  Connection connection(line.port());
  connection.get("/f", {"Range: bytes=100-"});
  const Reply reply = connection.answer();
  EXPECT_EQ(reply.status, 200u);
  EXPECT_TRUE(reply.body == file);
  EXPECT_EQ(reply.headers.count("etag") + reply.headers.count("accept-ranges"), 0u);
  const SharedLineServer::Stats stats = line.stats();
  ASSERT_EQ(stats.each.size(), 1u);
  EXPECT_EQ(stats.each[0].range, "bytes=100-");
  EXPECT_EQ(stats.each[0].body_bytes, 300u);
}

// The held answer's client is still there when the other answer is whole,
// and has received nothing it should not have. When it leaves, the server
// counts the held answer cut at once (stats() would otherwise wait out its
// limit and report it in flight).
TEST(SharedLineServerTest, LateAnswersHoldTheirHeadOrFirstBodyByteOnMatchingPathsOnly) {
  TempDir dir;
  write_file(dir / "late", random_bytes(5000, 3));
  write_file(dir / "f", random_bytes(5000, 4));
  for (const bool whole_head : {true, false}) {
    SCOPED_TRACE(whole_head ? "head held" : "first body byte held");
    SharedLineServer::Options options;
    (whole_head ? options.late.head : options.late.body) = 300s;
    options.late.paths = "^/la";
    SharedLineServer line(dir.path(), options);
    Connection held(line.port());
    Connection quick(line.port());
    held.get("/late?x=1");
    quick.get("/f");
    EXPECT_EQ(quick.answer().body.size(), 5000u);
    if (!whole_head) {
      const Reply head = held.head();
      EXPECT_EQ(head.status, 200u);
      EXPECT_EQ(head.headers.at("content-length"), "5000");
    }
    EXPECT_FALSE(held.has_bytes());
    const SharedLineServer::Stats during = line.stats(0ms);
    ASSERT_NE(answer_for(during, "/late"), nullptr);
    EXPECT_TRUE(answer_for(during, "/late")->in_flight);
    EXPECT_EQ(line.stats(200ms).in_flight, 1u);  // the bound holds

    held.close();
    const SharedLineServer::Stats stats = line.stats();
    EXPECT_EQ(stats.in_flight, 0u);
    EXPECT_EQ(stats.whole, 1u);
    EXPECT_EQ(stats.cut, 1u);
    ASSERT_NE(answer_for(stats, "/late"), nullptr);
    EXPECT_TRUE(answer_for(stats, "/late")->cut);
    EXPECT_EQ(answer_for(stats, "/late")->body_bytes, 0u);
  }
}

TEST(SharedLineServerTest, AWindowOfErrorsAnswers500ToAllButTheKeptPathsThenEnds) {
  TempDir dir;
  write_file(dir / "keep", "kept");
  write_file(dir / "f", "file");
  SharedLineServer::Options options;
  options.fail = {500ms, "^/keep"};
  SharedLineServer line(dir.path(), options);
  Connection connection(line.port());
  const auto first = Clock::now();
  connection.get("/f");
  EXPECT_EQ(connection.answer().status, 500u);
  connection.get("/keep?signature=x");
  const Reply kept = connection.answer();
  EXPECT_EQ(kept.status, 200u);
  EXPECT_EQ(kept.body, "kept");
  Reply later;
  const auto deadline = first + 20s;
  do {
    connection.get("/f");
    later = connection.answer();
  } while (later.status == 500 && Clock::now() < deadline);
  EXPECT_EQ(later.status, 200u);
  EXPECT_EQ(later.body, "file");
  EXPECT_GE(Clock::now() - first, 500ms);
  const SharedLineServer::Stats stats = line.stats();
  EXPECT_EQ(stats.each.front().status, 500u);
  EXPECT_EQ(stats.each.back().status, 200u);
}

// 0.25 s carrying nothing, then 0.25 s at 256 KiB/s: 64 KiB per half second.
// 16 KiB (the bucket's burst) + 128 KiB need two whole cycles and the head a
// bit of the third: at least 1.25 s, where the first phase's rate alone would
// take none and the second's 0.5 s.
TEST(SharedLineServerTest, ASwingingLineCarriesEachPhaseAtItsRate) {
  TempDir dir;
  const std::string file = random_bytes(144 * 1024, 5);
  write_file(dir / "f", file);
  SharedLineServer::Options options;
  options.swing = {{250ms, 0}, {250ms, 256 * 1024}};
  SharedLineServer line(dir.path(), options);
  Connection connection(line.port());
  const auto started = Clock::now();
  connection.get("/f");
  EXPECT_TRUE(connection.answer().body == file);
  EXPECT_GE(Clock::now() - started, 1250ms);
}

// Two answers on an uneven line whose period outlasts the test: one of them
// is starved (to nothing) while the other takes the whole line. Looked at
// between two snapshots taken after both answers have been flowing a while,
// so that the one that began first has surely been joined by the other.
TEST(SharedLineServerTest, AnUnevenLineStarvesOneAnswerWhileTheOtherTakesTheLine) {
  TempDir dir;
  write_file(dir / "a", random_bytes(1 << 20, 6));
  write_file(dir / "b", random_bytes(1 << 20, 7));
  SharedLineServer::Options options;
  options.bytes_per_second = 256 * 1024;
  options.uneven = {.period = 600s, .share = 0.5, .trickle = 0};
  SharedLineServer line(dir.path(), options);
  Connection a(line.port());
  Connection b(line.port());
  a.get("/a");
  b.get("/b");
  const auto body_of = [](const SharedLineServer::Stats& stats, const std::string& path) {
    const SharedLineServer::Answer* answer = answer_for(stats, path);
    return answer ? answer->body_bytes : 0;
  };
  // Reads both connections until the server has sent `more` body bytes
  // beyond `from`, then takes a snapshot.
  const auto after = [&](const SharedLineServer::Stats& from, std::uint64_t more) {
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      a.pump(20ms);
      b.pump(20ms);
      SharedLineServer::Stats now = line.stats(0ms);
      if (now.body_bytes >= from.body_bytes + more || Clock::now() > deadline) return now;
    }
  };
  const SharedLineServer::Stats s1 = after({}, 128 * 1024);
  const SharedLineServer::Stats s2 = after(s1, 128 * 1024);
  const SharedLineServer::Stats s3 = after(s2, 128 * 1024);
  ASSERT_EQ(s3.each.size(), 2u);
  ASSERT_GE(s3.body_bytes, s2.body_bytes + 128 * 1024);
  const std::uint64_t grew_a = body_of(s3, "/a") - body_of(s2, "/a");
  const std::uint64_t grew_b = body_of(s3, "/b") - body_of(s2, "/b");
  // A piece granted before the starving began may still go: 4 KiB.
  EXPECT_LE(std::min(grew_a, grew_b), 4096u) << grew_a << " and " << grew_b;
  EXPECT_GE(std::max(grew_a, grew_b), 124u * 1024);
}

TEST(SharedLineServerTest, AnOptionTheServerRefusesFailsTheConstructor) {
  TempDir dir;
  SharedLineServer::Options bad_pattern;
  bad_pattern.late = {1s, 0ms, "("};
  SharedLineServer::Options silent_swing;
  silent_swing.swing = {{1s, 0}};
  for (const SharedLineServer::Options& options : {bad_pattern, silent_swing}) {
    EXPECT_THROW(SharedLineServer(dir.path(), options), std::runtime_error);
  }
}

}  // namespace
}  // namespace tessaron_testing
