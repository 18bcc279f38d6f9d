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

}  // namespace
}  // namespace tessaron::patch::content_witness
