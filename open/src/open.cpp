#include "open/open.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "tessaron_error/failure.hpp"

extern char** environ;

namespace tessaron_open {
namespace {

// What execvp uses when PATH is not set.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  explicit SpawnSetup(const Options& options) {
    check(posix_spawnattr_init(&attr_));
    attr_ready_ = true;
    check(posix_spawn_file_actions_init(&actions_));
    actions_ready_ = true;

    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    check(posix_spawnattr_setsigdefault(&attr_, &all));
    check(posix_spawnattr_setsigmask(&attr_, &none));
    check(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    if (options.working_dir()) {
      check(posix_spawn_file_actions_addchdir_np(&actions_, options.working_dir()->c_str()));
    }
    // Descriptors the host opened without close-on-exec stay with the host.
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
  }
  ~SpawnSetup() {
    if (actions_ready_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ready_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the error number of the start.
  int spawn(pid_t& pid, const std::string& program, char* const argv[]) {
    return posix_spawn(&pid, program.c_str(), &actions_, &attr_, argv, environ);
  }

 private:
  static void check(int rc) {
    if (rc != 0) throw tessaron_error::io_error(rc);
  }

  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ready_ = false;
  bool actions_ready_ = false;
};

// Starts `name`, looked up in `search_path` the way execvp does: the first
// directory where it can be started wins; a directory where it is missing is
// skipped; when it exists somewhere but cannot be run, permission denied
// outranks not-found.
pid_t start(std::string_view name, SpawnSetup& setup, char* const argv[], std::string_view search_path) {
  pid_t pid = -1;
  if (name.find('/') != std::string_view::npos) {
    const int rc = setup.spawn(pid, std::string(name), argv);
    if (rc != 0) throw tessaron_error::io_error(rc);
    return pid;
  }
  bool denied = false;
  std::size_t start_at = 0;
  while (true) {
    const std::size_t end = search_path.find(':', start_at);
    std::string_view dir = search_path.substr(start_at, end == std::string_view::npos ? std::string_view::npos
                                                                                     : end - start_at);
    std::string program = dir.empty() ? std::string(".") : std::string(dir);
    program += '/';
    program += name;
    const int rc = setup.spawn(pid, program, argv);
    if (rc == 0) return pid;
    if (rc == EACCES) {
      denied = true;
    } else if (rc != ENOENT && rc != ENOTDIR && rc != ESTALE && rc != ENODEV && rc != ETIMEDOUT) {
      throw tessaron_error::io_error(rc);
    }
    if (end == std::string_view::npos) break;
    start_at = end + 1;
  }
  throw tessaron_error::io_error(denied ? EACCES : ENOENT);
}

}  // namespace

std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

ExitStatus open(std::string_view target) {
  const char* path = std::getenv("PATH");
  return open_with(target, Options(), {}, path != nullptr ? std::string_view(path) : kDefaultSearchPath);
}

ExitStatus open_with(std::string_view target, const Options& options,
                     const std::vector<std::string>& extra_args, std::string_view search_path) {
  SpawnSetup setup(options);
  const std::string target_text(target);
  std::optional<tessaron_error::Error> last_error;
  for (const char* opener : kOpeners) {
    std::vector<char*> argv;
    argv.reserve(extra_args.size() + 3);
    argv.push_back(const_cast<char*>(opener));
    argv.push_back(const_cast<char*>(target_text.c_str()));
    for (const std::string& arg : extra_args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    try {
      pid = start(opener, setup, argv.data(), search_path);
    } catch (const tessaron_error::Error& e) {
      last_error = e;  // try the next opener
      continue;
    }
    if (!options.wait()) return ExitStatus(0);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) throw tessaron_error::last_os_error();
    }
    return ExitStatus(status);
  }
  throw *last_error;
}

}  // namespace tessaron_open
