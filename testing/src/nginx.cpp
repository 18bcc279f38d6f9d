/*
 * Runs a real nginx on a loopback port, serving one directory, for as long as the object lives.
 * The constructor picks a port and calls try_start(), which writes a configuration into a private
 * temporary directory, spawns nginx and polls until it accepts connections. A port that was taken
 * leads to another attempt, while other failures throw with the log text. stop() asks nginx to
 * end, waits a limited time and then drops the child; the destructor calls it before the temporary
 * directory goes away.
 */
#include "tessaron_testing/nginx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "tessaron_error/error.hpp"
#include "tessaron_testing/fake_store.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The timeout message in try_start() spells this limit out as 10 s, so the two have to change
// together.
constexpr auto kStartLimit = 10s;
constexpr auto kNginxStopLimit = 5s;
constexpr int kPortAttempts = 5;

// `text` as an nginx string: in double quotes, with `"` and `\` escaped.
std::string nginx_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// With the daemon and master process off, nginx stays in the one process that was spawned.
// try_start() relies on this when it compares the pid file with child_.pid(), and so does stop()
// when it signals that pid alone. The pid file, error log and temporary paths are all placed in
// `dir`.
std::string configuration(const fs::path& dir, const fs::path& root, int port) {
  const auto at = [&](std::string_view name) { return nginx_string((dir / name).string()); };
  return "daemon off;\n"
         "master_process off;\n"
         "pid " + at("nginx.pid") + ";\n"
         "error_log " + at("error.log") + " warn;\n"
         "events { worker_connections 1024; }\n"
         "http {\n"
         "  access_log off;\n"
         "  sendfile on;\n"
         "  tcp_nopush on;\n"
         "  keepalive_requests 100000;\n"
         "  default_type application/octet-stream;\n"
         "  client_body_temp_path " + at("body") + ";\n"
         "  proxy_temp_path " + at("proxy") + ";\n"
         "  fastcgi_temp_path " + at("fastcgi") + ";\n"
         "  uwsgi_temp_path " + at("uwsgi") + ";\n"
         "  scgi_temp_path " + at("scgi") + ";\n"
         "  server {\n"
         "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
         "    root " + nginx_string(root.string()) + ";\n"
         "    autoindex off;\n"
         "  }\n"
         "}\n";
}

// Gives an empty string for a missing file, so logs can be read before nginx has created them. A
// file that exists but cannot be opened still throws from read_file().
std::string read_if_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) ? read_file(path) : std::string();
}

// Tries one connection and closes it again without sending a request. Failing to create the socket
// counts as not accepting.
bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

struct NginxServer::Work {
  TempDir dir{"tessaron-nginx"};
};

bool NginxServer::available() { return ::access(kNginxProgram, X_OK) == 0; }

// The root is made absolute because nginx resolves a relative one against its prefix, which
// try_start() sets to the temporary directory.
NginxServer::NginxServer(fs::path root) : root_(fs::absolute(std::move(root))), work_(std::make_unique<Work>()) {
  if (!available()) {
    throw std::runtime_error(std::string("nginx: ") + kNginxProgram + " is missing (Debian package nginx-light)");
  }
  if (!fs::is_directory(root_)) throw std::runtime_error("nginx: no directory to serve at " + root_.string());
  // A port that was free when refused_port() chose it can be taken before nginx binds it, so each
  // attempt asks for a new one.
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    if (try_start(refused_port())) return;
  }
  throw std::runtime_error("nginx: every port tried was taken: " + read_if_present(work_->dir / "error.log"));
}

// The body runs before the members are destroyed, so nginx has been stopped by the time work_
// removes the directory it writes to.
NginxServer::~NginxServer() { stop(); }

std::string NginxServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

bool NginxServer::try_start(int port) {
  const fs::path& dir = work_->dir.path();
  const fs::path conf = dir / "nginx.conf";
  const fs::path pid_file = dir / "nginx.pid";
  const fs::path output = dir / "output.log";
  std::error_code ignored;
  // A pid file left by an earlier attempt must not be taken for the one this nginx writes.
  fs::remove(pid_file, ignored);
  write_file(conf, configuration(dir, root_, port));

  const int out_fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) throw std::runtime_error("nginx: cannot open " + output.string() + ": " + std::strerror(errno));
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) {
    // errno is saved first because close() may overwrite it.
    const int e = errno;
    ::close(out_fd);
    throw std::runtime_error(std::string("nginx: cannot open /dev/null: ") + std::strerror(e));
  }
  // Started through setpriv, which gives nginx the parent-death signal before
  // it runs: killed with the thread that started it, so that no server
  // outlives its test.
  launcher::Command command;
  command.argv = {kSetprivProgram, "--pdeathsig", "KILL", "--", kNginxProgram, "-e", (dir / "error.log").string(),
                  "-p", dir.string(), "-c", conf.string()};
  command.stdio = {null_fd, out_fd, out_fd};
  try {
    child_ = launcher::spawn(command);
  } catch (const tessaron_error::Error& e) {
    ::close(out_fd);
    ::close(null_fd);
    throw std::runtime_error("nginx: cannot start " + std::string(kNginxProgram) + ": " + e.display());
  }
  ::close(out_fd);
  ::close(null_fd);
  port_ = port;

  const auto log_text = [&] {
    // The output file holds what nginx prints before its error log is open, so messages need both
    // files.
    return read_if_present(output) + read_if_present(dir / "error.log");
  };
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (;;) {
    // Doubles as the pause between two looks.
    if (const std::optional<launcher::ExitStatus> status = child_.wait_for(5ms)) {
      const std::string log = log_text();
      // Only this failure is worth another port. The child has already been reaped by wait_for()
      // here, so the next attempt can replace child_.
      if (log.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("nginx exited at start (status " + std::to_string(status->raw()) + "): " + log);
    }
    // The pid file is written once the listening socket is open.
    if (read_if_present(pid_file).starts_with(std::to_string(child_.pid())) && accepts(port_)) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      // The constructor is still running, so throwing from here skips the destructor. Stopping
      // first also lets the message include what nginx logged on its way out.
      stop();
      throw std::runtime_error("nginx: not accepting connections on port " + std::to_string(port) +
                               " after 10 s: " + log_text());
    }
  }
}

void NginxServer::stop() noexcept {
  // SIGTERM asks nginx for a fast shutdown, and the wait below gives it up to kNginxStopLimit to
  // finish.
  child_.kill(SIGTERM);
  try {
    child_.wait_for(kNginxStopLimit);
  } catch (const tessaron_error::Error&) {
    // Reaped by someone else: nothing is left to stop.
  }
  // Still running after the limit: killed and reaped here.
  child_ = launcher::Child(-1);
}

}  // namespace tessaron_testing
