// The file back end of the logging facade: one log file, "tessaron.log", in a
// directory that the host names.
//
// Line format (one line per message, written and flushed whole under one lock,
// so lines of different threads never interleave):
//
//   [2019-03-07][14:05:09][DEBUG][tessaron::patch::plan:87] message text\n
//
// local time of writing, the level word in capitals, the target and the line of
// the logging statement, then the message. Messages quote input from disk and
// network (a failure's text names the value it refused), so one message is
// always one bounded line: control characters (line breaks and terminal
// escapes among them) and invisible format characters are escaped as in
// debug text ("\n", "\u{1b}"), a value in double quotes or backquotes longer
// than `kMaxLoggedValue` bytes is cut there with the marker
// "...(N bytes cut)" before its closing quote, and a message still longer
// than `kMaxLoggedMessage` is cut the same way. Only the file gets this form:
// the texts the host receives are untouched.
//
// Filter: debug and above for every target; error and warn only for the
// targets of the third-party network libraries (`kNetworkLibraryTargets`) and
// every module below them. A target falls under a name when it equals the name
// or begins with the name followed by "::"; the longest such name decides.
//
// Size limit: the owner calls `maybe_truncate_logs` now and then; a file larger
// than `kMaxLogFileSize` bytes is cut to zero length in place (no rotation).
// The back end appends, so its next line lands at the start of the cut file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaron_logging/log.hpp"

namespace tessaron_logging::logger {

// 20 MiB. A file of exactly this size is kept; one byte more and it is cut.
inline constexpr std::uint64_t kMaxLogFileSize = 20ull * 1024 * 1024;

// The longest quoted value, and the longest message, a log line holds whole.
inline constexpr std::size_t kMaxLoggedValue = 1024;
inline constexpr std::size_t kMaxLoggedMessage = 64 * 1024;

// The name of the log file inside the directory given to `Logger`.
inline constexpr std::string_view kLogFileName = "tessaron.log";

// Targets under which the diagnostics of the third-party network libraries are
// routed into the facade: the event loop of the host runtime (libuv: its loop
// and its thread pool), the HTTP/2 protocol library (nghttp2) and the HTTP
// client (libcurl). Only their errors and warnings are written. The engine's
// own network modules (tessaron_curl_client, tessaron::api_client) are not
// among them: their informational lines are kept.
inline constexpr std::string_view kNetworkLibraryTargets[] = {"uv", "uv_threadpool", "nghttp2",
                                                              "curl"};

// Which levels are written for which targets. Immutable after construction;
// safe to share between threads.
class LevelFilter {
 public:
  // `entries`: target name and the most verbose level written for it.
  LevelFilter(Level default_level, std::vector<std::pair<std::string, Level>> entries);

  // The back end's table: debug by default, warn for the network libraries.
  static LevelFilter standard();

  bool allows(Level level, std::string_view target) const noexcept;

 private:
  Level default_level_;
  std::vector<std::pair<std::string, Level>> entries_;
};

// The line for one message, with its line break, at the local time `local`
// (the message escaped and bounded as above).
std::string format_line(const std::tm& local, Level level, std::string_view target,
                        std::uint32_t line, std::string_view message);

// Holds the path of the log file. Creating one installs the process-wide back
// end the first time; dropping it does not stop logging.
//
// Thread rule: `maybe_truncate_logs` runs on the owner's thread, without the
// back end's lock; lines written by other threads between its size check and
// the cut are cut away with the rest.
class Logger {
 public:
  // Builds directory/"tessaron.log" (an empty directory means the working
  // directory), made absolute against the working directory of the call so
  // that the size check keeps to that file when the process changes its
  // working directory, and `configure`s it. Never fails: problems are reported on
  // standard output and logging goes on without a file (or with the back end
  // installed first, when there is one).
  explicit Logger(const std::filesystem::path& directory);

  // Opens `file` for appending (created with 0666 less the umask when missing)
  // and installs the back end writing to it with the standard filter.
  // - The file cannot be opened: prints "Failed to initialize log file. error="
  //   and the I/O error's debug form to standard output, and installs a back end
  //   that drops every message.
  // - A back end is installed already: prints "Failed to initialize logging.
  //   error=" and the facade's error to standard output and closes the file;
  //   the first back end stays.
  static void configure(const std::filesystem::path& file);

  // Cuts the log file to zero length when it is larger than `kMaxLogFileSize`.
  // A failed size check is logged at debug level (target
  // `tessaron_logging::logger`); a failed cut is ignored. Never creates the file.
  void maybe_truncate_logs() const noexcept;

  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaron_logging::logger

namespace tessaron_logging {
using logger::Logger;
}  // namespace tessaron_logging
