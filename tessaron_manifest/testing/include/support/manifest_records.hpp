// Small builders of manifest records for tests: only the fields a case is
// about are given, the rest keep their defaults.
//
// Thread rule: test code, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tessaron/manifest/executable_command.hpp"
#include "tessaron/manifest/file.hpp"

namespace tessaron::test_support {

// A file made of `chunks`, its size their sum.
inline manifest::File file_with(std::vector<manifest::Chunk> chunks, bool read_only = false,
                                std::uint64_t mtime = 1) {
  manifest::File f;
  f.mtime = mtime;
  f.read_only = read_only;
  for (const manifest::Chunk& c : chunks) f.size += c.size;
  f.chunks = std::move(chunks);
  return f;
}

// A command that runs `executable` and nothing else set.
inline manifest::ExecutableCommand command(std::string executable) {
  manifest::ExecutableCommand c;
  c.executable = std::move(executable);
  return c;
}

}  // namespace tessaron::test_support
