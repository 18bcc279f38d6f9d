#include "support/content_server.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tessaron_testing/process.hpp"

extern char** environ;

namespace tessaron_curl_client::testing {

namespace {

std::vector<int> parse_int_list(const std::string& text, const std::string& key) {
  std::vector<int> out;
  const std::size_t at = text.find("\"" + key + "\": [");
  if (at == std::string::npos) return out;
  std::size_t i = text.find('[', at) + 1;
  while (i < text.size() && text[i] != ']') {
    if (text[i] >= '0' && text[i] <= '9') {
      std::size_t end = i;
      out.push_back(std::stoi(text.substr(i), &end));
      i += end;
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace

ContentServer::ContentServer() {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string python = tessaron_testing::kDebianPython3;
  std::string script = TESSARON_CONTENT_SERVER;
  char* argv[] = {python.data(), script.data(), nullptr};
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error(std::string("cannot start the content server: ") + std::strerror(rc));
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (line.find('\n') == std::string::npos) {
    this->~ContentServer();
    throw std::runtime_error("the content server printed no port");
  }
  std::size_t used = 0;
  port_ = static_cast<std::uint16_t>(std::stoi(line, &used));
  control_port_ = static_cast<std::uint16_t>(std::stoi(line.substr(used)));
}

ContentServer::~ContentServer() {
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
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
  if (at != std::string::npos) stats.open = std::stoi(text.substr(at + 8));
  return stats;
}

namespace {
extern "C" size_t append_body(char* ptr, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * count);
  return size * count;
}
}  // namespace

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
  curl_easy_cleanup(easy);
  if (rc != CURLE_OK) throw std::runtime_error("GET " + url + " failed: " + curl_easy_strerror(rc));
  return body;
}

}  // namespace tessaron_curl_client::testing
