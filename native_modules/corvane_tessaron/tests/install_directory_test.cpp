#include "corvane_tessaron/install_directory.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"

namespace corvane_tessaron::application_manager {
namespace {

struct NameCase {
  const char* name;
  const char* application_id;
  const char* branch_id;
  const char* directory;  // "" when no name can be made
};

class InstallDirectoryName : public ::testing::TestWithParam<NameCase> {};

TEST_P(InstallDirectoryName, Case) {
  const NameCase& c = GetParam();
  EXPECT_EQ(install_directory_name(c.name, c.application_id, c.branch_id), c.directory);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallDirectoryName,
    ::testing::Values(
        NameCase{"My Game: Deluxe!", "100", "100", "My Game Deluxe"},
        NameCase{"My Game: Deluxe!", "100", "200", "My Game Deluxe - 200"},
        // Kept: ASCII letters and digits, "_", " ", "-"; every other byte goes,
        // so a non-ASCII character goes whole.
        NameCase{"a_b-c 9\tZ", "1", "1", "a_b-c 9Z"}, NameCase{"Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "1", "1", "Caf "},
        // Path separators and dots cannot leave the install path.
        NameCase{"../../etc/passwd", "1", "1", "etcpasswd"}, NameCase{"a\\b/c.d", "1", "1", "abcd"},
        // The branch identifier is cleaned as well.
        NameCase{"Game", "1", "x/../../..", "Game - x"},
        // A name that cleans to nothing falls back to the application id, so
        // the install path itself never becomes the install directory.
        NameCase{"???", "100", "100", "100"}, NameCase{"", "100", "100", "100"},
        NameCase{"!!!", "../7", "../7", "7"},
        // Different identifiers never give an empty name.
        NameCase{"???", "100", "200", " - 200"},
        // Nothing left at all.
        NameCase{"???", "///", "///", ""}));

TEST(InstallDirectory, JoinsTheNameOntoTheInstallPath) {
  EXPECT_EQ(install_directory("/games", "My Game: Deluxe!", "100", "100"), "/games/My Game Deluxe");
  EXPECT_EQ(install_directory("/games/", "My Game: Deluxe!", "100", "200"), "/games/My Game Deluxe - 200");
}

TEST(InstallDirectory, RefusesWhenNoNameCanBeMade) {
  const tessaron_error::Error e =
      tessaron_error::testing::failure_of([] { install_directory("/games", "???", "..", ".."); });
  ASSERT_NE(e.as<tessaron_error::TessaronError>(), nullptr);
  EXPECT_EQ(tessaron_error::code(e), 2049);
  EXPECT_EQ(e.display(),
            "Application info save failed. inner=no install directory name can be made from "
            "application_name=\"???\" application_id=\"..\"");
}

}  // namespace
}  // namespace corvane_tessaron::application_manager
