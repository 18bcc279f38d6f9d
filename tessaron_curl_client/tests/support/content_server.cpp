/*
 * Runs a Python content server as a child process, learns its two ports from the first line it
 * prints, and ends it by closing its standard input. Statistics come back over the control port
 * through a blocking libcurl GET and are picked out of the JSON text by small string scanners.
 * Those scanners expect exactly one space after each searched key's colon, so they and the
 * server's output must change together.
 */
#include "support/content_server.hpp"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tessaron_error/error.hpp"
#include "tessaron_testing/process.hpp"

namespace tessaron_curl_client::testing {

namespace {

// Takes runs of digits up to the closing bracket and skips everything between them, so it suits
// non-negative numbers only. A missing key gives an empty list.
std::vector<int> parse_int_list(const std::string& text, const std::string& key) {
  std::vector<int> out;
  const std::size_t at = text.find("\"" + key + "\": [");
  if (at == std::string::npos) return out;
  std::size_t i = text.find('[', at) + 1;
  while (i < text.size() && text[i] != ']') {
    if (text[i] >= '0' && text[i] <= '9') {
      std::size_t end = i;
      // stoi overwrites `end` with the number of characters it used, counted from `i`: for "12, 3"
      // that is 2, which moves `i` onto the comma.
      out.push_back(std::stoi(text.substr(i), &end));
      i += end;
    } else {
      ++i;
    }
  }
  return out;
}

// The members of the JSON object under `key`: name -> raw value text (a
// number, or a list of strings). Enough for what /_stats writes.
std::map<std::string, std::string> object_members(const std::string& text, const std::string& key) {
  std::map<std::string, std::string> out;
  std::size_t i = text.find("\"" + key + "\": {");
  if (i == std::string::npos) return out;
  i = text.find('{', i) + 1;
  while (i < text.size() && text[i] != '}') {
    const std::size_t name_start = text.find('"', i);
    if (name_start == std::string::npos) break;
    const std::size_t name_end = text.find('"', name_start + 1);
    const std::string name = text.substr(name_start + 1, name_end - name_start - 1);
    std::size_t value_start = text.find(':', name_end) + 1;
    while (text[value_start] == ' ') ++value_start;
    std::size_t value_end = value_start;
    // A list is cut at its closing bracket, since its inner commas would otherwise end the value
    // early.
    if (text[value_start] == '[') {
      value_end = text.find(']', value_start) + 1;
    } else {
      while (value_end < text.size() && text[value_end] != ',' && text[value_end] != '}') ++value_end;
    }
    out[name] = text.substr(value_start, value_end - value_start);
    i = value_end;
    while (i < text.size() && (text[i] == ',' || text[i] == ' ')) ++i;
  }
  return out;
}

// The strings of a JSON list of plain strings (no escapes).
std::vector<std::string> string_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // Stepping past the closing quote keeps it from being read as the next opening one. Empty
  // strings stay in the result: `["", "a"]` gives two entries.
  while ((i = text.find('"', i)) != std::string::npos) {
    const std::size_t end = text.find('"', i + 1);
    out.push_back(text.substr(i + 1, end - i - 1));
    i = end + 1;
  }
  return out;
}

}  // namespace

ContentServer::ContentServer() {
  auto [in_read, in_write] = tessaron_fs::Fd::pipe();
  auto [out_read, out_write] = tessaron_fs::Fd::pipe();
  launcher::Command command;
  command.argv = {tessaron_testing::kDebianPython3, TESSARON_CONTENT_SERVER};
  command.stdio = {in_read.get(), out_write.get(), -1};
  try {
    child_ = launcher::spawn(command);
  } catch (const tessaron_error::Error& e) {
    throw std::runtime_error("cannot start the content server: " + e.display());
  }
  // With the parent's copy of the write end closed, a child that dies early shows up as end of
  // file below instead of using up the 20 seconds.
  in_read.reset();
  out_write.reset();
  stdin_ = std::move(in_write);

  // Its first line: the content port and the control port. Until then, a
  // failure drops the child, which kills it.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_read.get(), POLLIN, 0};
    // The short wait lets the loop check the deadline even when the child stays silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  if (line.find('\n') == std::string::npos) throw std::runtime_error("the content server printed no port");
  std::size_t used = 0;
  // For "8001 8002", `used` becomes 4 and the second stoi skips the space before 8002.
  port_ = static_cast<std::uint16_t>(std::stoi(line, &used));
  control_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(used)));
}

ContentServer::~ContentServer() {
  // The closed input ends the server; one that does not end in time is
  // killed when the child is dropped.
  stdin_.reset();
  // Waiting before the input is closed would use up the whole five seconds. Nothing may be thrown
  // out of a destructor, as that would terminate the program.
  try {
    child_.wait_for(std::chrono::seconds(5));
  } catch (const tessaron_error::Error&) {
    // Reaped by someone else: nothing is left to stop.
  }
}

std::string ContentServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string ContentServer::control_url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(control_port_) + path;
}

ContentServer::Stats ContentServer::stats() const {
  const std::string text = http_get(control_url("/_stats"));
  Stats stats;
  stats.accepts = parse_int_list(text, "accepts");
  const std::size_t at = text.find("\"open\": ");
  // 8 is the length of the searched text, quotes, colon and space included.
  if (at != std::string::npos) stats.open = std::stoi(text.substr(at + 8));
  for (const auto& [path, value] : object_members(text, "ranged")) stats.ranged_bytes[path] = std::stoull(value);
  for (const auto& [path, value] : object_members(text, "ranges")) stats.ranges[path] = string_list(value);
  return stats;
}

namespace {
// libcurl may deliver a body in several pieces, and treats a return value other than the piece's
// size as a write error that ends the transfer.
extern "C" size_t append_body(char* ptr, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * count);
  return size * count;
}
}  // namespace

// Only a failed transfer throws: an HTTP error status still returns its body.
std::string http_get(const std::string& url) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr) throw std::runtime_error("curl_easy_init failed");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(easy);
  // Freed before the result is checked, so the throw below leaks no handle.
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) throw std::runtime_error("GET " + url + " failed: " + curl_easy_strerror(rc));
  return body;
}

}  // namespace tessaron_curl_client::testing
