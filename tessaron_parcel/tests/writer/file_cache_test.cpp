/*
 * Drives a file cache on files in a temporary directory, through a fault-injecting file system
 * stacked on a recording one. The tests write through the cache, then compare the recorded file
 * operations, the callbacks and the number of open files, so the order of flush, close and
 * callback is pinned down as well as the result. Files are allocated at full size before a write,
 * because the cache neither creates nor extends them. Failures come out as exceptions whose
 * display text is compared, mostly in full.
 */
#include "writer/file_cache.hpp"

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"
#include "writer/writer_test_support.hpp"

namespace tessaron_parcel::writer::file_cache {
namespace {

using ::testing::ElementsAre;
using tessaron_error::testing::failure_of;
using tessaron_testing::FsOp;
using writer::testing::allocate;

class FileCacheTest : public ::testing::Test {
 protected:
  // The members are built in declaration order, and this chain depends on it: the log comes before
  // the recorder that is given it, and the recorder before the fault injector in front of it.
  FileCacheTest() : recording_(events_), faulty_(recording_) {}

  // The capacity counts open files, not bytes. The callback writes to this fixture, so a cache
  // must not outlive it; one held in a local variable of a test body is gone before the fixture
  // is.
  FileCache make_cache(std::size_t capacity) {
    return FileCache(faulty_, absolute_path::AbsolutePath::with_path(dir_.path()), capacity,
                     [this](const types::SharedPath& path, bool closed) {
                       // The flag tells the two callbacks apart: true when the file was closed,
                       // false when it was synced and stays open.
                       callbacks_.push_back(path->string() + (closed ? " closed" : " synced"));
                     });
  }

  // The default of 100 bytes leaves room for the few bytes the tests write at small offsets; a
  // write past that size would be refused.
  types::SharedPath file(const std::string& name, std::uint64_t size = 100) {
    allocate(dir_.path(), name, size);
    return relative_path::make_shared_path(name);
  }

  // A failed open or write leaves with_file as an exception, which failure_of catches in the
  // tests. The span only points into the string, so the bytes must stay alive until with_file
  // returns.
  static void write(FileCache& cache, const types::SharedPath& path, std::uint64_t offset, const std::string& bytes) {
    cache.with_file(path, [&](FileWrapper& f) {
      f.write_all(offset, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      return 0;
    });
  }

  tessaron_testing::TempDir dir_;
  writer::testing::EventLog events_;
  writer::testing::RecordingFileSystem recording_;
  tessaron_testing::FaultInjectingFileSystem faulty_;
  std::vector<std::string> callbacks_;
};

TEST_F(FileCacheTest, AMissingFileFailsUnderTheOpenLabelWithItsFullPathAndIsNotCreated) {
  FileCache cache = make_cache(12);
  // The parent directory is missing too, so the check below also shows that no directory is made
  // on the way to the file.
  const auto path = relative_path::make_shared_path("sub/missing.bin");
  const tessaron_error::Error e = failure_of([&] { write(cache, path, 0, "x"); });
  // The whole text is compared, label included, so a changed number in the label breaks this test
  // as surely as a changed message.
  EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:152] " + (dir_.path() / "sub/missing.bin").string() +
                             ": No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "sub"));
  // A failed open leaves no entry behind that would take up capacity.
  EXPECT_EQ(cache.open_files(), 0u);
}

// The base directory is the engine's own ("downloading"): a symbolic link
// planted there (in place of the file or of a directory on its way) leads
// nowhere; it is removed, and the file counts as missing. Where links are to
// be followed (the installed files a repair writes into, the user's), a link
// the user made is written through.
TEST_F(FileCacheTest, ALinkInTheBaseDirectoryIsRemovedAndNothingIsWrittenThroughIt) {
  const struct Case {
    const char* name;
    bool follow_links;
    std::string linked;  // the relative path that is a link
    // The link's target holds "outside!". Writing "WR" at offset 0 through a followed link
    // replaces its first two bytes, giving "WRtside!"; a refused write leaves it as it was.
    std::string outside_after;
  } cases[] = {
      {"a link in place of the file", false, "sub/f.bin", "outside!"},
      {"a link in place of its directory", false, "sub", "outside!"},
      {"a link the user made, followed", true, "sub/f.bin", "WRtside!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, as a case removes its link or changes the file outside.
    tessaron_testing::TempDir tmp;
    const std::filesystem::path base = tmp / "downloading";
    std::filesystem::create_directories(tmp / "outside");
    tessaron_testing::write_file(tmp / "outside" / "f.bin", "outside!");
    std::filesystem::create_directories(base / "sub");
    if (c.linked == "sub") {
      // The name must be free before the link can be made; remove succeeds because the directory
      // is still empty.
      std::filesystem::remove(base / "sub");
      std::filesystem::create_directory_symlink(tmp / "outside", base / "sub");
    } else {
      std::filesystem::create_symlink(tmp / "outside" / "f.bin", base / "sub" / "f.bin");
    }
    FileCache cache(faulty_, absolute_path::AbsolutePath::with_path(base), 12, {}, c.follow_links);
    const auto path = relative_path::make_shared_path("sub/f.bin");
    if (c.follow_links) {
      write(cache, path, 0, "WR");
      // Closing flushes the file, and a flush that fails would throw here.
      cache.close_all();
      // The write must go through the link, not replace it with a regular file.
      EXPECT_TRUE(std::filesystem::is_symlink(base / c.linked));
    } else {
      const tessaron_error::Error e = failure_of([&] { write(cache, path, 0, "WR"); });
      EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:152] " + (base / "sub/f.bin").string() +
                                 ": a symbolic link stood in its way; the link was removed and nothing was reached "
                                 "through it");
      // symlink_status looks at the link itself. A plain exists would follow it, and would take a
      // link with no target for a removed one.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(base / c.linked)));
      EXPECT_EQ(cache.open_files(), 0u);
    }
    EXPECT_EQ(tessaron_testing::read_file(tmp / "outside" / "f.bin"), c.outside_after);
  }
}

TEST_F(FileCacheTest, AWriteThatWouldExtendTheFileIsRefusedBeforeAnyByteIsWritten) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t offset;
    std::string bytes;
    bool accepted;
  };
  // The cases run in order on one file, so the accepted writes add up: after the third the file
  // holds nine times "a" and then "b".
  const std::vector<Case> cases = {
      {0, std::string(10, 'a'), true},   // the whole file
      {10, "", true},                    // nothing, at the end
      {9, "b", true},                    // the last byte
      {0, std::string(11, 'c'), false},  // one byte too many
      {10, "d", false},                  // starts at the end
      {5, "efghij", false},              // straddles the end
      {kMax - 1, "klmn", false},         // offset plus length wraps
  };
  const auto path = file("ten.bin", 10);
  FileCache cache = make_cache(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << ", " << c.bytes.size() << " bytes");
    // Taken anew for each case, as the accepted writes change the content.
    const std::string before = tessaron_testing::read_file(dir_ / "ten.bin");
    // An accepted case passes by not throwing.
    if (c.accepted) {
      write(cache, path, c.offset, c.bytes);
      continue;
    }
    const tessaron_error::Error e = failure_of([&] { write(cache, path, c.offset, c.bytes); });
    EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:188] " + (dir_ / "ten.bin").string() +
                               ": parcel of " + std::to_string(c.bytes.size()) + " bytes at offset " +
                               std::to_string(c.offset) +
                               " reaches past the end of the file (10 bytes); the writer never extends a file");
    // Comparing the whole content shows both that the length is still 10 and that the part that
    // would have fitted was not written, such as bytes 5 to 9 of the straddling case.
    EXPECT_EQ(tessaron_testing::read_file(dir_ / "ten.bin"), before);
  }
}

TEST_F(FileCacheTest, TheLeastRecentlyUsedFileBeyondCapacityIsFlushedClosedAndCalledBack) {
  FileCache cache = make_cache(2);
  const auto a = file("a"), b = file("b"), c = file("c"), d = file("d");
  write(cache, a, 0, "1");
  write(cache, b, 0, "2");
  write(cache, a, 1, "3");  // a is the most recently used again
  write(cache, c, 0, "4");  // b goes
  // An event "write 0+1" is one byte at offset 0. The flush comes before the close, so the
  // callback that follows speaks of stored bytes.
  EXPECT_THAT(events_.of("b"), ElementsAre("write 0+1", "sync", "close"));
  EXPECT_THAT(callbacks_, ElementsAre("b closed"));

  // The result is the number of bytes flushed: two writes of one byte each. Syncing does not count
  // as a use, or the next write would evict c instead of a.
  ASSERT_EQ(cache.sync_data(a), 2u);  // a is now clean
  write(cache, d, 0, "5");            // a goes, without a second flush
  EXPECT_THAT(events_.of("a"), ElementsAre("write 0+1", "write 1+1", "sync", "close"));
  // A flush that is part of closing gives no "synced" callback of its own: b was flushed and
  // closed, yet called back once.
  EXPECT_THAT(callbacks_, ElementsAre("b closed", "a synced", "a closed"));
  EXPECT_EQ(cache.open_files(), 2u);
}

TEST_F(FileCacheTest, SyncDataFlushesOnlyUnsyncedBytesOfOpenFiles) {
  FileCache cache = make_cache(12);
  const auto a = file("a");
  // The file exists on disk but was not opened through the cache: no value means "not open", while
  // 0 means "open with nothing to flush".
  EXPECT_EQ(cache.sync_data(a), std::nullopt);
  write(cache, a, 0, "hello");
  EXPECT_EQ(cache.sync_data(a), 5u);
  // With nothing unsynced the file system is not asked again, but the callback is still made: one
  // "sync" event, two "a synced".
  EXPECT_EQ(cache.sync_data(a), 0u);
  EXPECT_THAT(events_.of("a"), ElementsAre("write 0+5", "sync"));
  EXPECT_THAT(callbacks_, ElementsAre("a synced", "a synced"));
  // True only if the file was open. The second call finds nothing to close and makes no callback.
  EXPECT_TRUE(cache.remove(a));
  EXPECT_FALSE(cache.remove(a));
  EXPECT_THAT(callbacks_, ElementsAre("a synced", "a synced", "a closed"));
}

TEST_F(FileCacheTest, AFileWhoseFlushFailedIsDroppedAndNeverCalledBack) {
  FileCache cache = make_cache(12);
  const auto a = file("a"), b = file("b");
  write(cache, a, 0, "1");
  write(cache, b, 0, "2");
  // Only the first flush fails, so b's flush in close_all below succeeds.
  faulty_.fail_nth(FsOp::SyncData, 1, EIO);
  const tessaron_error::Error e = failure_of([&] { cache.sync_data(a); });
  EXPECT_EQ(e.display(), "[tessaron_parcel::writer::file_cache:214] " + (dir_ / "a").string() +
                             ": Input/output error (os error 5)");
  // Only b is left. Keeping a would let a later flush succeed and report bytes as stored that the
  // failed one may have lost.
  EXPECT_EQ(cache.open_files(), 1u);
  cache.close_all();
  EXPECT_THAT(callbacks_, ElementsAre("b closed"));
}

TEST_F(FileCacheTest, CloseAllRetiresMostRecentFirstAndThrowsTheFirstFailureAfterAll) {
  FileCache cache = make_cache(12);
  const auto a = file("a"), b = file("b"), c = file("c");
  write(cache, a, 0, "1");
  write(cache, b, 0, "2");
  write(cache, c, 0, "3");
  // Files are retired in the order c, b, a, so the second flush is b's.
  faulty_.fail_nth(FsOp::SyncData, 2, ENOSPC);  // b's flush
  const tessaron_error::Error e = failure_of([&] { cache.close_all(); });
  EXPECT_THAT(e.display(), ::testing::HasSubstr("No space left on device"));
  // a is still flushed and called back after b failed; the exception waits until the last file is
  // retired. b gets no callback.
  EXPECT_THAT(callbacks_, ElementsAre("c closed", "a closed"));
  EXPECT_EQ(cache.open_files(), 0u);
}

}  // namespace
}  // namespace tessaron_parcel::writer::file_cache
