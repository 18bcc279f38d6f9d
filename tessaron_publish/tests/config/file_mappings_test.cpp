// File mappings: path sanitizing, resolution of entries against a local root,
// the entry checks with their deprecation warning, and the records' JSON.
#include "tessaron/config/file_mappings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/path_components.hpp"
#include "support/failure_display.hpp"
#include "support/json_outcome.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/testing/log_capture.hpp"

namespace tessaron::config::file_mappings {
namespace {

namespace fs = std::filesystem;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;
using test_support::display_of_failure;
using test_support::outcome;

// The log target by which the capture is filtered, so that warnings logged under other targets do
// not count.
constexpr std::string_view kTarget = "tessaron::config::file_mappings";

// Leaves install_path unset, which is what makes an entry new style. Passing nullopt for
// install_dir builds the entry without any target that the error tests need.
FileMappingConfig new_style(std::string local_path, std::optional<std::string> install_dir) {
  return FileMappingConfig{.local_path = std::move(local_path), .install_path = std::nullopt,
                           .install_dir = std::move(install_dir)};
}

// A set install_path makes the entry old style, whatever install_dir holds. With both set,
// install_dir is expected to win.
FileMappingConfig old_style(std::string local_path, std::string install_path,
                            std::optional<std::string> install_dir = std::nullopt) {
  return FileMappingConfig{.local_path = std::move(local_path), .install_path = std::move(install_path),
                           .install_dir = std::move(install_dir)};
}

// Stripping happens at the front: "././bin" loses both dots and gives "bin", while "./a/./b" loses
// the first and keeps the inner one. A ".." component is kept, not resolved against what precedes
// it.
TEST(SanitizePath, Table) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      // The current directory in any spelling is the empty path.
      {".", ""},
      {"./", ""},
      {".//", ""},
      {"./.", ""},
      // A leading "." component goes, with the separators and "." after it.
      {"./bin/game", "bin/game"},
      {".//bin/game", "bin/game"},
      {"././bin", "bin"},
      {"./bin/game/", "bin/game"},
      {"./a/./b", "a/./b"},
      // Anything else stays as it is.
      {"bin/game", "bin/game"},
      {"bin/./game", "bin/./game"},
      {"bin/.", "bin/."},
      {"/opt/game", "/opt/game"},
      {"", ""},
      {"..", ".."},
      {"../bin", "../bin"},
      {".bin", ".bin"},
      {"..\\bin", "..\\bin"},
      // A backslash is an ordinary character: ".\" directly followed by a name
      // is one component and stays; ".\" as a component of its own goes.
      {".\\bin", ".\\bin"},
      {".\\/bin", "bin"},
      {".\\", ""},
      {"bin/.\\/game", "bin/.\\/game"},
  };
  // The native strings are compared because fs::path equality goes by component and would take
  // "a//b" and "a/b" for the same path.
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_path(fs::path(std::string(c.input))).native(), c.expected) << "input: " << c.input;
  }
}

TEST(PathComponents, WalkLikeThePlatform) {
  using path_components::ComponentKind;
  using path_components::components;
  // Flattens the walk into one string, a letter for the kind and the text in brackets, so that a
  // single comparison covers the number, order, kind and text of the components.
  const auto kinds = [](std::string_view path) {
    std::string out;
    for (const auto& c : components(path)) {
      // There is no letter for "..": it falls to N with the ordinary names, as the "a/../b" case
      // below expects.
      out += c.kind == ComponentKind::Root ? "R" : c.kind == ComponentKind::CurrentDir ? "C" : "N";
      out += "(" + std::string(c.text) + ")";
    }
    return out;
  };
  EXPECT_EQ(kinds(""), "");
  // Doubled and trailing separators give no components of their own, and the root is a single "/"
  // however many slashes open the path.
  EXPECT_EQ(kinds("//a//b/"), "R(/)N(a)N(b)");
  // A "." is reported where it opens the path; the one in the middle and the one at the end are
  // dropped, so five written parts give three components.
  EXPECT_EQ(kinds("./a/./b/."), "C(.)N(a)N(b)");
  EXPECT_EQ(kinds("a/../b"), "N(a)N(..)N(b)");
  EXPECT_EQ(kinds(".a/b"), "N(.a)N(b)");
}

TEST(FileMappings, ResolvesEachEntry) {
  const struct {
    std::string_view root;
    FileMappingConfig config;
    std::string_view local_path;
    std::string_view install_dir;
    bool is_wildcard;
  } cases[] = {
      // "*" alone: the root with a separator, whatever the root's spelling.
      {"content", new_style("*", "."), "content/", "", true},
      {"content/", new_style("*", "."), "content/", "", true},
      {"", new_style("*", "."), "", "", true},
      {"content", new_style("/*", "x"), "content/", "x", true},
      // Every wildcard ending goes: "\*", then "/*", then "*".
      {"content", new_style("bin/*", "bin"), "content/bin", "bin", true},
      {"content", new_style("bin\\*", "bin"), "content/bin", "bin", true},
      {"content", new_style("bin/*/*", "bin"), "content/bin", "bin", true},
      {"content", new_style("bin\\*\\*", "bin"), "content/bin", "bin", true},
      {"content", new_style("bin\\*/*", "bin"), "content/bin\\", "bin", true},
      {"content", new_style("bin/**/*", "bin"), "content/bin/", "bin", true},
      // Not written as a wildcard: kept as written.
      {"content", new_style("bin/**", "bin"), "content/bin/**", "bin", false},
      {"content", new_style("bin*", "bin"), "content/bin*", "bin", false},
      {"content", new_style("./bin/game.exe", "."), "content/bin/game.exe", "", false},
      {"content", new_style(".", "x"), "content/", "x", false},
      // An absolute local part replaces the root.
      {"content", new_style("/srv/file", "x"), "/srv/file", "x", false},
      // The target is sanitized.
      {"content", new_style("game.exe", "./bin/"), "content/game.exe", "bin", false},
      {"content", new_style("game.exe", ".\\/bin"), "content/game.exe", "bin", false},
      // Old style: the local path as written (sanitized), always a wildcard,
      // the target from install_path unless install_dir is there too.
      {"content", old_style("bin/*", "target"), "content/bin/*", "target", true},
      {"content", old_style("./bin", "./target"), "content/bin", "target", true},
      {"content", old_style("bin", "from_path", "from_dir"), "content/bin", "from_dir", true},
  };
  for (const auto& c : cases) {
    // Goes to make_mappings directly, one entry at a time, to test the joining by itself; what
    // make does with the root has its own test below.
    const std::vector<FileMapping> mappings = FileMappings::make_mappings(fs::path(std::string(c.root)), {c.config});
    // Must be an ASSERT, because the checks below read element 0.
    ASSERT_EQ(mappings.size(), 1u);
    // Names the entry and its root in the failure text, since the loop would otherwise not show
    // which row failed.
    const std::string what = tessaron_json::debug_string(c.config) + " under \"" + std::string(c.root) + "\"";
    EXPECT_EQ(mappings[0].local_path.native(), c.local_path) << what;
    EXPECT_EQ(mappings[0].install_dir.native(), c.install_dir) << what;
    EXPECT_EQ(mappings[0].is_wildcard, c.is_wildcard) << what;
  }
}

// The root is sanitized before the entries are joined to it, so "./content" with "bin/game.exe"
// gives "content/bin/game.exe" and no "./" reaches the mappings.
TEST(FileMappings, MakeSanitizesAndChecksTheRoot) {
  const std::vector<FileMappingConfig> configs = {new_style("bin/game.exe", "bin"), new_style("*", ".")};

  const FileMappings dotted = FileMappings::make("./content", configs);
  EXPECT_EQ(dotted.local_root.native(), "content");
  ASSERT_EQ(dotted.mappings.size(), 2u);
  EXPECT_EQ(dotted.mappings[0].local_path.native(), "content/bin/game.exe");
  EXPECT_EQ(dotted.mappings[1].local_path.native(), "content/");

  // "." is the empty root, to which joining adds nothing.
  const FileMappings here = FileMappings::make(".", configs);
  EXPECT_EQ(here.local_root.native(), "");
  EXPECT_EQ(here.mappings[0].local_path.native(), "bin/game.exe");
  // Under the empty root "*" stays empty. A separator added here, as for "content/", would turn
  // the current directory into "/", the root of the file system.
  EXPECT_EQ(here.mappings[1].local_path.native(), "");

  // Only a root that is still absolute after sanitizing is refused.
  EXPECT_EQ(FileMappings::make(".//srv", {}).local_root.native(), "srv");
  const tessaron_error::Error e = failure_of([&] { FileMappings::make("/srv/content", configs); });
  ASSERT_NE(e.as<TessaronError>(), nullptr);
  // A refused root has a code of its own, 2086, apart from the 2085 of an entry without a target.
  EXPECT_EQ(e.as<TessaronError>()->code(), 2086);
  EXPECT_EQ(e.display(), "local_root must be relative. local_root=/srv/content");
  // display_of_failure gives this text when the call returns normally: "./" becomes the empty
  // root, which counts as relative.
  EXPECT_EQ(display_of_failure([&] { FileMappings::make("./", configs); }), "<no failure>");

  EXPECT_EQ(FileMappings::make("content", {}), (FileMappings{.local_root = "content", .mappings = {}}));
}

TEST(FileMappings, EntryWithoutTargetIsAnOrderlyError) {
  const FileMappingConfig neither = new_style("bin", std::nullopt);
  EXPECT_EQ(display_of_failure([&] { neither.install_dir_or_path(); }), "install_dir is not set.");
  // The failure of the entry comes out of make unchanged; a missing target is not taken for an
  // empty one, which "." as install_dir would give.
  EXPECT_EQ(display_of_failure([&] { FileMappings::make("content", {neither}); }), "install_dir is not set.");
  EXPECT_EQ(old_style("a", "p").install_dir_or_path(), "p");
  EXPECT_EQ(old_style("a", "p", "d").install_dir_or_path(), "d");
}

// The warning goes by the literal text ".": "./" means the same directory but logs nothing. A "."
// without a target fails and logs nothing, so the target has to be checked before the warning is
// given. Old-style entries pass with neither.
TEST(FileMappingConfig, ValidateAndItsWarning) {
  const struct {
    FileMappingConfig config;
    std::string_view failure;
    std::size_t warnings;
  } cases[] = {
      {new_style("bin", "bin"), "<no failure>", 0},
      {new_style("*", "."), "<no failure>", 0},
      {new_style(".", "bin"), "<no failure>", 1},
      {new_style("./", "bin"), "<no failure>", 0},
      {new_style(".", std::nullopt), "install_dir is not set.", 0},
      {new_style("bin", std::nullopt), "install_dir is not set.", 0},
      // Old style is valid whatever else it holds.
      {old_style(".", "target"), "<no failure>", 0},
  };
  LogCapture& capture = LogCapture::instance();
  for (const auto& c : cases) {
    // The capture is one shared instance. Without clearing it, the warning of the "." row would
    // still be there for the "./" row, which expects none.
    capture.clear();
    EXPECT_EQ(display_of_failure([&] { c.config.validate(); }), c.failure) << tessaron_json::debug_string(c.config);
    const std::vector<std::string> warnings = capture.messages(Level::Warn, kTarget);
    EXPECT_EQ(warnings.size(), c.warnings) << tessaron_json::debug_string(c.config);
    for (const std::string& w : warnings) {
      // Runs for the warnings found, so rows that expect none rely on the count above.
      EXPECT_EQ(w, "Using . for local_path in file mappings is deprecated. Use * instead.");
    }
  }
  const tessaron_error::Error e = failure_of([] { new_style("bin", std::nullopt).validate(); });
  EXPECT_EQ(e.as<TessaronError>()->code(), 2085);
}

TEST(FileMappingsJson, ReadersAndDebugText) {
  // The unknown key "x" is skipped together with its array, and the absent install_path is read as
  // unset and written back as null.
  EXPECT_EQ(outcome<FileMappingConfig>(R"({"local_path":"bin/*","install_dir":"bin","x":[1]})"),
            R"(OK {"local_path":"bin/*","install_path":null,"install_dir":"bin"})");
  // A missing field is noticed when the object ends, so the column is that of the closing brace,
  // the 21st character.
  EXPECT_EQ(outcome<FileMappingConfig>(R"({"install_dir":"bin"})"),
            "ERR missing field `local_path` at line 1 column 21");
  // A repeated key is refused as soon as it is read: column 30 is the closing quote of the second
  // "local_path", before its value.
  EXPECT_EQ(outcome<FileMappingConfig>(R"({"local_path":"a","local_path":"b"})"),
            "ERR duplicate field `local_path` at line 1 column 30");
  EXPECT_EQ(outcome<FileMapping>(R"({"local_path":"content/bin","install_dir":"bin","is_wildcard":true})"),
            R"(OK {"local_path":"content/bin","install_dir":"bin","is_wildcard":true})");
  EXPECT_EQ(outcome<FileMappings>(R"({"local_root":"content","mappings":[]})"),
            R"(OK {"local_root":"content","mappings":[]})");
  EXPECT_EQ(outcome<FileMappings>(R"({"local_root":"content"})"),
            "ERR missing field `mappings` at line 1 column 24");

  const FileMappings mappings = FileMappings::make("./content", {old_style("bin/*", "bin")});
  EXPECT_EQ(tessaron_json::debug_string(mappings),
            R"(FileMappings { local_root: "content", mappings: [FileMapping { local_path: "content/bin/*", install_dir: "bin", is_wildcard: true }] })");
  EXPECT_EQ(tessaron_json::debug_string(old_style("a", "b")),
            R"(FileMappingConfig { local_path: "a", install_path: Some("b"), install_dir: None })");
}

}  // namespace
}  // namespace tessaron::config::file_mappings
