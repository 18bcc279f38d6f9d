#include "tessaron_testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "fs/fd.hpp"
#include "launcher/launcher.hpp"
#include "tessaron_error/failure.hpp"

namespace tessaron_testing {
namespace {

using tessaron_fs::Fd;

// Both ends close on exec: the child sees only the copies placed on 0-2.
struct Pipe {
  Fd read_end;
  Fd write_end;
  Pipe() { std::tie(read_end, write_end) = Fd::pipe(); }
};

// Writing to a child that stopped reading must give EPIPE, not end the test
// program with SIGPIPE: the signal is blocked on this thread while the input
// is fed, and a pending one is consumed before the mask is restored.
class SigpipeBlocked {
 public:
  SigpipeBlocked() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~SigpipeBlocked() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

 private:
  sigset_t pipe_{};
  sigset_t saved_{};
  bool was_pending_ = false;
};

}  // namespace

std::string command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (char c : arg) {
      if (c == '\'') line += "'\\''";
      else line += c;
    }
    line += '\'';
  }
  return line;
}

RunResult run(const std::vector<std::string>& argv, std::string_view input, std::chrono::seconds limit) {
  if (argv.empty()) throw std::invalid_argument("run: no program given");
  Pipe in, out, err;

  // argv[0] is looked up on PATH; the launcher gives the tool default signal
  // dispositions (the test program may ignore or block signals, SIGPIPE
  // below) and no descriptor of the test program beyond the three pipes.
  launcher::Command command;
  command.argv = argv;
  command.search = true;
  command.stdio = {in.read_end.get(), out.write_end.get(), err.write_end.get()};
  std::optional<launcher::Child> child;
  RunResult result;
  try {
    child.emplace(launcher::spawn(command));
  } catch (const tessaron_error::Error& e) {
    result.err = "cannot start " + argv[0] + ": " + e.display();
    return result;
  }
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  if (input.empty()) {
    in.write_end.reset();
  } else {
    // A blocking write of more than the pipe holds would wait for the child,
    // which may itself wait for us to read its output.
    ::fcntl(in.write_end.get(), F_SETFL, ::fcntl(in.write_end.get(), F_GETFL) | O_NONBLOCK);
  }

  SigpipeBlocked no_sigpipe;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t fed = 0;
  bool timed_out = false;
  while (in.write_end || out.read_end || err.read_end) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    // A closed end is -1, which poll skips.
    pollfd fds[3] = {{in.write_end.get(), POLLOUT, 0}, {out.read_end.get(), POLLIN, 0}, {err.read_end.get(), POLLIN, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    if (fds[0].revents != 0) {
      const ssize_t n = ::write(in.write_end.get(), input.data() + fed, input.size() - fed);
      if (n > 0) fed += static_cast<std::size_t>(n);
      // EPIPE: the child does not want the rest of its input.
      if ((n < 0 && errno != EINTR && errno != EAGAIN) || fed == input.size()) in.write_end.reset();
    }
    Fd* sources[2] = {&out.read_end, &err.read_end};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i + 1].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(sources[i]->get(), buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        sources[i]->reset();
      }
    }
  }
  if (timed_out) {
    child->kill(SIGKILL);
    child->wait();
    result.exit_code = -1;
    result.err += "\n(killed after " + std::to_string(limit.count()) + " s)";
    return result;
  }
  const launcher::ExitStatus status = child->wait();
  result.exit_code = status.code() ? *status.code() : 128 + status.signal().value_or(0);
  return result;
}

std::string output_of(const std::vector<std::string>& argv, std::string_view input, std::chrono::seconds limit) {
  RunResult result = run(argv, input, limit);
  if (result.exit_code != 0) {
    throw std::runtime_error(command_line(argv) + " exited with " + std::to_string(result.exit_code) + ": " +
                             result.err);
  }
  return std::move(result.out);
}

}  // namespace tessaron_testing
