// A temporary directory for one test, removed with everything in it when the
// object goes away.
#pragma once

#include <filesystem>
#include <string_view>

namespace tessaron_testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tessaron-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& child) const { return path_ / child; }

 private:
  std::filesystem::path path_;
};

}  // namespace tessaron_testing
