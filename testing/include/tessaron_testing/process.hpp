// Runs a program as a child process and captures what it prints: the way
// tests drive the independent tools that make and check fixtures (b2sum,
// zstd, sqlite3, jq, Debian's python3).
//
// No shell is involved: `argv[0]` is looked up on PATH and every argument
// reaches the program as it is. The child gets `input` on its standard input
// (then end of file), default signal dispositions, and no descriptor of the
// test beyond 0, 1 and 2. A child still running at the time limit is killed.
//
// Thread rule: any thread may call; calls are independent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron_testing {

// Debian's own interpreter: the first python3 on PATH may be another
// installation with other module versions.
inline constexpr const char* kDebianPython3 = "/usr/bin/python3";

struct RunResult {
  // The exit status; 128 + N for a child ended by signal N; -1 when it could
  // not be started or was killed at the time limit (`err` then says which).
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Throws std::invalid_argument for an empty `argv`; every other failure is in
// the result.
RunResult run(const std::vector<std::string>& argv, std::string_view input = {},
              std::chrono::seconds limit = std::chrono::seconds(60));

// The standard output of `argv`; throws std::runtime_error with the command
// line, the exit code and the standard error when it does not exit with 0.
std::string output_of(const std::vector<std::string>& argv, std::string_view input = {},
                      std::chrono::seconds limit = std::chrono::seconds(60));

// `argv` as one line for messages, each argument in single quotes.
std::string command_line(const std::vector<std::string>& argv);

}  // namespace tessaron_testing
