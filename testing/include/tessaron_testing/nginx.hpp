// A real web server for throughput tests and benchmarks: nginx (Debian's
// nginx-light, /usr/sbin/nginx) serving one directory as it stands on
// 127.0.0.1, under a configuration of its own written into a work directory
// (no access log, sendfile, long keep-alive), in the foreground.
//
// The server is stopped by its PID (SIGTERM, then waited for) when the
// object goes.
//
// Thread rule: one owner.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace tessaron_testing {

inline constexpr const char* kNginxProgram = "/usr/sbin/nginx";

class Nginx {
 public:
  // Serves `root` on a free loopback port with `workers` worker processes;
  // its configuration, pid file, error log and temporary directories go into
  // `work_dir` (created when missing).
  // Throws std::runtime_error (naming the error log) when nginx cannot start
  // or does not listen within 10 s.
  Nginx(const std::filesystem::path& work_dir, const std::filesystem::path& root, int workers = 2);
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:PORT".
  std::string endpoint() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_loopback_port();

}  // namespace tessaron_testing
