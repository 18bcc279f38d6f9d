#include "tessaron/patch/content_witness.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "fs/file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::patch::content_witness {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;

// Regression: in an install directory kept on another drive behind a link at
// its path, the witness was never removed (the removal would not pass the
// link), so every later Cancel was refused although "MANIFEST" described
// "content" again. The link is the user's: followed, and kept; a link at the
// witness's own name is still removed itself, never what it points at.
TEST(ContentWitnessTest, ALinkAtTheInstallPathIsFollowedAndStays) {
  tessaron_testing::TempDir tmp("tessaron-witness");
  const fs::path elsewhere = tmp.path() / "other-drive" / "install";
  fs::create_directories(elsewhere);
  const AbsolutePath linked = AbsolutePath::with_path(tmp.path() / "linked");
  fs::create_directory_symlink(elsewhere, linked.path());
  const auto& system = tessaron_fs::system_file_system();

  make_sure_present(linked, {"1", "2", "3", {"4"}}, system);
  EXPECT_TRUE(fs::exists(elsewhere / std::string(kWitnessName)));
  remove(linked, system);
  EXPECT_FALSE(present(linked));
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / std::string(kWitnessName))));
  EXPECT_TRUE(fs::is_symlink(linked.path()));

  tessaron_testing::write_file(tmp.path() / "kept.txt", "kept");
  fs::create_symlink(tmp.path() / "kept.txt", elsewhere / std::string(kWitnessName));
  remove(linked, system);
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere / std::string(kWitnessName))));
  EXPECT_EQ(tessaron_testing::read_file(tmp.path() / "kept.txt"), "kept");
}

}  // namespace
}  // namespace tessaron::patch::content_witness
