// Shared helpers of the journal's tests: temporary directories with the
// journal's file in them, and the sqlite3 command-line tool as an independent
// fixture maker and reader.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "absolute_path/absolute_path.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_journal::testing {

// A fresh temporary directory (removed with everything in it when the value
// goes), seen as the journal's directory.
class TempDir : public tessaron_testing::TempDir {
 public:
  TempDir() : tessaron_testing::TempDir("tessaron-journal") {}

  absolute_path::AbsolutePath absolute() const { return absolute_path::AbsolutePath::with_path(path()); }
  std::filesystem::path journal_file() const { return path() / "journal.sqlite"; }
};

// Runs `sql` through the sqlite3 CLI on `db`; fails the calling test on a
// non-zero exit. Returns the output, one row per line, columns joined by "|".
std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql);

// Decodes the upper-case hex text the CLI prints for hex(...).
std::string unhex(std::string_view hex);

// Makes a directory refuse the removal of its entries for as long as the
// value lives: immutable for root (whom permissions do not stop), read-only
// for anyone else. Existing files inside stay writable. `blocked` tells
// whether this file system allowed it (tests skip otherwise).
class DeletionBlocker {
 public:
  explicit DeletionBlocker(const std::filesystem::path& dir);
  ~DeletionBlocker() { release(); }
  DeletionBlocker(const DeletionBlocker&) = delete;
  DeletionBlocker& operator=(const DeletionBlocker&) = delete;

  void release();
  bool blocked() const { return blocked_; }

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  bool blocked_ = false;
  bool by_chmod_ = false;
};

}  // namespace tessaron_journal::testing
