// Independent tools as oracles: what they say about a fixture, computed
// without any of the engine's code.
//
// Each throws std::runtime_error (naming the command and its standard error)
// when the tool fails or prints something unexpected.
#pragma once

#include <filesystem>
#include <string>

namespace tessaron_testing {

// The 16-byte BLAKE2b of the file in lower-case hex, as coreutils
// `b2sum -l 128 FILE` prints it.
std::string b2sum_128(const std::filesystem::path& file);

}  // namespace tessaron_testing
