/*
 * Checks which files of a manifest are passed on once those marked as user data are left out.
 * Small manifests are built in memory, and the borrowed sequence, the copies and the removable
 * paths are held against the same expected list, so the three ways of asking cannot drift apart.
 * The patterns come from the manifest's file properties, and a bad one must fail the call itself,
 * before a first file is handed out. The last test covers the wording of the path errors.
 */
#include "tessaron/manifest/iterate_manifest_files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaron::manifest {
namespace {

using iterate_manifest_files::IterateManifestFilesError;

// Files get the sizes 1, 2, 3 and so on, so that a file paired with the wrong path is noticed when
// whole files are compared.
Manifest manifest_with(std::vector<std::string> paths, std::vector<FileProperty> properties) {
  Manifest m;
  std::uint64_t n = 0;
  for (const std::string& p : paths) {
    File f;
    f.size = ++n;
    m.files[p] = f;
  }
  m.file_properties = std::move(properties);
  return m;
}

std::vector<std::string> walk(const Manifest& m) {
  std::vector<std::string> out;
  // Comparing addresses shows that the sequence refers to the manifest's own files instead of
  // copying them. The manifest therefore has to outlive the walk.
  for (const auto& [path, file] : get_files_excluding_user_data_iterator(m)) {
    EXPECT_EQ(&file, &m.files.at(path)) << "borrows from the manifest";
    out.push_back(path);
  }
  return out;
}

TEST(UserData, WhichPathsArePassedOn) {
  const std::vector<std::string> paths = {"GAME.CFG", "bin/game", "game.cfg", "saves/a",
                                          "saves/a/b", "saves/x.cfg", "Saves/x", ".hidden.cfg"};
  struct Case {
    const char* what;
    std::vector<FileProperty> properties;
    std::vector<std::string> kept;
  };
  // The expected lists are in byte order, not in the order of `paths`: the dot comes first, then
  // capitals, then small letters. For "*.cfg" the paths .hidden.cfg, game.cfg and saves/x.cfg drop
  // out, while GAME.CFG stays because of its case. In the row about the exact word, "user_data "
  // with a trailing space does not count, so even the pattern "*" excludes nothing.
  const std::vector<Case> cases = {
      {"no properties: nothing is user data", {},
       {".hidden.cfg", "GAME.CFG", "Saves/x", "bin/game", "game.cfg", "saves/a", "saves/a/b",
        "saves/x.cfg"}},
      {"the star crosses '/', matching is case-sensitive and a leading dot is not special",
       {{"*.cfg", {"user_data"}}},
       {"GAME.CFG", "Saves/x", "bin/game", "saves/a", "saves/a/b"}},
      {"two stars match any depth", {{"saves/**", {"user_data"}}},
       {".hidden.cfg", "GAME.CFG", "Saves/x", "bin/game", "game.cfg"}},
      {"only the exact word marks user data",
       {{"*", {"User_Data"}}, {"*", {"user_data "}}, {"*", {"other"}}, {"*", {}}},
       {".hidden.cfg", "GAME.CFG", "Saves/x", "bin/game", "game.cfg", "saves/a", "saves/a/b",
        "saves/x.cfg"}},
      {"any of several patterns", {{"bin/*", {"user_data", "x"}}, {"Saves/*", {"user_data"}}},
       {".hidden.cfg", "GAME.CFG", "game.cfg", "saves/a", "saves/a/b", "saves/x.cfg"}},
  };
  for (const Case& c : cases) {
    const Manifest m = manifest_with(paths, c.properties);
    EXPECT_EQ(walk(m), c.kept) << c.what;
    const RemovablePaths removable = get_removable_paths_iterator(m);
    EXPECT_EQ(std::vector<std::string>(removable.begin(), removable.end()), c.kept) << c.what;
    const auto copies = get_files_excluding_user_data(m);
    std::vector<std::string> copied_paths;
    for (const auto& [path, file] : copies) {
      EXPECT_EQ(file, m.files.at(path));
      copied_paths.push_back(path);
    }
    EXPECT_EQ(copied_paths, c.kept) << c.what;
  }
}

TEST(UserData, PatternsKeepPropertyOrderAndSkipOtherWords) {
  // The "[" is an unclosed bracket and would fail as a pattern. That no error comes up shows that
  // patterns without the word "user_data" are not compiled at all.
  const Manifest m = manifest_with({}, {{"[", {"other"}}, {"b/*", {"user_data"}}, {"a/*", {"user_data"}}});
  const util::GlobPatterns patterns = get_user_data_patterns(m);
  EXPECT_TRUE(patterns.is_match("a/x"));
  EXPECT_TRUE(patterns.is_match("b/x"));
  EXPECT_FALSE(patterns.is_match("c/x"));
}

TEST(UserData, ABadPatternFailsBeforeAnythingIsYielded) {
  const Manifest m = manifest_with({"a", "b"}, {{"ok/*", {"user_data"}}, {"a**/b", {"user_data"}}});
  EXPECT_THROW(get_user_data_patterns(m), tessaron_error::Error);
  // The error is expected from the call that makes the sequence, although nothing is iterated yet.
  // A caller that deletes files as it goes thus cannot stop halfway because of a pattern.
  EXPECT_THROW(get_files_excluding_user_data_iterator(m), tessaron_error::Error);
  EXPECT_THROW(get_files_excluding_user_data(m), tessaron_error::Error);
  EXPECT_THROW(get_removable_paths_iterator(m), tessaron_error::Error);
}

TEST(UserData, TheSequenceSurvivesBeingMoved) {
  const Manifest m = manifest_with({"a", "keep", "z"}, {{"[az]", {"user_data"}}});
  auto files = get_files_excluding_user_data_iterator(m);
  // Taken before the move on purpose: the iterator must not depend on the address of `files`. It
  // has already skipped "a" and stands on "keep"; one step on, "z" is skipped too, and it must
  // equal the end of the moved sequence.
  auto it = files.begin();
  auto moved = std::move(files);
  ASSERT_NE(it, moved.end());
  EXPECT_EQ(it->first, "keep");
  EXPECT_EQ(++it, moved.end());
  // Held in a variable because the sequence borrows from the manifest and a temporary would be
  // gone before `begin` is called.
  const Manifest empty = manifest_with({}, {});
  const auto none = get_files_excluding_user_data_iterator(empty);
  EXPECT_EQ(none.begin(), none.end());
}

TEST(IterateManifestFilesError, MessagesQuoteThePath) {
  // The path contains quotes itself, so the message must escape them inside the quotes it adds;
  // otherwise the reader could not see where the path ends.
  const IterateManifestFilesError missing(IterateManifestFilesError::Variant::PathDoesNotExist,
                                          "/tmp/a \"b\"");
  EXPECT_EQ(missing.display(), "The provided path (\"/tmp/a \\\"b\\\"\") does not exist.");
  EXPECT_EQ(missing.debug(), "PathDoesNotExist(\"/tmp/a \\\"b\\\"\")");
  const IterateManifestFilesError not_dir(IterateManifestFilesError::Variant::PathIsNotDirectory,
                                          "/x/y");
  EXPECT_EQ(not_dir.display(), "The provided path (\"/x/y\") is not a directory.");
  EXPECT_EQ(not_dir.cause(), nullptr);
}

}  // namespace
}  // namespace tessaron::manifest
