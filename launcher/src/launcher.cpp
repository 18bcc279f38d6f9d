/*
 * Starts child processes with posix_spawn and keeps track of who must reap them. `spawn` first
 * refuses bad input, then builds the argument array and a SpawnSetup, and hands both to one direct
 * start or to a walk along the search path. A successful start yields a Child, whose positive
 * `pid_` means the process still has to be reaped. Waiting, detaching and being moved from leave
 * -1 there, so the destructor signals no id already given up.
 */
#include "launcher/launcher.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "fs/fd.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"

extern char** environ;

namespace launcher {
namespace {

using tessaron_error::Error;
using tessaron_error::IoFailure;

// What execvp searches when PATH is not set.
constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// The posix_spawn family returns its error number instead of setting errno, so the result itself
// is what gets thrown.
void check(int rc) {
  if (rc != 0) throw tessaron_error::io_error(rc);
}

void refuse_nul(std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return;
  throw Error(IoFailure(IoFailure::Kind::InvalidInput,
                        std::string(what) + " contains a NUL character: " +
                            tessaron_error::debug_text::quote(text)));
}

// posix_spawn's attribute and file-action objects for one start, released on
// every path.
class SpawnSetup {
 public:
  explicit SpawnSetup(const Command& command) {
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
    // Without these flags posix_spawn ignores the two signal sets stored above.
    check(posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)));

    // The directory change comes first, so that a relative program resolves
    // below the working directory.
    if (command.working_dir) {
      check(posix_spawn_file_actions_addchdir_np(&actions_, command.working_dir->c_str()));
    }
    // File actions run in the order they are added, so these copies must come before the close
    // below: a source such as 7 is closed in the child once it has been copied.
    for (int target = 0; target < 3; ++target) {
      const int source = command.stdio[static_cast<std::size_t>(target)];
      if (source >= 0) check(posix_spawn_file_actions_adddup2(&actions_, source, target));
    }
    // Descriptors the host opened without close-on-exec stay with the host.
    check(posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1));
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
  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ready_ = false;
  bool actions_ready_ = false;
};

// Starts `name` from the first directory of `search_path` where it can be
// started (see `Command::search`).
pid_t start_searched(const std::string& name, SpawnSetup& setup, char* const argv[],
                     std::string_view search_path) {
  pid_t pid = -1;
  bool denied = false;
  std::size_t start_at = 0;
  while (true) {
    // An entry runs to the next colon or to the end of the text. For "/bin::/opt" and `sh` the
    // attempts are "/bin/sh", "./sh" and "/opt/sh"; a trailing colon leaves one last empty entry,
    // tried as ".".
    const std::size_t end = search_path.find(':', start_at);
    const std::string_view dir =
        search_path.substr(start_at, end == std::string_view::npos ? std::string_view::npos : end - start_at);
    std::string program = dir.empty() ? std::string(".") : std::string(dir);
    program += '/';
    program += name;
    const int rc = setup.spawn(pid, program, argv);
    if (rc == 0) return pid;
    // A later directory may still hold a program that runs, so a denial is only remembered for the
    // final error. Errors meaning that the entry is missing or out of reach are skipped; any
    // other, such as ENOEXEC, ends the search at once.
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

// WEXITSTATUS has a meaning only when WIFEXITED holds, so a child ended by a signal gives nullopt
// and `success` is false.
std::optional<int> ExitStatus::code() const noexcept {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const noexcept {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

Child::~Child() {
  // kill and waitpid read 0 and negative ids as groups of processes, so only a real id may reach
  // them.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  tessaron_fs::retry_on_eintr([&] { return ::waitpid(pid_, &status, 0); });
}

Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The inner exchange empties `other`; the outer one stores its id here and hands the old one
    // to `dropped`, whose destructor kills and reaps that child. With 10 here and 20 in `other`,
    // this ends with 20, `other` with -1, and process 10 is reaped.
    Child dropped(std::exchange(pid_, std::exchange(other.pid_, -1)));
  }
  return *this;
}

ExitStatus Child::wait() {
  int status = 0;
  // Given up before the wait, so that a throw below leaves the destructor nothing to kill.
  const pid_t pid = std::exchange(pid_, -1);
  if (tessaron_fs::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); }) < 0) {
    throw tessaron_error::last_os_error();
  }
  return ExitStatus(status);
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  // Polled: a child ends at any moment, and a short nap grows to at most
  // 10 ms so that a quick child is seen quickly and a slow one costs little.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto nap = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    const pid_t done = tessaron_fs::retry_on_eintr([&] { return ::waitpid(pid_, &status, WNOHANG); });
    if (done == pid_) {
      pid_ = -1;
      return ExitStatus(status);
    }
    if (done < 0) {
      pid_ = -1;
      throw tessaron_error::last_os_error();
    }
    const auto now = std::chrono::steady_clock::now();
    // Checked after the poll, so a limit of 0 still looks once. With 20 ms the naps are about 1,
    // 2, 4 and 8 ms, then the 5 ms left, followed by one last look.
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(nap, deadline - now));
    nap = std::min(nap * 2, std::chrono::milliseconds(10));
  }
}

void Child::kill(int signal) noexcept {
  if (pid_ > 0) ::kill(pid_, signal);
}

Child spawn(const Command& command) {
  if (command.argv.empty()) {
    throw Error(IoFailure(IoFailure::Kind::InvalidInput, "no program to start"));
  }
  refuse_nul("executable", command.argv[0]);
  for (std::size_t i = 1; i < command.argv.size(); ++i) {
    refuse_nul("argument " + std::to_string(i), command.argv[i]);
  }
  if (command.working_dir) refuse_nul("working directory", command.working_dir->native());
  std::string_view search_path = kDefaultSearchPath;
  if (command.search_path) {
    search_path = *command.search_path;
  } else if (const char* path = std::getenv("PATH")) {
    search_path = path;
  }
  if (command.search) refuse_nul("search path", search_path);

  std::vector<char*> argv;
  argv.reserve(command.argv.size() + 1);
  // posix_spawn wants `char* const[]`, hence the cast; the pointers lead into `command`'s strings,
  // which outlive the call, and the null pointer added last ends the array.
  for (const std::string& arg : command.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  SpawnSetup setup(command);
  const std::string& program = command.argv[0];
  if (command.search && program.find('/') == std::string::npos) {
    return Child(start_searched(program, setup, argv.data(), search_path));
  }
  pid_t pid = -1;
  check(setup.spawn(pid, program, argv.data()));
  return Child(pid);
}

ExitStatus run(const Command& command) { return spawn(command).wait(); }

}  // namespace launcher
