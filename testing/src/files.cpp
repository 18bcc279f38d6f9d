/*
 * Reads and writes whole files in binary mode, so the bytes pass through unchanged, and turns a
 * failure to open, read or write into a std::runtime_error that names the path.
 */
#include "tessaron_testing/files.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tessaron_testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string() + " for reading");
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return bytes;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot open " + path.string() + " for writing");
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // close() flushes what is still buffered, so a write that fails only at that point, as on a full
  // disk, is caught by the check below.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace tessaron_testing
