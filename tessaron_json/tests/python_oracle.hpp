// Runs Debian's own python3 as an independent oracle: a script reads one input
// file and writes one output file, both in a fresh temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_json::test {

// The output of `script` run with sys.argv[1] = input file and sys.argv[2] =
// output file. Fails the test (and returns "") when python3 fails.
inline std::string run_python(const std::string& script, const std::string& input) {
  const tessaron_testing::TempDir dir("tessaron-json-oracle");
  tessaron_testing::write_file(dir / "in", input);
  tessaron_testing::write_file(dir / "script.py", script);
  const tessaron_testing::RunResult result =
      tessaron_testing::run({tessaron_testing::kDebianPython3, (dir / "script.py").string(),
                             (dir / "in").string(), (dir / "out").string()});
  if (result.exit_code != 0) {
    ADD_FAILURE() << "python3 failed with exit code " << result.exit_code << ": " << result.err;
    return "";
  }
  return tessaron_testing::read_file(dir / "out");
}

}  // namespace tessaron_json::test
