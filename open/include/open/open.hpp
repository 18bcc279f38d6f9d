// Opens a URL or a file with the desktop's default handler, by starting the
// first opener program that can be started: "xdg-open", then "gnome-open",
// then "kde-open". The interactive login shows its page in the user's browser
// this way.
//
// The namespace is `tessaron_open` rather than the module's plain name: a
// namespace `open` would clash with the C library's `open()` wherever both are
// visible.
//
// The opener runs as a child process started by the launcher
// (launcher/launcher.hpp), which gives it a clean start: found through the
// executable search path, with the target as its first argument, inheriting
// the environment and the standard input, output and error, but no other
// descriptor, with every signal at its default disposition and none blocked
// (the host ignores SIGPIPE; an opener must not inherit that). A target
// holding a NUL character starts nothing.
//
// Thread rule: no shared state; call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/launcher.hpp"

namespace tessaron_open {

// The opener programs, in the order they are tried.
inline constexpr const char* kOpeners[] = {"xdg-open", "gnome-open", "kde-open"};

// How to run the opener. Setters change the options in place and return them
// so that calls chain; the getters of the same name read them.
class Options {
 public:
  Options() = default;

  // The directory the opener runs in; the process's working directory when
  // none (the default).
  Options& working_dir(std::filesystem::path dir) {
    working_dir_ = std::move(dir);
    return *this;
  }
  const std::optional<std::filesystem::path>& working_dir() const noexcept { return working_dir_; }

  // Wait for the opener to exit and give its status (default true); otherwise
  // give a success status at once.
  Options& wait(bool value) noexcept {
    wait_ = value;
    return *this;
  }
  bool wait() const noexcept { return wait_; }

  // No effect on this platform (default false).
  Options& request_elevation(bool value) noexcept {
    request_elevation_ = value;
    return *this;
  }
  bool request_elevation() const noexcept { return request_elevation_; }

  // No effect on this platform (default false).
  Options& show(bool value) noexcept {
    show_ = value;
    return *this;
  }
  bool show() const noexcept { return show_; }

  Options build() const { return *this; }

 private:
  std::optional<std::filesystem::path> working_dir_;
  bool wait_ = true;
  bool request_elevation_ = false;
  bool show_ = false;
};

// How a child process ended, as `waitpid` reports it.
using ExitStatus = launcher::ExitStatus;

// Opens `target` with the default options, searching the process's PATH (or
// "/bin:/usr/bin" when it has none). A non-zero exit of the opener is a status,
// not a failure: judging it is the caller's business.
// Throws: tessaron_error::Error holding the `IoFailure` of the start of
// "kde-open" when none of the three can be started (typically the OS's
// not-found; InvalidInput for a target holding a NUL), or the failure to
// wait.
ExitStatus open(std::string_view target);

// The same with explicit options, extra arguments after the target, and the
// search path (a colon-separated list of directories, as PATH) in which the
// openers are looked up.
// Without `wait` the child is not reaped by this call.
ExitStatus open_with(std::string_view target, const Options& options,
                     const std::vector<std::string>& extra_args, std::string_view search_path);

}  // namespace tessaron_open
