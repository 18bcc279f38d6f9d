/*
 * Checks the helpers that other tests rely on for whole-file reads and writes and for temporary
 * directories. The file tests cover exact bytes, replacement and error messages; the last test
 * lets a TempDir go out of scope and looks for what remains.
 */
#include "tessaron_testing/files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_testing {
namespace {

namespace fs = std::filesystem;

TEST(FilesTest, WriteReplacesAndReadGivesEveryByte) {
  TempDir dir;
  const fs::path file = dir / "f";
  // The explicit length keeps the NUL; without it the string would end after "a".
  const std::string binary("a\0\r\n\xff", 5);
  write_file(file, "a much longer first content");
  write_file(file, binary);
  EXPECT_EQ(read_file(file), binary);
  write_file(file, "");
  EXPECT_EQ(read_file(file), "");
}

TEST(FilesTest, FailuresNameThePath) {
  TempDir dir;
  // The parent folder doesn't exist either, so writing fails as well as reading.
  const fs::path missing = dir / "missing" / "f";
  struct Case {
    const char* what;
    std::function<void()> fn;
  };
  const Case cases[] = {
      {"read", [&] { (void)read_file(missing); }},
      {"write", [&] { write_file(missing, "x"); }},
  };
  for (const Case& c : cases) {
    try {
      c.fn();
      ADD_FAILURE() << c.what << ": no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(TempDirTest, RemovesEverythingEvenWriteProtectedFolders) {
  fs::path kept;
  {
    TempDir dir("tessaron-temp-dir-test");
    kept = dir.path();
    EXPECT_EQ(kept.filename().string().rfind("tessaron-temp-dir-test-", 0), 0u) << kept;
    fs::create_directories(dir / "a" / "b");
    write_file(dir / "a" / "b" / "f", "x");
    // Without write permission on a folder, an ordinary user can't remove its entries, so a plain
    // recursive delete would stop here.
    fs::permissions(dir / "a" / "b", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(dir / "a", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace tessaron_testing
