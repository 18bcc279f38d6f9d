// A symbolic link planted in an install directory, pointing outside it: the
// case of tests that check that nothing is written, moved or removed through
// such a link.
//
// Thread rule: test code, one thread.
#pragma once

#include <filesystem>

namespace tessaron::test_support {

struct PlantedLink {
  const char* what;
  // Where the link stands, relative to the install directory.
  std::filesystem::path link;
  // What it points at, relative to the outside directory ("" for itself).
  std::filesystem::path target;
};

// Plants `planted` below `install_dir`, pointing into `outside`: whatever
// stands in its place is removed first, missing parents are made.
inline void plant(const PlantedLink& planted, const std::filesystem::path& install_dir,
                  const std::filesystem::path& outside) {
  const std::filesystem::path at = install_dir / planted.link;
  std::filesystem::create_directories(at.parent_path());
  std::filesystem::remove_all(at);
  std::filesystem::create_symlink(outside / planted.target, at);
}

}  // namespace tessaron::test_support
