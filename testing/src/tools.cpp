/*
 * Runs b2sum as an independent BLAKE2b-128 and accepts only 32 lower-case hex digits before the
 * first space, throwing with the command and its output otherwise.
 */
#include "tessaron_testing/tools.hpp"

#include <stdexcept>

#include "tessaron_testing/process.hpp"

namespace tessaron_testing {

std::string b2sum_128(const std::filesystem::path& file) {
  const std::vector<std::string> argv = {"b2sum", "-l", "128", file.string()};
  const std::string out = output_of(argv);
  const std::string hex = out.substr(0, out.find(' '));
  if (hex.size() != 32 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw std::runtime_error(command_line(argv) + " printed " + out);
  }
  return hex;
}

}  // namespace tessaron_testing
