#include "tessaron_testing/shared_line_server.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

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
  const std::size_t at = text.find("\"" + key + "\": ");
  if (at == std::string::npos) return 0;
  return std::stod(text.substr(at + key.size() + 4));
}

}  // namespace

SharedLineServer::SharedLineServer(const std::filesystem::path& root, std::uint64_t bytes_per_second,
                                   int max_seconds) {
  auto [in_read, in_write] = tessaron_fs::Fd::pipe();
  auto [out_read, out_write] = tessaron_fs::Fd::pipe();
  launcher::Command command;
  command.argv = {kDebianPython3, TESSARON_TESTING_DIR "/shared_line/shared_line_server.py",
                  "--root",       root.string(),
                  "--rate",       std::to_string(bytes_per_second),
                  "--max-seconds", std::to_string(max_seconds)};
  command.stdio = {in_read.get(), out_write.get(), -1};
  try {
    child_ = launcher::spawn(command);
  } catch (const tessaron_error::Error& e) {
    throw std::runtime_error("cannot start the shared-line server: " + e.display());
  }
  in_read.reset();
  out_write.reset();
  to_server_ = std::move(in_write);
  from_server_ = std::move(out_read);
  // Until the port is known, a failure drops the child, which kills it.
  const std::string line = command_reply(kStartLimit);
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the shared-line server printed no port: " + line);
  port_ = std::stoi(line.substr(5));
}

SharedLineServer::~SharedLineServer() {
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

std::string SharedLineServer::command_reply(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pending_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the shared-line server did not answer in time");
    pollfd p{from_server_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 200))) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(from_server_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the shared-line server ended");
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = pending_.find('\n');
  std::string line = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  return line;
}

SharedLineServer::Stats SharedLineServer::stats() {
  const std::string request = "STATS\n";
  if (::write(to_server_.get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    throw std::runtime_error("cannot ask the shared-line server for its figures");
  }
  const std::string line = command_reply(kReplyLimit);
  if (line.rfind("STATS ", 0) != 0) throw std::runtime_error("the shared-line server answered: " + line);
  Stats stats;
  stats.answers = static_cast<std::uint64_t>(json_number(line, "answers"));
  stats.whole = static_cast<std::uint64_t>(json_number(line, "whole"));
  stats.cut = static_cast<std::uint64_t>(json_number(line, "cut"));
  stats.bytes = static_cast<std::uint64_t>(json_number(line, "bytes"));
  stats.body_bytes = static_cast<std::uint64_t>(json_number(line, "body_bytes"));
  stats.seconds = json_number(line, "seconds");
  return stats;
}

}  // namespace tessaron_testing
