#include "support/test_support.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tessaron_testing/process.hpp"

namespace tessaron_journal::testing {

std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  const tessaron_testing::RunResult result = tessaron_testing::run({"sqlite3", "-batch", db.string(), sql});
  EXPECT_EQ(result.exit_code, 0) << "sqlite3 failed on " << sql << ": " << result.err;
  return result.out;
}

std::string unhex(std::string_view hex) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1])));
  }
  return bytes;
}

}  // namespace tessaron_journal::testing
