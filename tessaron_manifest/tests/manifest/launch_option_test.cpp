// `LaunchOption`: its JSON form, and the options a manifest yields.
#include "tessaron/manifest/launch_option.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "support/json_outcome.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::manifest {
namespace {

using test_support::outcome;

// Columns count the characters consumed when the reader gives up. A missing field is noticed at
// the closing brace, so `{"name":"n"}` fails at column 12, while a repeated key fails at its
// closing quote, column 55, before its value is read. Optional fields absent from the input are
// still written out, as `[]` or `null`.
TEST(LaunchOptionJson, Table) {
  const struct {
    std::string_view input;
    std::string_view expected;
  } cases[] = {
      {R"({"name":"n","executable":"e"})",
       R"(OK {"name":"n","executable":"e","arguments":[],"platforms":[],"working_dir":null})"},
      {R"({"name":"n","executable":"e","working_dir":null})",
       R"(OK {"name":"n","executable":"e","arguments":[],"platforms":[],"working_dir":null})"},
      {R"({"working_dir":"bin","platforms":["win64","win32"],"arguments":["-a","b c"],"executable":"e","name":"n","x":{}})",
       R"(OK {"name":"n","executable":"e","arguments":["-a","b c"],"platforms":["win64","win32"],"working_dir":"bin"})"},
      {R"({"name":"","executable":""})",
       R"(OK {"name":"","executable":"","arguments":[],"platforms":[],"working_dir":null})"},
      {R"({"name":"n"})", "ERR missing field `executable` at line 1 column 12"},
      {R"({"arguments":[]})", "ERR missing field `name` at line 1 column 16"},
      {R"({"name":"n","executable":"e","platforms":[],"platforms":[]})",
       "ERR duplicate field `platforms` at line 1 column 55"},
      {R"({"name":"n","executable":"e","arguments":null})",
       "ERR invalid type: null, expected a sequence at line 1 column 45"},
      {R"({"name":"n","executable":"e","platforms":[1]})",
       "ERR invalid type: integer `1`, expected a string at line 1 column 43"},
      {R"({"name":"n","executable":"e","working_dir":1})",
       "ERR invalid type: integer `1`, expected a string at line 1 column 44"},
      {R"("Default")",
       "ERR invalid type: string \"Default\", expected struct LaunchOption at line 1 column 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<LaunchOption>(c.input), c.expected) << c.input;
}

// The debug text is a form of its own: the unset directory reads `None` here, where the JSON form
// writes `null`.
TEST(LaunchOptionJson, DebugFormShowsAnAbsentWorkingDirectory) {
  LaunchOption option;
  option.name = "n";
  option.executable = "e";
  option.arguments = {"a"};
  EXPECT_EQ(tessaron_json::debug_string(option),
            R"(LaunchOption { name: "n", executable: "e", arguments: ["a"], platforms: [], working_dir: None })");
}

// Sets a name, an exit code and an admin flag that must not reach a derived option: the derived
// ones below have to be called "Default", not "ignored".
ExecutableCommand command(std::string executable, std::vector<std::string> arguments) {
  ExecutableCommand c;
  c.executable = std::move(executable);
  c.arguments = std::move(arguments);
  c.name = "ignored";
  c.exit_code = 3;
  c.requires_admin = true;
  return c;
}

LaunchOption option(std::string name) {
  LaunchOption o;
  o.name = std::move(name);
  o.executable = "x";
  return o;
}

// The list is given as B, A so that a sorted result would fail too, not just one that mixes in
// game.exe.
TEST(LaunchOptions, OwnListWinsOverLaunchCommands) {
  Manifest m;
  m.launch_options = {option("B"), option("A")};
  m.launch_commands["win64"] = command("game.exe", {});
  EXPECT_EQ(launch_options(m), m.launch_options);
}

// Each launch command yields one option: the map key becomes its single platform, executable and
// arguments are carried over, and the name is "Default".
TEST(LaunchOptions, DerivedFromLaunchCommandsWhenTheListIsEmpty) {
  Manifest m;
  m.launch_commands["win64"] = command("A", {"one"});
  m.launch_commands["win32"] = command("B", {});
  std::vector<LaunchOption> options = launch_options(m);
  // The map's order is not part of the contract.
  std::sort(options.begin(), options.end(),
            [](const LaunchOption& a, const LaunchOption& b) { return a.executable < b.executable; });

  // After the sort by executable, A (win64) stands first although "win32" is the lower map key.
  // `working_dir` stays unset in both records, so the equality also demands that no directory is
  // made up.
  LaunchOption a;
  a.name = "Default";
  a.executable = "A";
  a.arguments = {"one"};
  a.platforms = {"win64"};
  LaunchOption b;
  b.name = "Default";
  b.executable = "B";
  b.platforms = {"win32"};
  EXPECT_EQ(options, (std::vector<LaunchOption>{a, b}));
}

// With neither source there is nothing to derive from, and no bare "Default" entry may appear.
TEST(LaunchOptions, NoneWithoutListAndCommands) { EXPECT_TRUE(launch_options(Manifest{}).empty()); }

}  // namespace
}  // namespace tessaron::manifest
