// Build configuration records: the accessors of ManifestConfig, the
// conversions into manifest records, and reading configuration documents,
// malformed ones included.
#include "tessaron/config/build_config.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/failure_display.hpp"
#include "support/json_outcome.hpp"
#include "tessaron/config/locales.hpp"
#include "tessaron/util/glob_patterns.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::config {
namespace {

using install_scripts::InstallScriptConfig;
using launch_options::LaunchOptionConfig;
using manifest::ExecutableCommand;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using test_support::display_of_failure;
using test_support::outcome;

// Derives its texts from the name: script("A", ...) runs "A.exe" and completes on the key
// "HKLM\A". IntoManifestRecords spells out the same values, so a change here needs one there.
InstallScriptConfig script(std::string name, std::vector<std::string> platforms) {
  InstallScriptConfig s;
  // Copied rather than moved, because the executable and the registry key are still built from
  // `name` below.
  s.name = name;
  s.executable = name + ".exe";
  s.arguments = {"/quiet"};
  s.exit_codes = std::vector<std::int32_t>{0, 3010};
  s.requires_admin = true;
  s.platforms = std::move(platforms);
  s.completion_registry_key = registry::RegistryKey{.key = "HKLM\\" + name, .value = "1", .typ = std::nullopt};
  return s;
}

FilePropertyConfig property(std::string install_path, std::set<std::string> attributes) {
  return FilePropertyConfig{.install_path = std::move(install_path), .attributes = std::move(attributes)};
}

// local_root wins over dir when both are set, and whichever is used is cleaned: "./content/" gives
// "content", and "." gives the empty path instead of a failure.
TEST(ManifestConfigAccessors, LocalRoot) {
  const struct {
    std::optional<std::string> dir;
    std::optional<std::string> local_root;
    std::string_view expected;
  } cases[] = {
      {"from_dir", "from_root", "from_root"},
      {"./from_dir", std::nullopt, "from_dir"},
      {std::nullopt, "./content/", "content"},
      {std::nullopt, ".", ""},
      // Relativity is not this accessor's business.
      {std::nullopt, "/srv/content", "/srv/content"},
  };
  for (const auto& c : cases) {
    ManifestConfig m;
    m.dir = c.dir;
    m.local_root = c.local_root;
    // Comparing the native text is stricter than comparing paths, since path equality would accept
    // "a//b" for "a/b".
    EXPECT_EQ(m.get_local_root().native(), c.expected);
  }
  // With neither dir nor local_root set there is no root to return, so the accessor throws.
  const tessaron_error::Error e = failure_of([] { ManifestConfig{}.get_local_root(); });
  // Ends the test when the failure is of another type, because the next line dereferences the
  // pointer.
  ASSERT_NE(e.as<TessaronError>(), nullptr);
  EXPECT_EQ(e.as<TessaronError>()->code(), 2095);
  EXPECT_EQ(e.display(), "Missing field local_root");
}

// Missing file rules mean no mappings, patterns or exclusions, but get_file_mappings still needs a
// usable local root.
TEST(ManifestConfigAccessors, WithoutFileRules) {
  ManifestConfig m;
  m.local_root = "./content";
  EXPECT_EQ(m.get_file_mappings(), (file_mappings::FileMappings{.local_root = "content", .mappings = {}}));
  EXPECT_TRUE(m.get_user_data_patterns().empty());
  EXPECT_TRUE(m.get_file_exclusions().empty());

  // get_local_root returns this absolute path unchanged; the refusal comes from building the
  // mappings.
  m.local_root = "/srv/content";
  EXPECT_EQ(display_of_failure([&] { m.get_file_mappings(); }),
            "local_root must be relative. local_root=/srv/content");
  m.local_root.reset();
  EXPECT_EQ(display_of_failure([&] { m.get_file_mappings(); }), "Missing field local_root");
}

// One rules record feeds three accessors: mappings are resolved against the root, properties are
// filtered by attribute, and exclusions are reduced to their local paths.
TEST(ManifestConfigAccessors, FileRules) {
  ManifestConfig m;
  m.local_root = "content";
  m.file_rules = FileRulesConfig{
      .mappings = {file_mappings::FileMappingConfig{.local_path = "bin/*", .install_path = std::nullopt,
                                                    .install_dir = "bin"}},
      .properties = {property("saves/**", {"user_data", "hidden"}), property("*.log", {"hidden"}),
                     property("cfg/*.ini", {"user_data"})},
      .exclusions = {FileExclusion{.local_path = "debug.pdb"}, FileExclusion{.local_path = "tmp"}},
  };
  const file_mappings::FileMappings mappings = m.get_file_mappings();
  // Stops the test on a wrong count, so that the index below stays in range.
  ASSERT_EQ(mappings.mappings.size(), 1u);
  EXPECT_EQ(mappings.mappings[0].local_path.native(), "content/bin");

  // A property counts for user data when "user_data" is among its attributes.
  EXPECT_EQ(m.get_user_data_patterns().debug(), R"(GlobPatterns(["saves/**", "cfg/*.ini"]))");
  // The exclusions keep the order of the configuration.
  EXPECT_EQ(m.get_file_exclusions(), (std::vector<std::string>{"debug.pdb", "tmp"}));

  m.file_rules->properties.push_back(property("a/***", {"user_data"}));
  const tessaron_error::Error e = failure_of([&] { m.get_user_data_patterns(); });
  ASSERT_NE(e.as<util::PatternError>(), nullptr);
  EXPECT_EQ(e.display(), "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`");
}

TEST(ManifestConfigAccessors, PostInstallScriptsGroupedByPlatform) {
  ManifestConfig m;
  // The four scripts cover two platforms, a platform shared with an earlier script, no platform,
  // and the same platform listed twice.
  m.install_scripts = {script("A", {"win32", "win64"}), script("B", {"win64"}), script("none", {}),
                       script("twice", {"linux", "linux"})};
  const auto grouped = m.get_post_install_scripts();
  // Reduces a group to its command names, in order. at() throws for a platform without a group, so
  // a missing one fails the test instead of passing as empty.
  const auto names = [&](const std::string& platform) {
    std::vector<std::string> out;
    for (const ExecutableCommand& c : grouped.at(platform)) out.push_back(c.name);
    return out;
  };
  // The groups are win32, win64 and linux. The script without platforms lands in none of them.
  ASSERT_EQ(grouped.size(), 3u);
  EXPECT_EQ(names("win32"), (std::vector<std::string>{"A"}));
  // Scripts that share a platform stay in configuration order.
  EXPECT_EQ(names("win64"), (std::vector<std::string>{"A", "B"}));
  // A platform listed twice yields the command twice; the grouping does not remove duplicates.
  EXPECT_EQ(names("linux"), (std::vector<std::string>{"twice", "twice"}));
  for (const auto& [platform, commands] : grouped) {
    for (const ExecutableCommand& c : commands) {
      // Each script has exactly one completion key, which becomes a list of one. Its exit codes go
      // to exit_codes, so the separate exit_code field stays unset.
      EXPECT_EQ(c.completion_conditions.registry_keys.size(), 1u);
      EXPECT_FALSE(c.exit_code.has_value());
    }
  }

  // The deprecated map, when it holds anything, is taken as it is.
  ExecutableCommand legacy;
  legacy.executable = "legacy.exe";
  // The four install scripts are still set at this point. The result below holds only the legacy
  // command, which shows that the two sources are not merged.
  m.post_install_scripts = {{"win64", {legacy}}};
  EXPECT_EQ(m.get_post_install_scripts(),
            (std::map<std::string, std::vector<ExecutableCommand>>{{"win64", {legacy}}}));
}

// Each expected record is written out field by field, so a field that a conversion forgets to move
// shows up as a difference.
TEST(Conversions, IntoManifestRecords) {
  ExecutableCommand expected_command;
  expected_command.executable = "A.exe";
  expected_command.arguments = {"/quiet"};
  expected_command.completion_conditions.registry_keys = {
      registry::RegistryKey{.key = "HKLM\\A", .value = "1", .typ = std::nullopt}};
  expected_command.name = "A";
  expected_command.exit_codes = std::vector<std::int32_t>{0, 3010};
  expected_command.requires_admin = true;
  // The script's platform has no counterpart in the expected command, because the conversion
  // leaves it behind.
  EXPECT_EQ(install_scripts::into_manifest(script("A", {"win64"})), expected_command);

  EXPECT_EQ(launch_options::into_manifest(LaunchOptionConfig{.name = "Play", .executable = "game.exe",
                                                             .arguments = {"-x"}, .platforms = {"win64"},
                                                             .working_dir = "bin"}),
            (manifest::LaunchOption{.name = "Play", .executable = "game.exe", .arguments = {"-x"},
                                    .platforms = {"win64"}, .working_dir = "bin"}));

  // FilePropertyConfig::validate would refuse the attribute "x", but the conversion carries it
  // over: it does not validate.
  EXPECT_EQ(into_manifest(property("saves/**", {"user_data", "x"})),
            (manifest::FileProperty{.install_path = "saves/**", .attributes = {"user_data", "x"}}));

  // This pair of checks tells absent roots from an empty list: the first must stay nullopt and the
  // second must stay a list with no entries.
  EXPECT_EQ(storage::into_manifest(storage::StorageConfig{.sync = true, .roots = std::nullopt}),
            (manifest::Storage{.sync = true, .roots = std::nullopt}));
  EXPECT_EQ(storage::into_manifest(storage::StorageConfig{.sync = false, .roots = std::vector<storage::RootConfig>{}}),
            (manifest::Storage{.sync = false, .roots = std::vector<manifest::Root>{}}));
  // The first root checks the order of two paths, the second that empty paths and patterns survive
  // the conversion.
  const storage::StorageConfig config{
      .sync = true,
      .roots = std::vector<storage::RootConfig>{
          {.id = "saves",
           .paths = {{.platform = "windows", .path = "${DOCUMENTS}/Game"}, {.platform = "macos", .path = "${HOME}/G"}},
           .patterns = {"*.sav"}},
          {.id = "empty", .paths = {}, .patterns = {}}}};
  const manifest::Storage expected_storage{
      .sync = true,
      .roots = std::vector<manifest::Root>{
          {.id = "saves",
           .paths = {{.platform = "windows", .path = "${DOCUMENTS}/Game"}, {.platform = "macos", .path = "${HOME}/G"}},
           .patterns = {"*.sav"}},
          {.id = "empty", .paths = {}, .patterns = {}}}};
  // into_manifest consumes its argument, so it gets a temporary copy of the const configuration.
  EXPECT_EQ(storage::into_manifest(storage::StorageConfig(config)), expected_storage);
}

// A configuration document with every record in it.
constexpr std::string_view kFullDocument = R"({
  "application": {
    "id": 42,
    "manifests": [{
      "local_root": "./content",
      "label": "windows",
      "platforms": ["win64"],
      "locales": ["en-US", "de"],
      "redistributables": ["vcredist"],
      "registry_keys": [{"key": "HKCU\\Game", "value": "1"}],
      "launch_options": [{"name": "Play", "executable": "game.exe", "platforms": ["win64"]}],
      "install_scripts": [{"name": "dx", "executable": "dx.exe", "platforms": ["win64"],
                           "completion_registry_key": {"key": "HKLM\\DX", "value": "1", "type": "REG_SZ"}}],
      "file_rules": {"mappings": [{"local_path": "*", "install_dir": "."}],
                     "properties": [{"install_path": "saves/**", "attributes": ["user_data"]}],
                     "exclusions": [{"local_path": "debug.pdb"}]},
      "storage": {"sync": true, "roots": [{"id": "saves", "paths": [{"platform": "windows", "path": "${DOCUMENTS}/Game"}],
                                           "patterns": ["*.sav"]}]},
      "comment": "unknown keys are skipped"
    }]
  }
})";

// Spot checks cover values that change on the way in or sit deep in the document; the round trip
// at the end covers the rest.
TEST(BuildConfigJson, ReadsAWholeDocument) {
  const BuildConfig config = tessaron_json::from_str<BuildConfig>(kFullDocument);
  EXPECT_EQ(config.application.id, 42u);
  // The document has no should_patch key, so this is the default. An explicit null is refused
  // instead, as BadDocumentsFailClearly shows.
  EXPECT_TRUE(config.application.should_patch);
  ASSERT_EQ(config.application.manifests.size(), 1u);
  const ManifestConfig& m = config.application.manifests[0];
  // The field was read as "./content"; the accessor takes off the leading "./".
  EXPECT_EQ(m.get_local_root().native(), "content");
  // The JSON key is "type", while the field is called typ.
  EXPECT_EQ(m.install_scripts.at(0).completion_registry_key.typ, "REG_SZ");
  EXPECT_EQ(m.storage->roots->at(0).paths.at(0).path, "${DOCUMENTS}/Game");
  // The mapping "*" is new-style with an install_dir, the property carries only "user_data", and
  // the storage path starts with a replacement, so the checks pass.
  EXPECT_NO_THROW(config.validate());
  // What is written reads back as the same records.
  EXPECT_EQ(tessaron_json::from_str<BuildConfig>(tessaron_json::to_string(config)), config);
}

// The text is compared exactly, so adding, renaming or reordering a field of ManifestConfig or of
// the records nested here breaks this test. Unset optional fields show as None and empty lists as
// brackets, while the storage set below appears inside Some.
TEST(BuildConfigJson, DebugTextListsEveryFieldInOrder) {
  ManifestConfig m;
  m.label = "m";
  // A default command is enough to show how a map entry and its nested completion conditions are
  // printed.
  m.launch_commands = {{"win64", ExecutableCommand{}}};
  m.storage = storage::StorageConfig{};
  EXPECT_EQ(tessaron_json::debug_string(m),
            R"(ManifestConfig { dir: None, local_root: None, label: "m", platforms: [], locales: [], )"
            R"(redistributables: [], registry_keys: [], launch_commands: {"win64": ExecutableCommand { executable: "", )"
            R"(arguments: [], completion_conditions: CompletionConditions { registry_keys: [] }, name: "", )"
            R"(exit_codes: None, requires_admin: false, exit_code: None }}, launch_options: [], )"
            R"(post_install_scripts: {}, install_scripts: [], file_rules: None, )"
            R"(storage: Some(StorageConfig { sync: false, roots: None }) })");
}

TEST(BuildConfigJson, WrongTypeNamesTheRecord) {
  // Takes an instance of outcome as a function and feeds it the document "1", which is valid JSON
  // but not an object. Each row can then name its record type without repeating the input.
  const auto wrong = [](auto reader) { return reader("1"); };
  const struct {
    std::string actual;
    std::string_view record;
  } cases[] = {
      {wrong(outcome<BuildConfig>), "BuildConfig"},
      {wrong(outcome<ApplicationConfig>), "ApplicationConfig"},
      {wrong(outcome<ManifestConfig>), "ManifestConfig"},
      {wrong(outcome<FileRulesConfig>), "FileRulesConfig"},
      {wrong(outcome<FilePropertyConfig>), "FilePropertyConfig"},
      {wrong(outcome<FileExclusion>), "FileExclusion"},
      {wrong(outcome<InstallScriptConfig>), "InstallScriptConfig"},
      {wrong(outcome<LaunchOptionConfig>), "LaunchOptionConfig"},
      {wrong(outcome<storage::StorageConfig>), "StorageConfig"},
      {wrong(outcome<storage::RootConfig>), "RootConfig"},
      {wrong(outcome<storage::PathConfig>), "PathConfig"},
      {wrong(outcome<I18NLocale>), "I18NLocale"},
      {wrong(outcome<file_mappings::FileMappingConfig>), "FileMappingConfig"},
      {wrong(outcome<file_mappings::FileMapping>), "FileMapping"},
      {wrong(outcome<file_mappings::FileMappings>), "FileMappings"},
  };
  for (const auto& c : cases) {
    // The input is one character long, so the position is the same for each record and only the
    // struct name differs.
    EXPECT_EQ(c.actual, "ERR invalid type: integer `1`, expected struct " + std::string(c.record) +
                            " at line 1 column 1");
  }
}

// Each row breaks one thing and pins the exact message with its position. Columns count the
// characters read so far, so any change to the shared text built below shifts the expected
// numbers.
TEST(BuildConfigJson, BadDocumentsFailClearly) {
  // A manifest with just the members the rows below rely on; most rows append one faulty member to
  // it.
  const std::string manifest = R"("label":"m","platforms":["win64"])";
  // Wraps the manifest members in a document. The second argument replaces the application's own
  // members, for rows that test the id or should_patch. The text before the manifest members is 37
  // characters long with the default id.
  const auto doc = [&](const std::string& manifest_members, const std::string& app_members = R"("id":1)") {
    return R"({"application":{)" + app_members + R"(,"manifests":[{)" + manifest_members + "}]}}";
  };
  // A missing field is noticed at the closing brace: 37 characters of wrapping, 11 for the label
  // and the brace give column 49. A duplicate is noticed at the repeated key: 37, 33 for the
  // manifest and 8 more give 78. The numbers out of range lie one past the largest u64 and i32.
  // For the nesting row, 75 characters precede the brackets and four levels are already open, so
  // the 124th bracket, at column 199, opens level 128.
  const struct {
    std::string input;
    std::string_view expected;
  } cases[] = {
      {"", "ERR EOF while parsing a value at line 1 column 0"},
      {R"({"application":{"id":1,"manifests":[]})", "ERR EOF while parsing an object at line 1 column 38"},
      {"{}", "ERR missing field `application` at line 1 column 2"},
      {doc(R"("label":"m")"), "ERR missing field `platforms` at line 1 column 49"},
      {doc(manifest + R"(,"label":"n")"), "ERR duplicate field `label` at line 1 column 78"},
      // Two entries for one platform in a map are refused, not merged.
      {doc(manifest + R"(,"launch_commands":{"win64":{"executable":"a"},"win64":{"executable":"b"}})"),
       "ERR duplicate key `win64` at line 1 column 124"},
      {doc(manifest + R"(,"post_install_scripts":{"linux":[],"linux":[]})"),
       "ERR duplicate key `linux` at line 1 column 113"},
      // Numbers beyond their fields.
      {doc(manifest, R"("id":18446744073709551616)"),
       "ERR invalid value: integer `18446744073709551616`, expected u64 at line 1 column 41"},
      {doc(manifest, R"("id":-1)"), "ERR invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {doc(manifest + R"(,"install_scripts":[{"name":"s","executable":"s","exit_codes":[2147483648],)"
                      R"("completion_registry_key":{"key":"k","value":"v"}}])"),
       "ERR invalid value: integer `2147483648`, expected i32 at line 1 column 143"},
      {doc(manifest, R"("id":1,"should_patch":null)"),
       "ERR invalid type: null, expected a boolean at line 1 column 42"},
      // Nesting is bounded, also inside keys that are skipped.
      {doc(manifest + R"(,"x":)" + std::string(200, '[') + std::string(200, ']')),
       "ERR recursion limit exceeded at line 1 column 199"},
      {std::string(kFullDocument) + "}", "ERR trailing characters at line 22 column 2"},
  };
  // The rows have no names, so the input is printed to show which one failed.
  for (const auto& c : cases) EXPECT_EQ(outcome<BuildConfig>(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace tessaron::config
