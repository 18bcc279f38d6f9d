/*
 * Reads ranges from small real files through a cache of open files and checks the bytes, the
 * remembered positions and which files stay open. A read opens its file when needed and, on
 * success, leaves the position at the end of the range. A short read loses the position but keeps
 * the file open, and a failed open leaves nothing behind. When the cache is full, the file used
 * longest ago gives way.
 */
#include "tessaron_parcel/reader/file_cache.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessaron_error/failure.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron_parcel::reader::file_cache {
namespace {

using absolute_path::AbsolutePath;
using tessaron_error::testing::failure_of;

std::string text_of(const ByteBuffer& bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

class ReaderFileCacheTest : public ::testing::Test {
 protected:
  // The default content has each digit at its own offset, so the text that comes back shows which
  // range was read.
  AbsolutePath file(const std::string& name, const std::string& bytes = "0123456789") {
    tessaron_testing::write_file(dir_ / name, bytes);
    return AbsolutePath::with_path(dir_ / name);
  }
  tessaron_testing::TempDir dir_;
};

TEST_F(ReaderFileCacheTest, ReadsTrackWhereTheLastReadEnded) {
  FileCache cache = FileCache::with_size(16);
  const AbsolutePath a = file("a");
  EXPECT_EQ(cache.get_current_position(a), std::nullopt);  // not open
  EXPECT_EQ(text_of(cache.read_at_offset(a, 2, 3)), "234");
  // Offset 2 plus 3 bytes read gives 5, the start of the next read.
  EXPECT_EQ(cache.get_current_position(a), 5u);
  EXPECT_EQ(text_of(cache.read_at_offset(a, 5, 5)), "56789");
  EXPECT_EQ(text_of(cache.read_at_offset(a, 0, 1)), "0");
  EXPECT_EQ(cache.get_current_position(a), 1u);
  EXPECT_EQ(cache.read_at_offset(a, 10, 0).size(), 0u);  // the empty range at the end
}

TEST_F(ReaderFileCacheTest, AShortReadFailsAndLeavesTheFileOpenAtAnUnknownPosition) {
  FileCache cache = FileCache::with_size(16);
  const AbsolutePath a = file("a");
  // The range would end at 8 + 3 = 11 in a file of 10 bytes, so only two of the three bytes exist.
  const tessaron_error::Error e = failure_of([&] { cache.read_at_offset(a, 8, 3); });
  const auto* io = e.as<tessaron_error::IoFailure>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->kind(), tessaron_error::IoFailure::Kind::UnexpectedEof);
  EXPECT_TRUE(cache.is_open(a));
  // No position is also the answer for a file that is not open, which is why `is_open` is checked
  // as well.
  EXPECT_EQ(cache.get_current_position(a), std::nullopt);
  EXPECT_EQ(text_of(cache.read_at_offset(a, 7, 3)), "789");  // the next read works
}

TEST_F(ReaderFileCacheTest, AMissingFileGivesThePathAnnotatedOpenFailure) {
  FileCache cache = FileCache::with_size(16);
  const AbsolutePath missing = AbsolutePath::with_path(dir_ / "missing");
  const tessaron_error::Error e = failure_of([&] { cache.read_at_offset(missing, 0, 1); });
  EXPECT_EQ(e.display(), "[tessaron_parcel::reader::file_cache:108] " + (dir_ / "missing").string() +
                             ": No such file or directory (os error 2)");
  // The failed open must not take up one of the 16 slots.
  EXPECT_EQ(cache.open_files(), 0u);
}

TEST_F(ReaderFileCacheTest, KeepsTheMostRecentlyUsedFilesOpen) {
  FileCache cache = FileCache::with_size(16);
  std::vector<AbsolutePath> files;
  for (int i = 0; i < 17; ++i) files.push_back(file("f" + std::to_string(i)));
  // Fills the cache exactly, with f0 as the least recently used until the next read touches it.
  for (int i = 0; i < 16; ++i) cache.read_at_offset(files[i], 0, 1);
  cache.read_at_offset(files[0], 1, 1);   // f0 used again: now the most recent
  cache.read_at_offset(files[16], 0, 1);  // the 17th closes the least recent, f1
  EXPECT_EQ(cache.open_files(), 16u);
  EXPECT_TRUE(cache.is_open(files[0]));
  EXPECT_FALSE(cache.is_open(files[1]));
  EXPECT_TRUE(cache.is_open(files[16]));
  // The last read of f0 took one byte at offset 1, so its position is 2; closing f1 did not
  // disturb it.
  EXPECT_EQ(cache.get_current_position(files[0]), 2u);
}

}  // namespace
}  // namespace tessaron_parcel::reader::file_cache
