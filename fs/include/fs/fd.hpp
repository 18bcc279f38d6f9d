// The one owner of a raw file descriptor.
//
// Every descriptor the engine opens is held by an `Fd`: it is opened with
// O_CLOEXEC always (a child process started meanwhile by another thread must
// not inherit it), the calls that open it retry EINTR, and it is closed exactly
// once, by `close` or by the destructor.
//
// Thread rule: an `Fd` is owned by one thread at a time; it moves, never
// copies.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace tessaron_fs {

// Runs `call` again for as long as it fails with EINTR, and gives its last
// result; `errno` still holds the error of a failed last call.
template <class Call>
auto retry_on_eintr(Call&& call) -> decltype(call()) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

class Fd {
 public:
  // Holds nothing.
  Fd() noexcept = default;
  // Takes over `fd` (-1 for nothing).
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() { reset(); }

  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // `open(2)` of `path` with `flags` | O_CLOEXEC (and `mode` for a file it
  // creates, less the umask).
  // Throws: tessaron_error::Error holding the OS's `IoFailure` (no path: the
  // caller names the file in its own annotation).
  static Fd open(const std::filesystem::path& path, int flags, mode_t mode = 0666);

  // A pipe, both ends close-on-exec: {read end, write end}.
  // Throws: as `open`.
  static std::pair<Fd, Fd> pipe();

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }

  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }

  // Closes now and reports close(2)'s error: 0, or the errno value (a file
  // system such as NFS reports a failed write only here). The descriptor is
  // gone either way: close is never retried, because Linux releases the
  // number even when it reports EINTR, and a retry could close a descriptor
  // that another thread has just been given. 0 when nothing is held.
  int close() noexcept;

  // Closes now, dropping close(2)'s error.
  void reset() noexcept { (void)close(); }

 private:
  int fd_ = -1;
};

}  // namespace tessaron_fs
