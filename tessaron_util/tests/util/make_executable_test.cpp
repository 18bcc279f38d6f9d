/*
 * Runs make_executable on real files and reads the mode back through mode_of: the permission bits
 * become 0755 whatever they were, while the set-user-ID, set-group-ID and sticky bits stay.
 */
#include "tessaron/util/make_executable.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::util {
namespace {

using tessaron_testing::TempDir;
using tessaron_testing::write_file;

// Uses stat, which follows links; the mask drops the file type and keeps the three special bits.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(MakeExecutableTest, SetsPermissionBitsAndKeepsTheOthers) {
  struct Case {
    mode_t before;
    mode_t after;
  };
  // In 02644 the leading 2 stays and 644 becomes 755; 0777 loses write permission for group and
  // others.
  const Case cases[] = {
      {0600, 0755}, {04600, 04755}, {0000, 0755}, {0777, 0755},
      {02644, 02755}, {01700, 01755}, {07000, 07755}, {0755, 0755},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.before);
    const std::filesystem::path file = dir.path() / "bin";
    // Writing has to precede chmod, since mode 0000 would refuse an ordinary user. The previous
    // case left the file at 0755, so its owner can write it again.
    write_file(file, "#!/bin/sh\n");
    ASSERT_EQ(::chmod(file.c_str(), c.before), 0);
    make_executable(absolute_path::AbsolutePath::with_path(file));
    EXPECT_EQ(mode_of(file), c.after);
  }
}

TEST(MakeExecutableTest, FollowsLinksAndReportsTheOsError) {
  TempDir dir;
  const std::filesystem::path target = dir.path() / "target";
  write_file(target, "x");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  std::filesystem::create_symlink(target, dir.path() / "link");
  make_executable(dir.path() / "link");
  EXPECT_EQ(mode_of(target), 0755u);

  try {
    make_executable(dir.path() / "missing");
    ADD_FAILURE() << "no failure";
  } catch (const tessaron_error::Error& e) {
    ASSERT_NE(e.as<tessaron_error::IoFailure>(), nullptr) << e.debug();
    EXPECT_EQ(e.as<tessaron_error::IoFailure>()->raw_os_error(), ENOENT);
  }
}

}  // namespace
}  // namespace tessaron::util
