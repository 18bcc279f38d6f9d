/*
 * Checks which messages reach the log, how a line is laid out, and how the log file is opened,
 * appended to and cut. Level filter and line layout are tested as plain calls, then a
 * `FileBackend` on a descriptor the test opens, then a `Logger` that installs the back end for the
 * whole process. In those last scenarios `log_at` sends messages through the facade, the log file
 * is read back, and `Findings` turns failed checks into the exit code that `EXPECT_EXIT` inspects.
 * Files are read straight after logging with no flush or close between, so a back end that held
 * lines back would fail.
 */
#include "tessaron_logging/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_backend.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

TESSARON_LOG_TARGET("tessaron_logging::logger_test");

namespace tessaron_logging::logger {
namespace {

namespace fs = std::filesystem;

using tessaron_testing::read_file;
using tessaron_testing::TempDir;

// Splits at line feeds without adding an empty entry for a final one: "a\nb\n" gives "a" and "b".
// An empty line in the middle is kept as an empty string, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // A last line without a line feed still counts, so a partly written line shows up in the line
    // counts the tests check.
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// "[YYYY-MM-DD][HH:MM:SS]" as written by the back end.
const char* const kStamp = R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])";

// The first table checks the built-in rules, the second how nested rules compete. In both, a rule
// for a module also covers what follows it after "::", and the longest matching rule decides.
TEST(LevelFilterTest, StandardTableAndLongestMatch) {
  struct Case {
    Level level;
    std::string_view target;
    bool written;
  };
  const LevelFilter standard = LevelFilter::standard();
  const Case standard_cases[] = {
      {Level::Debug, "tessaron::patch::plan", true},
      {Level::Trace, "tessaron::patch::plan", false},
      {Level::Error, "tessaron::patch::plan", true},
      {Level::Info, "curl", false},
      {Level::Warn, "curl", true},
      {Level::Info, "curl::multi", false},
      {Level::Warn, "curl::multi::poll", true},
      {Level::Error, "nghttp2::session", true},
      {Level::Debug, "uv", false},
      {Level::Debug, "uv_threadpool::worker", false},
      // Only whole module names count: a shared prefix is not "below".
      {Level::Info, "curly", true},
      {Level::Info, "curl:", true},
      {Level::Info, "uv_", true},
      // The engine's own network modules keep their informational lines.
      {Level::Info, "tessaron_curl_client::downloader::worker", true},
      {Level::Debug, "tessaron::api_client", true},
  };
  for (const Case& c : standard_cases) {
    EXPECT_EQ(standard.allows(c.level, c.target), c.written)
        << level_word(c.level) << " " << c.target;
  }

  // For "a::b::d" at trace, both "a" (warn) and "a::b" (trace) match; the longer one wins and the
  // line is written. "a::b::c" then tightens the level again to error, so a deeper rule may be
  // stricter or looser than its parent. "z" matches no rule and falls back to the info default.
  const LevelFilter nested(Level::Info, {{"a", Level::Warn}, {"a::b", Level::Trace}, {"a::b::c", Level::Error}});
  const Case nested_cases[] = {
      {Level::Info, "a", false},
      {Level::Info, "a::x", false},
      {Level::Trace, "a::b", true},
      {Level::Trace, "a::b::d", true},
      {Level::Warn, "a::b::c", false},
      {Level::Error, "a::b::c::e", true},
      {Level::Info, "a::bc", false},  // under "a", not under "a::b"
      {Level::Debug, "z", false},
      {Level::Info, "z", true},
  };
  for (const Case& c : nested_cases) {
    EXPECT_EQ(nested.allows(c.level, c.target), c.written) << level_word(c.level) << " " << c.target;
  }
}

// A fixed time, so the expected lines can be written out in full. Month, day, hour, minute and
// second are all single digits, which makes the zero padding visible.
std::tm march_7_2019() {
  std::tm t{};
  t.tm_year = 2019 - 1900;
  // `tm_mon` counts from zero, so 2 is March and prints as "03".
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 4;
  t.tm_min = 5;
  t.tm_sec = 9;
  return t;
}

TEST(FormatLineTest, FixedLayout) {
  const std::tm t = march_7_2019();
  EXPECT_EQ(format_line(t, Level::Debug, "tessaron::patch::plan", 87, "hello"),
            "[2019-03-07][04:05:09][DEBUG][tessaron::patch::plan:87] hello\n");
  // A line feed becomes the two characters \n, while backslashes and quotes pass through
  // unchanged. The escaping therefore keeps a message on one line but cannot be reversed exactly.
  EXPECT_EQ(format_line(t, Level::Warn, "x", 0, "two\nlines\\ \"q\""),
            "[2019-03-07][04:05:09][WARN][x:0] two\\nlines\\ \"q\"\n");
  // An empty target and an empty message keep their places: the brackets, the colon and the space
  // after the header stay, so the line can still be split the same way.
  EXPECT_EQ(format_line(t, Level::Error, "", 1, ""), "[2019-03-07][04:05:09][ERROR][:1] \n");
  // The largest 32-bit line number must print as unsigned, not as -1.
  EXPECT_EQ(format_line(t, Level::Info, "m", 4294967295u, "x"), "[2019-03-07][04:05:09][INFO][m:4294967295] x\n");
}

// Failure messages quote what the engine read from disk or the network: a
// line break or a terminal escape in it must not forge a line or recolour a
// terminal, and one huge value must not make a huge line.
TEST(FormatLineTest, UntrustedTextStaysOneBoundedLine) {
  const std::string digits(10'000'000, '7');
  const std::string x2000(2000, 'x');
  const std::string e_acute = "\xC3\xA9";
  // Two rules meet here: control and direction characters are escaped wherever they stand, and a
  // value between backticks or double quotes is cut after 1024 bytes with a note of how many were
  // dropped. Ten million digits keep 1024, so the note says 9998976. In the escaped-quotes case
  // the value is 2 + 2000 bytes: the backslash and quote count towards the limit, leaving 1022
  // letters and 978 bytes cut.
  const struct {
    const char* name;
    std::string message;
    std::string written;
  } cases[] = {
      {"forged line", "invalid type: string \"a\n[2019-03-07][04:05:09][ERROR][x:1] forged\"",
       "invalid type: string \"a\\n[2019-03-07][04:05:09][ERROR][x:1] forged\""},
      {"terminal colours", "unknown variant `\x1b[31mred\x1b[0m\r`", "unknown variant `\\u{1b}[31mred\\u{1b}[0m\\r`"},
      {"reversed text", "a\xE2\x80\xAE" "cba", "a\\u{202e}cba"},
      {"invalid UTF-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"ten million digits", "invalid value: integer `" + digits + "`, expected u64",
       "invalid value: integer `" + digits.substr(0, 1024) + "...(9998976 bytes cut)`, expected u64"},
      {"long value with escaped quotes", "name=\"\\\"" + x2000 + "\" kept",
       "name=\"\\\"" + x2000.substr(0, 1022) + "...(978 bytes cut)\" kept"},
      {"a value of exactly the limit", "`" + x2000.substr(0, 1024) + "`", "`" + x2000.substr(0, 1024) + "`"},
      {"cut between characters", "`x" + [&] {
         // One "x" and 600 two-byte characters make a value of 1201 bytes. The odd leading byte
         // puts the 1024-byte limit in the middle of a character.
         std::string s;
         for (int i = 0; i < 600; ++i) s += e_acute;
         return s;
       }() + "`",
       "`x" + [&] {
         std::string s;
         // The cut moves back to a whole character: 1 + 511 * 2 = 1023 bytes stay and 1201 - 1023
         // = 178 are cut. Keeping 1024 would leave half a character, which is invalid UTF-8.
         for (int i = 0; i < 511; ++i) s += e_acute;
         return s;
       }() + "...(178 bytes cut)`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_line(march_7_2019(), Level::Error, "m", 1, c.message),
              "[2019-03-07][04:05:09][ERROR][m:1] " + c.written + "\n");
  }
  // Quotes that do not pair up cannot hide a huge value from the limit.
  const std::string unpaired = "unknown variant ``" + digits + "`, expected one of `a`";
  // The first two backticks pair up around nothing, so the digits lie outside any quoted value and
  // the 1024-byte limit does not reach them. The limit for the whole message steps in: of 18 +
  // 10000000 + 22 = 10000040 bytes, 65536 are kept and 9934504 cut.
  const std::string line = format_line(march_7_2019(), Level::Error, "m", 1, unpaired);
  // `kMaxLoggedMessage` bounds the message text alone; the header and the note about the cut come
  // on top of it.
  EXPECT_EQ(line.size(), std::string("[2019-03-07][04:05:09][ERROR][m:1] ").size() + kMaxLoggedMessage +
                             std::string("...(9934504 bytes cut)\n").size());
  EXPECT_TRUE(line.ends_with("7777...(9934504 bytes cut)\n")) << line.substr(line.size() - 40);
}

TEST(FileBackendTest, WritesFilteredLinesAndAppends) {
  TempDir dir;
  const fs::path file = dir.path() / "log";
  {
    std::ofstream(file) << "existing\n";
  }
  // Opened without O_CREAT, so the file made above must exist. O_APPEND is what keeps its first
  // line from being overwritten.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FileBackend backend(LevelFilter::standard(), fd);
  EXPECT_TRUE(backend.enabled(Level::Debug, "tessaron::patch::plan"));
  EXPECT_FALSE(backend.enabled(Level::Trace, "tessaron::patch::plan"));
  backend.log(Level::Debug, "tessaron::patch::plan", 87, "planned");
  // Calls `log` directly, without asking `enabled` first: the back end must apply the filter
  // itself.
  backend.log(Level::Trace, "tessaron::patch::plan", 88, "dropped");
  backend.log(Level::Info, "curl::easy", 1, "dropped");
  backend.log(Level::Warn, "curl::easy", 2, "kept");

  const std::vector<std::string> lines = lines_of(read_file(file));
  // The existing line plus the two messages that pass the filter.
  ASSERT_EQ(lines.size(), 3u) << read_file(file);
  EXPECT_EQ(lines[0], "existing");
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(std::string("^") + kStamp +
                                                    R"(\[DEBUG\]\[tessaron::patch::plan:87\] planned$)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex(std::string("^") + kStamp +
                                                    R"(\[WARN\]\[curl::easy:2\] kept$)")))
      << lines[2];
}

// Each thread writes its own letter and puts its index in the line number field, so a line that
// mixes two threads gives itself away.
TEST(FileBackendTest, LinesOfManyThreadsNeverInterleave) {
  TempDir dir;
  const fs::path file = dir.path() / "log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  FileBackend backend(LevelFilter::standard(), fd);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  {
    // Leaving this block joins the threads, so all writes are finished before the file is read.
    // `backend` is declared outside it and outlives them.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // `t` is copied because the loop changes it while the threads run.
      threads.emplace_back([&backend, t] {
        // Long enough that a torn write would show.
        const std::string body(3000, static_cast<char>('a' + t));
        for (int i = 0; i < kLines; ++i) backend.log(Level::Info, "t", static_cast<std::uint32_t>(t), body);
      });
    }
  }
  const std::vector<std::string> lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  // The pattern takes one digit for the thread index, so `kThreads` must not go above 10.
  const std::regex head(std::string("^") + kStamp + R"(\[INFO\]\[t:(\d)\] $)");
  for (const std::string& line : lines) {
    // Header fields are joined as "][", so the first "] " is the end of the header and the body
    // starts two characters later.
    const std::size_t body_at = line.find("] ") + 2;
    std::smatch m;
    const std::string prefix = line.substr(0, body_at);
    ASSERT_TRUE(std::regex_match(prefix, m, head)) << line.substr(0, 80);
    const std::string body = line.substr(body_at);
    // Index 2 in the header means the body must be 3000 times "c".
    const char letter = static_cast<char>('a' + (m[1].str()[0] - '0'));
    ASSERT_EQ(body, std::string(3000, letter)) << line.substr(0, 80);
  }
}

TEST(FileBackendTest, FailedWriteIsReportedOnStandardErrorWithTheLine) {
  TempDir dir;
  const fs::path file = dir.path() / "log";
  { std::ofstream(file) << ""; }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);  // every write fails (EBADF)
  ASSERT_GE(fd, 0);
  FileBackend backend(LevelFilter::standard(), fd);
  testing::internal::CaptureStderr();
  backend.log(Level::Error, "tessaron::x", 3, "lost message");
  // A second message shows that one failed write does not silence later ones: both lines must turn
  // up on standard error.
  backend.log(Level::Error, "tessaron::x", 4, "second");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Failed to write to log file. error=Os { code: 9, kind: Other"), std::string::npos) << err;
  EXPECT_NE(err.find("[ERROR][tessaron::x:3] lost message\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[ERROR][tessaron::x:4] second\n"), std::string::npos) << err;
}

TEST(FileBackendTest, NoFileDropsEverything) {
  // A descriptor of -1 stands for no file. `enabled` then says no even for errors, and `log` must
  // cope when called anyway.
  FileBackend backend(LevelFilter::standard(), -1);
  EXPECT_FALSE(backend.enabled(Level::Error, "x"));
  backend.log(Level::Error, "x", 1, "nowhere");  // must not crash
}

// ---------------------------------------------------------------------------
// Scenarios with the installed process-wide back end. The facade keeps the
// first back end for the life of the process, so each scenario runs in a fresh
// child process (gtest's re-executing death-test style) and reports its
// findings through its exit code and standard error.

class Findings {
 public:
  // Collects a failed check instead of stopping, so one run reports them all. A gtest expectation
  // would not do here: its failure would be recorded in the child process and not reach the
  // parent.
  void expect(bool ok, const std::string& what) {
    if (!ok) problems_.push_back(what);
  }
  // `std::exit` does not unwind the stack, so locals of the caller are not destroyed. That is why
  // each scenario keeps its temporary directories in an inner block that closes before this call.
  [[noreturn]] void finish() {
    for (const std::string& p : problems_) std::cerr << "FINDING: " << p << "\n";
    std::cerr.flush();
    std::exit(problems_.empty() ? 0 : 1);
  }

 private:
  std::vector<std::string> problems_;
};

// Runs `fn` with standard output captured into the returned text.
std::string capture_stdout(const fs::path& scratch, const std::function<void()>& fn) {
  // Text already buffered must go to the real standard output before descriptor 1 is redirected,
  // or it would end up in the captured text.
  std::fflush(stdout);
  // Works on the descriptor, so output is caught however it is printed. This copy is what restores
  // the real output afterwards.
  const int saved = ::dup(1);
  const int fd = ::open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 1);
  ::close(fd);
  fn();
  // Flushes into the scratch file while descriptor 1 still points there.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  return read_file(scratch);
}

void log_at(Level level, std::string_view target, std::uint32_t line, const std::string& message) {
  // The message is passed as an argument to "{}", so braces in it are not read as format fields.
  detail::log_formatted(level, target, line, "{}", message);
}

class InstalledLoggerTest : public testing::Test {
 protected:
  // Must be set before `EXPECT_EXIT` starts the child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

void filters_and_formats() {
  Findings f;
  {
    TempDir dir;
    // The `Logger` is destroyed when the lambda ends, yet the messages below must still be
    // written: the installed back end does not depend on it.
    const std::string out = capture_stdout(dir.path() / "stdout", [&] { Logger logger(dir.path()); });
    f.expect(out.empty(), "unexpected standard output: " + out);
    f.expect(max_level() == Level::Debug, "facade level is not debug");
    log_at(Level::Debug, "tessaron::patch::plan", 87, "planned");
    log_at(Level::Trace, "tessaron::patch::plan", 88, "trace is dropped");
    log_at(Level::Info, "curl::multi", 5, "info is dropped");
    log_at(Level::Warn, "curl::multi", 6, "warn is kept");
    TLOG_TRACE("never formatted {}", 1);
    const std::vector<std::string> lines = lines_of(read_file(dir.path() / "tessaron.log"));
    f.expect(lines.size() == 2, "expected two lines, got " + std::to_string(lines.size()));
    if (lines.size() == 2) {
      f.expect(std::regex_match(lines[0], std::regex(std::string("^") + kStamp +
                                                     R"(\[DEBUG\]\[tessaron::patch::plan:87\] planned$)")),
               "first line: " + lines[0]);
      f.expect(std::regex_match(lines[1], std::regex(std::string("^") + kStamp +
                                                     R"(\[WARN\]\[curl::multi:6\] warn is kept$)")),
               "second line: " + lines[1]);
    }
  }
  f.finish();
}

TEST_F(InstalledLoggerTest, FiltersAndFormats) {
  EXPECT_EXIT(filters_and_formats(), testing::ExitedWithCode(0), "");
}

void truncates_only_above_the_limit() {
  Findings f;
  {
    TempDir dir;
    Logger logger(dir.path());
    const fs::path file = dir.path() / "tessaron.log";
    f.expect(logger.path() == file, "path is " + logger.path().string());
    log_at(Level::Info, "tessaron::a", 1, "before");

    // Growing the file by resizing reaches the limit without writing 20 MiB of log lines.
    fs::resize_file(file, kMaxLogFileSize);
    logger.maybe_truncate_logs();
    // The size is spelled out, 20 * 1024 * 1024, so a change of the constant is noticed too.
    f.expect(fs::file_size(file) == 20971520u, "a file of exactly 20 MiB was cut");

    fs::resize_file(file, kMaxLogFileSize + 1);
    logger.maybe_truncate_logs();
    f.expect(fs::file_size(file) == 0u, "a file of 20 MiB + 1 was not cut");

    log_at(Level::Info, "tessaron::a", 2, "after");
    const std::string text = read_file(file);
    // Matching the whole text also checks the write position. A descriptor that kept its old
    // offset after the cut would leave zero bytes in front of this line.
    f.expect(std::regex_match(text, std::regex(std::string("^") + kStamp + R"(\[INFO\]\[tessaron::a:2\] after\n$)")),
             "the next line is not the first line of the file: " + text.substr(0, 100));
  }
  f.finish();
}

TEST_F(InstalledLoggerTest, TruncatesOnlyAboveTheLimit) {
  EXPECT_EXIT(truncates_only_above_the_limit(), testing::ExitedWithCode(0), "");
}

void second_logger_keeps_the_first() {
  Findings f;
  {
    TempDir first_dir;
    TempDir second_dir;
    Logger first(first_dir.path());
    // Optional, so that it can be built inside the capture and still be used after it.
    std::optional<Logger> second;
    const std::string out = capture_stdout(first_dir.path() / "stdout", [&] { second.emplace(second_dir.path()); });
    f.expect(out == "Failed to initialize logging. error=InstallError(AlreadyInstalled)\n", "stdout: " + out);
    // The second file was opened (created) and closed again.
    f.expect(fs::exists(second_dir.path() / "tessaron.log"), "second file not created");
    log_at(Level::Info, "tessaron::m", 3, "goes to the first file");
    f.expect(read_file(second_dir.path() / "tessaron.log").empty(), "second file written to");
    f.expect(read_file(first_dir.path() / "tessaron.log").find("goes to the first file") != std::string::npos,
             "first file misses the line");

    // The size check of the second logger looks at its own file; a missing one
    // is reported at debug level and not created.
    fs::remove(second_dir.path() / "tessaron.log");
    second->maybe_truncate_logs();
    f.expect(!fs::exists(second_dir.path() / "tessaron.log"), "size check created the file");
    const std::string text = read_file(first_dir.path() / "tessaron.log");
    // The second logger's report lands in the first logger's file, because logging goes through
    // the one installed back end.
    f.expect(text.find("[DEBUG][tessaron_logging::logger:") != std::string::npos &&
                 text.find("] Failed to open log file to check size. error = Os { code: 2, kind: NotFound, "
                           "message: \"No such file or directory\" }\n") != std::string::npos,
             "missing debug line: " + text);
  }
  f.finish();
}

TEST_F(InstalledLoggerTest, SecondLoggerKeepsTheFirst) {
  EXPECT_EXIT(second_logger_keeps_the_first(), testing::ExitedWithCode(0), "");
}

void unopenable_file_drops_messages() {
  Findings f;
  {
    TempDir dir;
    const fs::path missing = dir.path() / "missing";
    std::string out = capture_stdout(dir.path() / "stdout", [&] { Logger logger(missing); });
    f.expect(out ==
                 "Failed to initialize log file. error=Os { code: 2, kind: NotFound, message: \"No such file or "
                 "directory\" }\n",
             "stdout: " + out);
    // Shows that a back end is installed even though the file could not be opened.
    f.expect(!enabled(Level::Error, "x"), "a back end without a file claims to write");
    log_at(Level::Error, "x", 1, "dropped");
    f.expect(!fs::exists(missing), "directory appeared");
    // The back end without output is the installed one: a later logger cannot
    // replace it.
    out = capture_stdout(dir.path() / "stdout", [&] { Logger later(dir.path()); });
    f.expect(out == "Failed to initialize logging. error=InstallError(AlreadyInstalled)\n", "stdout: " + out);
  }
  f.finish();
}

TEST_F(InstalledLoggerTest, UnopenableFileDropsMessages) {
  EXPECT_EXIT(unopenable_file_drops_messages(), testing::ExitedWithCode(0), "");
}

void empty_directory_means_working_directory() {
  Findings f;
  {
    TempDir dir;
    f.expect(::chdir(dir.path().c_str()) == 0, "chdir");
    // Braces are needed: with parentheses this would declare a function.
    Logger logger{fs::path()};
    // Compares by file identity, since the working directory may be spelled differently from the
    // temporary path, for example through a symbolic link.
    f.expect(logger.path().is_absolute() && fs::equivalent(logger.path(), dir.path() / "tessaron.log"),
             "path is " + logger.path().string());
    log_at(Level::Info, "tessaron::m", 9, "here");
    f.expect(read_file(dir.path() / "tessaron.log").find("] here\n") != std::string::npos, "line missing");

    // The host moves to another directory that holds a large file of the same
    // name: the size check keeps to the log it writes and leaves that file be.
    TempDir elsewhere;
    const fs::path stranger = elsewhere.path() / "tessaron.log";
    { std::ofstream(stranger) << "x"; }
    // Above the limit, so a path resolved against the new working directory would get this file
    // cut.
    fs::resize_file(stranger, kMaxLogFileSize + 1);
    f.expect(::chdir(elsewhere.path().c_str()) == 0, "chdir elsewhere");
    logger.maybe_truncate_logs();
    f.expect(fs::file_size(stranger) == kMaxLogFileSize + 1, "a file of the same name in the new working directory was cut");
    fs::resize_file(dir.path() / "tessaron.log", kMaxLogFileSize + 1);
    logger.maybe_truncate_logs();
    f.expect(fs::file_size(dir.path() / "tessaron.log") == 0u, "the log itself was not cut");
    // Leaves the temporary directory before the end of the block removes it.
    f.expect(::chdir("/") == 0, "chdir back");
  }
  f.finish();
}

TEST_F(InstalledLoggerTest, EmptyDirectoryMeansWorkingDirectory) {
  EXPECT_EXIT(empty_directory_means_working_directory(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tessaron_logging::logger
