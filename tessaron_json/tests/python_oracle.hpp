// Runs Debian's own python3 as an independent oracle: a script reads one input
// file and writes one output file, both in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tessaron_json::test {

inline constexpr const char* kPython = "/usr/bin/python3";

// The output of `script` run with sys.argv[1] = input file and sys.argv[2] =
// output file. Fails the test (and returns "") when python3 fails.
inline std::string run_python(const std::string& script, const std::string& input) {
  char pattern[] = "/tmp/tessaron_json_oracle_XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return "";
  }
  const std::filesystem::path base(dir);
  const auto in_path = base / "in";
  const auto out_path = base / "out";
  const auto script_path = base / "script.py";
  std::ofstream(in_path, std::ios::binary) << input;
  std::ofstream(script_path, std::ios::binary) << script;
  const pid_t pid = fork();
  if (pid == 0) {
    execl(kPython, kPython, script_path.c_str(), in_path.c_str(), out_path.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::string out;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::ifstream in(out_path, std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    ADD_FAILURE() << "python3 failed with status " << status;
  }
  std::filesystem::remove_all(base);
  return out;
}

}  // namespace tessaron_json::test
