// A file's modification time in nanoseconds since the epoch.
#include "tessaron/util/file_metadata_ext.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::util::file_metadata_ext {
namespace {

class MtimeNs : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file has to exist before set_mtime runs, since utimensat does not create it.
    file_ = dir_ / "file";
    std::ofstream(file_) << "x";
  }

  void set_mtime(time_t seconds, long nanoseconds) {
    // The first entry is the access time, which UTIME_OMIT leaves alone; the second is the
    // modification time.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  }

  tessaron_testing::TempDir dir_{"tessaron-mtime"};
  std::filesystem::path file_;
};

TEST_F(MtimeNs, GivesNanosecondsSinceTheEpoch) {
  set_mtime(1'700'000'000, 123'456'789);
  // The seconds are scaled by 1'000'000'000 and the 123'456'789 nanoseconds added, so no digit may
  // be lost to rounding.
  EXPECT_EQ(mtime_ns(file_), 1'700'000'000'123'456'789ULL);
  set_mtime(0, 0);
  EXPECT_EQ(mtime_ns(file_), 0u);
}

TEST_F(MtimeNs, FailsBeforeTheEpoch) {
  // Ten seconds before the epoch must be an error, not a wrapped number.
  set_mtime(-10, 0);
  EXPECT_THROW((void)mtime_ns(file_), tessaron_error::Error);
}

TEST_F(MtimeNs, MissingFileIsTheOsError) {
  try {
    (void)mtime_ns(file_ / "missing");
    ADD_FAILURE() << "no error";
  } catch (const tessaron_error::Error& e) {
    const auto* io = e.as<tessaron_error::IoFailure>();
    ASSERT_NE(io, nullptr);
    // The parent of the path is a regular file, so the system reports ENOTDIR and not ENOENT.
    EXPECT_EQ(io->raw_os_error(), ENOTDIR);
  }
}

}  // namespace
}  // namespace tessaron::util::file_metadata_ext
