/*
 * Runs a Python server as a child process and talks to it over two pipes, one for commands to its
 * standard input and one for replies from its standard output. The constructor turns the options
 * into arguments, spawns the child and waits for its port line, so url() is usable once
 * construction succeeds. After that send() and command_reply() work in pairs: replies are matched
 * to commands by order alone, so all of a command's reply lines have to be read before the next
 * command goes out. Closing the command pipe starts the shutdown.
 */
#include "tessaron_testing/shared_line_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessaron_error/error.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron_testing {
namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 20s;
constexpr auto kReplyLimit = 10s;
constexpr auto kStopLimit = 5s;

// The unsigned number after `"key": ` in a flat JSON object; 0 when absent.
double json_number(const std::string& text, const std::string& key) {
  // The opening quote is part of the search, so "bytes" does not match inside "body_bytes". The 4
  // added below covers the two quotes, the colon and the space: for "cut" the number starts 7
  // characters after the match. std::stod stops at the first character that does not belong to the
  // number.
  const std::size_t at = text.find("\"" + key + "\": ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + key.size() + 4));
}

// The division is done in double so that fractions survive: 1500 ms becomes "1.500000".
std::string seconds_text(std::chrono::milliseconds duration) {
  return std::to_string(static_cast<double>(duration.count()) / 1000.0);
}

std::vector<std::string> server_arguments(const std::filesystem::path& root,
                                          const SharedLineServer::Options& options) {
  std::vector<std::string> argv = {kDebianPython3, TESSARON_TESTING_DIR "/shared_line/shared_line_server.py",
                                   "--root", root.string(),
                                   "--rate", std::to_string(options.bytes_per_second),
                                   "--max-seconds", std::to_string(options.max_seconds)};
  if (!options.swing.empty()) {
    // Phases are joined as length:rate pairs with commas between them, the length in seconds, so a
    // first phase of 2000 ms starts the text with "2.000000:".
    std::string schedule;
    for (const auto& phase : options.swing) {
      if (!schedule.empty()) schedule += ",";
      schedule += seconds_text(phase.length) + ":" + std::to_string(phase.bytes_per_second);
    }
    argv.insert(argv.end(), {"--swing", schedule});
  }
  // A zero period means an even line, and then the share and trickle values are not passed at all.
  if (options.uneven.period.count() > 0) {
    argv.insert(argv.end(), {"--starve-seconds", seconds_text(options.uneven.period),
                             "--starve-share", std::to_string(options.uneven.share),
                             "--starve-trickle", std::to_string(options.uneven.trickle)});
  }
  if (options.ranges) argv.push_back("--ranges");
  if (options.late.head.count() > 0) argv.insert(argv.end(), {"--late-head", seconds_text(options.late.head)});
  if (options.late.body.count() > 0) argv.insert(argv.end(), {"--late-body", seconds_text(options.late.body)});
  if (!options.late.paths.empty()) argv.insert(argv.end(), {"--late-paths", options.late.paths});
  // The exception list is passed only together with a failure period; without one it is ignored.
  if (options.fail.length.count() > 0) {
    argv.insert(argv.end(), {"--fail-seconds", seconds_text(options.fail.length)});
    if (!options.fail.except.empty()) argv.insert(argv.end(), {"--fail-except", options.fail.except});
  }
  return argv;
}

// "ANSWER <status> <body bytes> <whole|cut|open> <path>[ <range>]".
SharedLineServer::Answer parse_answer(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  // Splits off at most five fields and leaves `at` at the start of the rest. "ANSWER 206 512 cut
  // /a 0-511" gives five fields with `at` on "0-511". Without a range the fifth field runs to the
  // end of the line and `at` becomes npos. A line with too few fields leaves the loop early and
  // fails the size check.
  for (int i = 0; i < 5; ++i) {
    const std::size_t space = line.find(' ', at);
    fields.push_back(line.substr(at, space == std::string::npos ? std::string::npos : space - at));
    if (space == std::string::npos) {
      at = std::string::npos;
      break;
    }
    at = space + 1;
  }
  if (fields.size() != 5 || fields[0] != "ANSWER" ||
      (fields[3] != "whole" && fields[3] != "cut" && fields[3] != "open")) {
    throw std::runtime_error("the shared-line server described an answer as: " + line);
  }
  SharedLineServer::Answer answer;
  answer.status = static_cast<unsigned>(std::stoul(fields[1]));
  answer.body_bytes = std::stoull(fields[2]);
  answer.in_flight = fields[3] == "open";
  answer.cut = fields[3] == "cut";
  answer.path = fields[4];
  // Takes the whole remainder, so a range that contains spaces stays in one piece. With no
  // remainder, answer.range keeps its initial value.
  if (at != std::string::npos) answer.range = line.substr(at);
  return answer;
}

// Lets the short constructor delegate to the one that takes Options, with the other settings at
// their defaults.
SharedLineServer::Options plain_line(std::uint64_t bytes_per_second, int max_seconds) {
  SharedLineServer::Options options;
  options.bytes_per_second = bytes_per_second;
  options.max_seconds = max_seconds;
  return options;
}

}  // namespace

SharedLineServer::SharedLineServer(const std::filesystem::path& root, std::uint64_t bytes_per_second,
                                   int max_seconds)
    : SharedLineServer(root, plain_line(bytes_per_second, max_seconds)) {}

SharedLineServer::SharedLineServer(const std::filesystem::path& root, const Options& options) {
  auto [in_read, in_write] = tessaron_fs::Fd::pipe();
  auto [out_read, out_write] = tessaron_fs::Fd::pipe();
  launcher::Command command;
  command.argv = server_arguments(root, options);
  command.stdio = {in_read.get(), out_write.get(), -1};
  try {
    child_ = launcher::spawn(command);
  } catch (const tessaron_error::Error& e) {
    throw std::runtime_error("cannot start the shared-line server: " + e.display());
  }
  // The parent has to give up the child's ends. While it held the write end of the output pipe, a
  // server that exited would never show as end of file in command_reply().
  in_read.reset();
  out_write.reset();
  to_server_ = std::move(in_write);
  from_server_ = std::move(out_read);
  // Until the port is known, a failure drops the child, which kills it.
  const std::string line = command_reply(kStartLimit);
  // rfind() with position 0 is a prefix test. "PORT 4242" passes it, and the text from index 5 on
  // gives 4242.
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the shared-line server printed no port: " + line);
  port_ = std::stoi(line.substr(5));
}

SharedLineServer::~SharedLineServer() {
  // Closing the pipe comes before the wait because it is what gives the server end of file on its
  // input. A server still running after kStopLimit is left to the destruction of child_.
  to_server_.reset();
  try {
    child_.wait_for(kStopLimit);
  } catch (const tessaron_error::Error&) {
    // Reaped by someone else: nothing is left to stop.
  }
}

std::string SharedLineServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void SharedLineServer::send(const std::string& command) {
  const std::string line = command + "\n";
  // The line goes out in one write, and a partial write is treated as a failure, not continued.
  if (::write(to_server_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("cannot send " + command + " to the shared-line server");
  }
}

std::string SharedLineServer::command_reply(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // One read can bring several lines or part of one, so pending_ keeps the surplus between calls.
  // If it holds "SETTLED\nSTA", this call returns "SETTLED" without reading and leaves "STA" for
  // the next.
  while (pending_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the shared-line server did not answer in time");
    pollfd p{from_server_.get(), POLLIN, 0};
    // Waits in slices of at most 200 ms. A timeout and a poll() error both go back to the deadline
    // check above.
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200))) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(from_server_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw std::runtime_error("the shared-line server ended (what it said, if anything, is on the standard error)");
    }
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

// Gathers the totals first and then one record per answer. The two come from separate commands, so
// nothing here ties the length of `each` to `answers`.
SharedLineServer::Stats SharedLineServer::stats(std::chrono::milliseconds settle) {
  if (settle.count() > 0) {
    send("SETTLE " + seconds_text(settle));
    // The limit is added to `settle` so that the server can use the whole settling time before it
    // replies. Transfers still in flight after that are an accepted reply, not an error.
    const std::string settled = command_reply(settle + kReplyLimit);
    if (settled != "SETTLED" && settled.rfind("IN_FLIGHT ", 0) != 0) {
      throw std::runtime_error("the shared-line server answered SETTLE with: " + settled);
    }
  }
  send("STATS");
  const std::string line = command_reply(kReplyLimit);
  if (line.rfind("STATS ", 0) != 0) throw std::runtime_error("the shared-line server answered: " + line);
  Stats stats;
  stats.answers = static_cast<std::uint64_t>(json_number(line, "answers"));
  stats.whole = static_cast<std::uint64_t>(json_number(line, "whole"));
  stats.cut = static_cast<std::uint64_t>(json_number(line, "cut"));
  stats.in_flight = static_cast<std::uint64_t>(json_number(line, "in_flight"));
  stats.bytes = static_cast<std::uint64_t>(json_number(line, "bytes"));
  stats.body_bytes = static_cast<std::uint64_t>(json_number(line, "body_bytes"));
  stats.seconds = json_number(line, "seconds");
  send("ANSWERS");
  const std::string count = command_reply(kReplyLimit);
  if (count.rfind("ANSWERS ", 0) != 0) throw std::runtime_error("the shared-line server answered: " + count);
  // "ANSWERS 3" is followed by three lines, each with its own time limit. All of them are read
  // here, or the next command would receive a leftover line as its reply.
  for (std::size_t n = std::stoull(count.substr(8)); n > 0; --n) stats.each.push_back(parse_answer(command_reply(kReplyLimit)));
  return stats;
}

}  // namespace tessaron_testing
