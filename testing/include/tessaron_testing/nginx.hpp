// A real web server for tests and benchmarks that need throughput: Debian's
// nginx (nginx-light) serving one directory read-only on 127.0.0.1, with a
// configuration generated for it in a temporary directory of its own.
//
//   tessaron_testing::NginxServer nginx(out / "content");
//   ... GET nginx.url() + "/apps/1/blocks/ABC...?any=query" ...
//
// What it serves: every regular file under the root at its relative path
// (the query is ignored), 404 for anything else; no directory listings.
// Content-Type application/octet-stream. One process (no master, no
// workers), sendfile, access log off; its error log is in its directory and
// quoted in the failure of a start.
//
// Lifetime: the constructor starts it through the launcher (under util-linux's
// setpriv, which sets the parent-death signal) and returns once the server
// accepts connections; the destructor stops it (SIGTERM, then SIGKILL after
// five seconds) and reaps it. The server ends by itself when the thread that
// started it ends (the parent-death signal), so a test that dies leaves no
// server behind: start it on a thread that outlives it (the test's own).
//
// Thread rule: one object, one thread at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

#include "launcher/launcher.hpp"

namespace tessaron_testing {

inline constexpr const char* kNginxProgram = "/usr/sbin/nginx";
// util-linux's setpriv (essential in Debian), which starts nginx with the
// parent-death signal set.
inline constexpr const char* kSetprivProgram = "/usr/bin/setpriv";

class NginxServer {
 public:
  // Throws std::runtime_error (with nginx's error log) when nginx is missing,
  // does not start, or does not accept connections within ten seconds.
  explicit NginxServer(std::filesystem::path root);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const noexcept { return port_; }
  pid_t pid() const noexcept { return child_.pid(); }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  const std::filesystem::path& root() const noexcept { return root_; }

  // Whether this machine has nginx (tests skip without it).
  static bool available();

 private:
  // One start on `port`; false when nginx exited because the port was taken.
  bool try_start(int port);
  void stop() noexcept;

  std::filesystem::path root_;
  struct Work;
  std::unique_ptr<Work> work_;  // the temporary directory with the configuration
  launcher::Child child_{-1};  // nginx; dropping a running one kills it
  int port_ = 0;
};

}  // namespace tessaron_testing
