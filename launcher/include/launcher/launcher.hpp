// The one way the engine starts a child process: the desktop opener, install
// scripts and the test support's tool runner all go through `spawn`.
//
// Every child starts clean, whoever calls and whatever the host did to its own
// process:
// - in the working directory given (the change comes before the program is
//   looked up, so a relative program path resolves below it);
// - every signal at its default disposition and none blocked (the host
//   ignores SIGPIPE and may block signals on its threads);
// - no descriptor of the parent beyond standard input, output and error,
//   which it shares with the parent unless `stdio` gives others (descriptors
//   the host opened without close-on-exec stay with the host);
// - the parent's environment, unchanged;
// - a NUL inside the program, an argument, the working directory or the
//   search path is refused before anything starts: the C interface would cut
//   the text short there.
// The program is started as given (a path; `posix_spawn`, no search), or, with
// `search`, looked up in a search path the way execvp does.
//
// Thread rule: no shared state; any thread may start children. A `Child` is
// owned by one thread at a time.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace launcher {

// How a child process ended, as `waitpid` reports it.
class ExitStatus {
 public:
  // A raw wait status; 0 is "exited with code 0".
  explicit ExitStatus(int wait_status = 0) noexcept : raw_(wait_status) {}

  // Exited with code 0.
  bool success() const noexcept { return code() == 0; }
  // The exit code, when the process exited.
  std::optional<int> code() const noexcept;
  // The signal that ended the process, when one did.
  std::optional<int> signal() const noexcept;
  int raw() const noexcept { return raw_; }

 private:
  int raw_;
};

// What to start and how.
struct Command {
  // The program and its arguments: argv[0] is the program, passed to it as
  // its own argv[0]. Must not be empty.
  std::vector<std::string> argv;
  // The child's working directory; the parent's when none.
  std::optional<std::filesystem::path> working_dir;
  // Look argv[0] up in `search_path` when it holds no "/": the first
  // directory where it starts wins, directories where it is missing are
  // skipped, and when it exists somewhere but cannot be run, permission
  // denied outranks not-found. An empty entry means the working directory.
  bool search = false;
  // The colon-separated directories searched; the process's PATH when none,
  // or "/bin:/usr/bin" when PATH is not set.
  std::optional<std::string> search_path;
  // Descriptors to give the child as its standard input, output and error; -1
  // keeps the parent's own.
  std::array<int, 3> stdio{-1, -1, -1};
};

// A started child. Its owner waits for it, or lets it go with `detach`; a
// child neither waited for nor detached when its `Child` ends is killed
// (SIGKILL) and reaped, so that no failure path leaves one running.
class Child {
 public:
  explicit Child(pid_t pid) noexcept : pid_(pid) {}
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id; -1 once waited for or detached.
  pid_t pid() const noexcept { return pid_; }

  // Waits, without a time limit, until the child ends, and reaps it.
  // Throws: tessaron_error::Error holding the OS's `IoFailure` when waiting
  // fails (EINTR is retried); the child is then given up.
  ExitStatus wait();
  // Waits at most `limit` for the child to end, and reaps it when it did.
  // Returns its status, or nullopt when it still runs at the limit (it stays
  // owned: wait again, kill it, or drop it to have it killed and reaped). A
  // child already waited for or detached gives nullopt at once.
  // Throws: as `wait` (the child is then given up).
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Sends `signal` to a child not yet reaped; does nothing otherwise.
  void kill(int signal) noexcept;
  // Lets the child run on unwatched; whoever reaps the process's children
  // reaps it.
  void detach() noexcept { pid_ = -1; }

 private:
  pid_t pid_;
};

// Starts `command`.
// Throws: tessaron_error::Error holding an `IoFailure`:
//   - of kind InvalidInput, without an OS error number, naming what holds a
//     NUL ("executable", "argument N", "working directory", "search path");
//     nothing is started;
//   - the OS's failure to start (its errno: a missing or non-executable
//     program, a missing working directory), for a search the one described
//     at `Command::search`.
Child spawn(const Command& command);

// Starts `command` and waits for it. Throws as `spawn` and `Child::wait`.
ExitStatus run(const Command& command);

}  // namespace launcher
