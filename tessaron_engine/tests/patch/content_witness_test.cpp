// The content witness is a file of the engine's own in the install
// directory: whatever stands at its name, nothing is written, flushed or
// removed through it.
#include "tessaron/patch/content_witness.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "absolute_path/absolute_path.hpp"
#include "fs/file_system.hpp"
#include "tessaron_journal/model.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::patch::content_witness {
namespace {

namespace fs = std::filesystem;

// A link at the witness's name is a witness (it may not say less than a
// file), never a way out of the install directory: writing leaves it and
// what it points at alone, and removing takes the link itself.
TEST(ContentWitnessTest, ALinkAtItsNameCountsAsTheWitnessAndNothingGoesThroughIt) {
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "a dangling link" : "a link to a file");
    tessaron_testing::TempDir dir("tessaron-witness");
    const fs::path install = dir / "game";
    const fs::path target = dir / "elsewhere";
    fs::create_directories(install);
    if (!dangling) tessaron_testing::write_file(target, "someone's file");
    fs::create_symlink(target, install / kWitnessName);
    const auto install_dir = absolute_path::AbsolutePath::with_path(install);
    const tessaron_fs::FileSystem& system = tessaron_fs::system_file_system();

    EXPECT_TRUE(present(install_dir));
    make_sure_present(install_dir, tessaron_journal::model::PatchIntent{"app", "main", "2", {"m"}}, system);
    EXPECT_TRUE(fs::is_symlink(install / kWitnessName));
    EXPECT_EQ(fs::exists(target), !dangling);

    remove(install_dir, system);
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / kWitnessName)));
    EXPECT_FALSE(present(install_dir));
    if (!dangling) {
      EXPECT_EQ(tessaron_testing::read_file(target), "someone's file");
    }
    EXPECT_EQ(fs::exists(target), !dangling);
    EXPECT_TRUE(fs::is_empty(install));
  }
}

// Regression: in an install directory kept on another drive behind a link at
// its path, the witness was never removed (the removal would not pass the
// link), so every later Cancel was refused although "MANIFEST" described
// "content" again. The link is the user's: followed, and kept; a link at the
// witness's own name is still removed itself, never what it points at.
TEST(ContentWitnessTest, ALinkAtTheInstallPathIsFollowedAndStays) {
  tessaron_testing::TempDir tmp("tessaron-witness");
  const fs::path elsewhere = tmp.path() / "other-drive" / "install";
  fs::create_directories(elsewhere);
  const auto linked = absolute_path::AbsolutePath::with_path(tmp.path() / "linked");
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
