#include "tessaron_logging/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>

#include "file_backend.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/failure.hpp"

TESSARON_LOG_TARGET("tessaron_logging::logger");

namespace tessaron_logging::logger {
namespace {

// Standard output is where the host's own console goes; these few lines are
// the only way to tell that the log file is missing.
void print_stdout(const std::string& text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

bool write_all(int fd, std::string_view bytes, int& error) noexcept {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) {
      error = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool falls_under(std::string_view target, std::string_view name) noexcept {
  if (target.size() == name.size()) return target == name;
  return target.size() > name.size() + 1 && target.substr(0, name.size()) == name &&
         target.substr(name.size(), 2) == "::";
}

}  // namespace

LevelFilter::LevelFilter(Level default_level, std::vector<std::pair<std::string, Level>> entries)
    : default_level_(default_level), entries_(std::move(entries)) {}

LevelFilter LevelFilter::standard() {
  std::vector<std::pair<std::string, Level>> entries;
  for (std::string_view name : kNetworkLibraryTargets) entries.emplace_back(name, Level::Warn);
  return LevelFilter(Level::Debug, std::move(entries));
}

bool LevelFilter::allows(Level level, std::string_view target) const noexcept {
  Level limit = default_level_;
  std::size_t longest = 0;
  bool found = false;
  for (const auto& [name, max] : entries_) {
    if ((!found || name.size() > longest) && falls_under(target, name)) {
      found = true;
      longest = name.size();
      limit = max;
    }
  }
  return static_cast<int>(level) <= static_cast<int>(limit);
}

namespace {

// The bytes of `text` up to about `limit`, not cutting a UTF-8 sequence.
std::string_view cut_at(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void append_cut_marker(std::string& out, std::size_t cut) {
  out += "...(";
  out += std::to_string(cut);
  out += " bytes cut)";
}

// Where the value quoted from `open` ends (the offset of its closing quote),
// or npos when it does not close. Inside double quotes a backslash escapes
// the next byte, as in debug text; backquotes hold text verbatim.
std::size_t closing_quote(std::string_view message, std::size_t open) {
  if (message[open] == '`') return message.find('`', open + 1);
  for (std::size_t i = open + 1; i < message.size(); ++i) {
    if (message[i] == '\\') {
      ++i;
    } else if (message[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

// `message` as one bounded line: quoted values longer than `kMaxLoggedValue`
// cut, control characters escaped.
void append_message(std::string& out, std::string_view message) {
  const std::size_t start = out.size();
  std::size_t plain = 0;  // where the text not yet appended starts
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '"' && message[i] != '`') continue;
    const std::size_t close = closing_quote(message, i);
    if (close == std::string_view::npos) break;
    const std::string_view value = message.substr(i + 1, close - i - 1);
    if (value.size() > kMaxLoggedValue) {
      tessaron_error::debug_text::append_unquoted(out, message.substr(plain, i + 1 - plain));
      const std::string_view kept = cut_at(value, kMaxLoggedValue);
      tessaron_error::debug_text::append_unquoted(out, kept);
      append_cut_marker(out, value.size() - kept.size());
      plain = close;
    }
    i = close;
  }
  tessaron_error::debug_text::append_unquoted(out, message.substr(plain));
  // Quotes that do not pair up (a backquote inside a verbatim value, say)
  // cannot make a line unbounded either.
  if (out.size() - start > kMaxLoggedMessage) {
    const std::string_view line(out.data() + start, out.size() - start);
    const std::size_t kept = cut_at(line, kMaxLoggedMessage).size();
    const std::size_t cut = line.size() - kept;
    out.resize(start + kept);
    append_cut_marker(out, cut);
  }
}

}  // namespace

std::string format_line(const std::tm& local, Level level, std::string_view target,
                        std::uint32_t line, std::string_view message) {
  char stamp[64];
  const std::size_t stamp_len = std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &local);
  std::string out;
  out.reserve(stamp_len + target.size() + message.size() + 32);
  out.append(stamp, stamp_len);
  out += '[';
  out += level_word(level);
  out += "][";
  out += target;
  out += ':';
  out += std::to_string(line);
  out += "] ";
  append_message(out, message);
  out += '\n';
  return out;
}

FileBackend::FileBackend(LevelFilter filter, int fd) noexcept : filter_(std::move(filter)), fd_(fd) {}

FileBackend::~FileBackend() {
  if (fd_ >= 0) ::close(fd_);
}

bool FileBackend::enabled(Level level, std::string_view target) const noexcept {
  return fd_ >= 0 && filter_.allows(level, target);
}

void FileBackend::log(Level level, std::string_view target, std::uint32_t line,
                      std::string_view message) noexcept {
  if (!enabled(level, target)) return;
  try {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm local{};
    localtime_r(&now, &local);
    const std::string text = format_line(local, level, target, line, message);
    int error = 0;
    bool written;
    {
      std::lock_guard lock(write_mu_);
      written = write_all(fd_, text, error);
    }
    if (!written) {
      const std::string report = "Failed to write to log file. error=" +
                                 tessaron_error::IoFailure(error).debug() + " line=" + text;
      std::fwrite(report.data(), 1, report.size(), stderr);
      std::fflush(stderr);
    }
  } catch (...) {
    // Out of memory while formatting: this one line is lost.
  }
}

namespace {

// The log file's path made absolute against the working directory of now, the
// one the file is opened in: the size check and the cut must reach that file
// even after the host changes its working directory (a relative path would
// then name, and cut, a file of the same name somewhere else). When the
// working directory cannot be read, the path stays as given.
std::filesystem::path log_file_path(const std::filesystem::path& directory) {
  const std::filesystem::path file = directory / kLogFileName;
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  return ec ? file : absolute;
}

}  // namespace

Logger::Logger(const std::filesystem::path& directory) : path_(log_file_path(directory)) {
  configure(path_);
}

void Logger::configure(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    print_stdout("Failed to initialize log file. error=" + tessaron_error::IoFailure(errno).debug() +
                 "\n");
  }
  auto* backend = new FileBackend(LevelFilter::standard(), fd);
  if (!install_backend(backend, Level::Debug)) {
    delete backend;  // closes the file again
    print_stdout("Failed to initialize logging. error=" + std::string(kAlreadyInstalledError) + "\n");
  }
  // An installed back end lives for the rest of the process.
}

void Logger::maybe_truncate_logs() const noexcept {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    const int error = errno;
    try {
      TLOG_DEBUG("Failed to open log file to check size. error = {}",
                 tessaron_error::IoFailure(error).debug());
    } catch (...) {
      // Out of memory while describing the failure: nothing to report it with.
    }
    return;
  }
  if (static_cast<std::uint64_t>(st.st_size) <= kMaxLogFileSize) return;
  const int fd = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

}  // namespace tessaron_logging::logger
