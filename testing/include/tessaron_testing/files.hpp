// Whole-file reads and writes for test fixtures.
//
// Both throw std::runtime_error naming the path when the file cannot be
// opened, read or written, so that a missing fixture fails the test with its
// name instead of comparing against an empty text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tessaron_testing {

// Every byte of `path`.
std::string read_file(const std::filesystem::path& path);

// Replaces (or creates) `path` with exactly `bytes`; the parent must exist.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace tessaron_testing
