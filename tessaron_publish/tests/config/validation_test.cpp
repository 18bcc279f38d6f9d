// Validation of build configurations: one row per case, each with the kind,
// code and exact message of the first problem (or none) and the deprecation
// warnings it logs.
#include "tessaron/config/validation.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/config/build_config.hpp"
#include "tessaron/config/storage.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/testing/log_capture.hpp"

namespace tessaron::config {
namespace {

using install_scripts::InstallScriptConfig;
using launch_options::LaunchOptionConfig;
using manifest::ExecutableCommand;
using storage::PathConfig;
using storage::RootConfig;
using storage::StorageConfig;
using tessaron_error::TessaronError;
using tessaron_logging::Level;
using tessaron_logging::testing::LogCapture;

// The lists are kept as the text the messages print, with quotes, order and spacing, because the
// tests compare whole messages. A change in the order of the valid values has to be repeated here.
constexpr std::string_view kManifestPlatformList = R"(["win32", "win64", "macos", "linux"])";
constexpr std::string_view kReplacementList =
    R"(["${HOME}", "${DOCUMENTS}", "${DATA}", "${DATALOCAL}", "${DATALOCALLOW}", "${SAVEDGAMES}", "${INSTALLDIR}"])";
// The two literals join into one list, so the first must end with a comma and a space. "no" is in
// the list, while "pt-PT" and "sk", which rows below try, are not.
constexpr std::string_view kValidLocaleList =
    R"(["en-US", "en-GB", "zh-CN", "zh-TW", "cs", "da", "nl", "fr", "de", "el", "hu", "it", "ja", "ko", "pl", )"
    R"("pt-BR", "ru", "es-ES", "sv-SE", "tr", "bg", "uk", "fi", "no", "hr", "ro", "lt", "th", "vi"])";

// Name and platforms are the parameters because uniqueness is judged on the pair: "Play" on win32
// and "Play" on win64 can stand together, two on win64 cannot.
LaunchOptionConfig option(std::string name, std::vector<std::string> platforms) {
  return LaunchOptionConfig{.name = std::move(name), .executable = "game.exe", .arguments = {},
                            .platforms = std::move(platforms), .working_dir = std::nullopt};
}

ExecutableCommand command(std::string executable) {
  ExecutableCommand c;
  c.executable = std::move(executable);
  return c;
}

// The platforms are left to the caller because an empty list is an error for an install script,
// although a launch option may have one.
InstallScriptConfig script(std::vector<std::string> platforms) {
  InstallScriptConfig s;
  s.name = "setup";
  s.executable = "setup.exe";
  s.platforms = std::move(platforms);
  return s;
}

// A valid manifest: one platform, a local root and one launch option.
ManifestConfig manifest_config(std::string label = "main") {
  ManifestConfig m;
  m.label = std::move(label);
  m.platforms = {"win64"};
  // The rows rely on this field and the launch option below both being set. Without the root the
  // result is "Missing field local_root", without the option LaunchOptionsNotConfigured, and
  // either would hide the problem a row is meant to show.
  m.local_root = "content";
  m.launch_options = {option("Play", {"win64"})};
  return m;
}

// The order of the manifests is kept, which matters to rows where an earlier manifest logs a
// warning or takes a label before a later one fails.
BuildConfig build_with(std::vector<ManifestConfig> manifests) {
  BuildConfig config;
  config.application.id = 7;
  config.application.manifests = std::move(manifests);
  return config;
}

// The one valid manifest after `change`.
BuildConfig one(const std::function<void(ManifestConfig&)>& change) {
  // Each row starts from a fresh manifest, so a change made for one cannot leak into another.
  ManifestConfig m = manifest_config();
  change(m);
  return build_with({m});
}

// The options have to be cleared as well as the commands set, since a manifest with both is
// refused with code 2091. The result is valid but costs one deprecation warning.
ManifestConfig commands_only(std::string label) {
  ManifestConfig m = manifest_config(std::move(label));
  m.launch_options.clear();
  m.launch_commands = {{"win64", command("game.exe")}};
  return m;
}

// Replaces the whole storage with a single root holding a single path, so that the platform or
// path given is the only thing in it that varies between rows.
void with_storage_path(ManifestConfig& m, std::string platform, std::string path) {
  m.storage = StorageConfig{
      .sync = true,
      .roots = std::vector<RootConfig>{{.id = "saves", .paths = {{.platform = std::move(platform), .path = std::move(path)}},
                                        .patterns = {"*.sav"}}}};
}

// The ending shared by manifest platforms, launch options, launch commands and both kinds of
// install script. Storage paths have a different list, ["windows", "macos"], so their row spells
// its message out.
std::string invalid_platform(std::string_view platform) {
  return "Invalid platform. platform=" + std::string(platform) + " valid_platforms=" + std::string(kManifestPlatformList);
}

struct Case {
  std::string name;
  BuildConfig config;
  // Outer kind name ("" for a valid configuration), its code, its message.
  std::string_view kind;
  int code;
  std::string message;
  // The number of manifests expected to warn about launch commands, not of commands. Both counts
  // default to 0 so that most rows can leave them out, and they apply to failing configurations
  // too, since a warning may be logged before the failure.
  std::size_t launch_warnings = 0;
  std::size_t post_install_warnings = 0;
};

std::vector<Case> cases() {
  // Messages are chained from the outside in. A bad launch command platform reads "Invalid
  // manifest config. Invalid launch options. Invalid platform. platform=windows" and so on, while
  // kind and code are those of the outermost error, here InvalidManifestConfig and 2090.
  const std::string manifest_prefix = "Invalid manifest config. ";
  // Many rows carry two problems on purpose and so fix the order of the checks, as only the first
  // problem is reported. "launch command for windows" also still has its launch option, yet the
  // bad platform is reported and not the clash of both settings, and no warning is expected. A
  // build without manifests gets the same error as one without launch options.
  std::vector<Case> out = {
      {"valid", one([](ManifestConfig&) {}), "", 0, ""},
      {"no manifests", build_with({}), "LaunchOptionsNotConfigured", 2092,
       "No launch_options are set for the application. You must set at least one."},
      {"no launch option or command anywhere", one([](ManifestConfig& m) { m.launch_options.clear(); }),
       "LaunchOptionsNotConfigured", 2092,
       "No launch_options are set for the application. You must set at least one."},
      {"platform in capitals", one([](ManifestConfig& m) { m.platforms = {"win64", "Win32"}; }),
       "InvalidManifestConfig", 2090, manifest_prefix + invalid_platform("Win32")},
      {"launch command for windows", one([](ManifestConfig& m) { m.launch_commands = {{"windows", command("a")}}; }),
       "InvalidManifestConfig", 2090, manifest_prefix + "Invalid launch options. " + invalid_platform("windows")},
      {"manifest platforms are checked before launch commands",
       one([](ManifestConfig& m) {
         // Both platforms are wrong. The expected message names dos and has no "Invalid launch
         // options." part, which shows that the manifest's own platforms come first.
         m.platforms = {"dos"};
         m.launch_commands = {{"windows", command("a")}};
       }),
       "InvalidManifestConfig", 2090, manifest_prefix + invalid_platform("dos")},
      {"launch commands only", build_with({commands_only("main")}), "", 0, "", 1},
      {"two manifests with launch commands only", build_with({commands_only("a"), commands_only("b")}), "", 0, "", 2},
      {"launch commands only, then both",
       build_with({commands_only("a"),
                   [] {
                     ManifestConfig m = commands_only("b");
                     // Adding options to a manifest that has commands makes it the clashing one.
                     // One warning is expected, where two manifests with commands only give two,
                     // so the clash ends validation without a warning of its own.
                     m.launch_options = {option("Play", {"win64"})};
                     return m;
                   }()}),
       "LaunchOptionsAndLaunchCommandsConfigured", 2091,
       "Invalid launch options. Both launch_options and launch_commands are specified. Only specify "
       "launch_options. launch_commands is deprecated.",
       1},
      {"duplicate labels", build_with({manifest_config("main"), manifest_config("main")}),
       "DuplicateManifestLabelName", 2093, "Duplicate manifest label name. name=main"},
      {"labels differ only in case", build_with({manifest_config("main"), manifest_config("Main")}), "", 0, ""},
      {"duplicate label after an invalid manifest",
       build_with({manifest_config("main"),
                   [] {
                     ManifestConfig m = manifest_config("main");
                     // This manifest repeats the label "main" and also has a bad platform. The
                     // platform is reported, so a manifest's own content is checked ahead of its
                     // label.
                     m.platforms = {"ps5"};
                     return m;
                   }()}),
       "InvalidManifestConfig", 2090, manifest_prefix + invalid_platform("ps5")},
      {"no local root", one([](ManifestConfig& m) { m.local_root.reset(); }), "InvalidManifestConfig", 2090,
       manifest_prefix + "Missing field local_root"},
      {"absolute local root is not validation's business",
       one([](ManifestConfig& m) { m.local_root = "/srv/content"; }), "", 0, ""},
      {"launch option for an unknown platform",
       one([](ManifestConfig& m) { m.launch_options = {option("Play", {"win64", "ios"})}; }), "InvalidManifestConfig",
       2090, manifest_prefix + "Invalid launch options. " + invalid_platform("ios")},
      {"launch options alike on one platform",
       one([](ManifestConfig& m) { m.launch_options = {option("Play", {"win64"}), option("Play", {"win64"})}; }),
       "InvalidManifestConfig", 2090,
       manifest_prefix + "Launch options must have unique names per platform. Play is a duplicate on platform win64."},
      {"launch options alike on different platforms",
       one([](ManifestConfig& m) { m.launch_options = {option("Play", {"win32"}), option("Play", {"win64"})}; }), "",
       0, ""},
      {"launch option listing a platform twice",
       one([](ManifestConfig& m) { m.launch_options = {option("Play", {"win64", "win64"})}; }),
       "InvalidManifestConfig", 2090,
       manifest_prefix + "Launch options must have unique names per platform. Play is a duplicate on platform win64."},
      {"launch option without platforms", one([](ManifestConfig& m) { m.launch_options = {option("Play", {})}; }), "",
       0, ""},
      {"install script without platforms", one([](ManifestConfig& m) { m.install_scripts = {script({})}; }),
       "InvalidManifestConfig", 2090,
       manifest_prefix + "Invalid install scripts. You must specify at least one platform"},
      {"install script for an unknown platform", one([](ManifestConfig& m) { m.install_scripts = {script({"osx"})}; }),
       "InvalidManifestConfig", 2090, manifest_prefix + "Invalid install scripts. " + invalid_platform("osx")},
      {"post-install scripts", one([](ManifestConfig& m) { m.post_install_scripts = {{"linux", {command("a")}}}; }), "",
       0, "", 0, 1},
      {"post-install scripts for an unknown platform",
       one([](ManifestConfig& m) { m.post_install_scripts = {{"Linux", {}}}; }), "InvalidManifestConfig", 2090,
       manifest_prefix + "Invalid install scripts. " + invalid_platform("Linux"), 0, 1},
      {"install scripts and post-install scripts",
       one([](ManifestConfig& m) {
         // Either setting alone would pass; together they fail. The post-install warning is still
         // expected, so it is logged before the clash is found.
         m.install_scripts = {script({"win64"})};
         m.post_install_scripts = {{"win64", {command("a")}}};
       }),
       "InvalidManifestConfig", 2090,
       manifest_prefix +
           "You cannot specify both install_scripts and post_install_scripts. Just specify install_scripts.",
       0, 1},
      {"invalid install script before post-install scripts",
       one([](ManifestConfig& m) {
         // The same pair, but with an install script that fails by itself. No warning is expected
         // here, so the install scripts are checked before the post-install scripts are looked at.
         m.install_scripts = {script({})};
         m.post_install_scripts = {{"win64", {command("a")}}};
       }),
       "InvalidManifestConfig", 2090, manifest_prefix + "Invalid install scripts. You must specify at least one platform"},
      {"enabled locale no and an empty list",
       one([](ManifestConfig& m) { m.locales = {"no", "en-US", "vi"}; }), "", 0, ""},
      {"disabled locale pt-PT", one([](ManifestConfig& m) { m.locales = {"en-US", "pt-PT"}; }), "InvalidManifestConfig",
       2090, manifest_prefix + "Invalid locale. locale=pt-PT valid_locales=" + std::string(kValidLocaleList)},
      {"disabled locale sk", one([](ManifestConfig& m) { m.locales = {"sk"}; }), "InvalidManifestConfig", 2090,
       manifest_prefix + "Invalid locale. locale=sk valid_locales=" + std::string(kValidLocaleList)},
      {"locale in the wrong case", one([](ManifestConfig& m) { m.locales = {"en-us"}; }), "InvalidManifestConfig", 2090,
       manifest_prefix + "Invalid locale. locale=en-us valid_locales=" + std::string(kValidLocaleList)},
      {"file property with a second attribute",
       one([](ManifestConfig& m) {
         // A valid attribute in front does not end the check: "user_data" passes and the message
         // names only "hidden".
         m.file_rules = FileRulesConfig{.mappings = {},
                                        .properties = {{.install_path = "saves/**", .attributes = {"user_data", "hidden"}}},
                                        .exclusions = {}};
       }),
       "InvalidManifestConfig", 2090,
       manifest_prefix + R"(Invalid file property attributes. Invalid attribute="hidden". Valid attributes=["user_data"])"},
      {"file property without attributes",
       one([](ManifestConfig& m) {
         m.file_rules = FileRulesConfig{.mappings = {}, .properties = {{.install_path = "x", .attributes = {}}},
                                        .exclusions = {}};
       }),
       "", 0, ""},
      {"file mapping without install_dir, and an invalid platform: the file rule wins",
       one([](ManifestConfig& m) {
         // Two problems again, and the file mapping is reported instead of the platform, so file
         // rules are checked before platforms.
         m.platforms = {"amiga"};
         m.file_rules = FileRulesConfig{
             .mappings = {{.local_path = "bin", .install_path = std::nullopt, .install_dir = std::nullopt}},
             .properties = {},
             .exclusions = {}};
       }),
       "InvalidManifestConfig", 2090, manifest_prefix + "Invalid file mapping. install_dir is not set."},
      {"root with two windows paths",
       one([](ManifestConfig& m) {
         // The two windows paths have a macos path between them, so comparing neighbours would not
         // find the duplicate. Sync is off, which does not exempt the roots from validation.
         m.storage = StorageConfig{
             .sync = false,
             .roots = std::vector<RootConfig>{{.id = "r",
                                               .paths = {{.platform = "windows", .path = "${HOME}/a"},
                                                         {.platform = "macos", .path = "${HOME}/b"},
                                                         {.platform = "windows", .path = "${DATA}/c"}},
                                               .patterns = {}}}};
       }),
       "InvalidManifestConfig", 2090,
       manifest_prefix + "Duplicate platform in root. platform=windows. Consider using multiple roots."},
      {"storage path for linux", one([](ManifestConfig& m) { with_storage_path(m, "linux", "${HOME}/Saves"); }),
       "InvalidManifestConfig", 2090, manifest_prefix + R"(Invalid platform. platform=linux valid_platforms=["windows", "macos"])"},
      {"storage without roots",
       one([](ManifestConfig& m) { m.storage = StorageConfig{.sync = true, .roots = std::nullopt}; }), "", 0, ""},
      {"root without paths",
       one([](ManifestConfig& m) {
         // A root may have no paths at all, just as the row above may have no roots.
         m.storage = StorageConfig{.sync = true,
                                   .roots = std::vector<RootConfig>{{.id = "r", .paths = {}, .patterns = {}}}};
       }),
       "", 0, ""},
      {"storage path with a wildcard", one([](ManifestConfig& m) { with_storage_path(m, "windows", "${HOME}/*.sav"); }),
       "InvalidManifestConfig", 2090, manifest_prefix + "Paths cannot contain * or **. path=${HOME}/*.sav"},
  };
  // Together these paths use all seven replacements. A replacement may stand alone or be followed
  // directly by another; it only has to come first. These rows use macos and the refused ones
  // below windows, so both storage platforms are covered.
  for (const std::string_view path : {"${INSTALLDIR}", "${HOME}/Saves", "${DOCUMENTS}", "${DATA}/x", "${DATALOCAL}/x",
                                      "${DATALOCALLOW}/x", "${SAVEDGAMES}/x", "${HOME}${DATA}"}) {
    // Capturing by reference is enough because one() runs the lambda before it returns, and the
    // path is copied into the configuration.
    out.push_back({"storage path " + std::string(path),
                   one([&](ManifestConfig& m) { with_storage_path(m, "macos", std::string(path)); }), "", 0, ""});
  }
  // The replacement must match exactly from the first character: a space or line break in front,
  // other letter case, a longer name such as "${HOMEDIR}" or a lost "$" or brace all fail, and so
  // does an empty path.
  for (const std::string_view path :
       {"Saves/${HOME}", "x${HOME}", "${home}/Saves", "${HOMEDIR}/Saves", "C:\\Users\\Saves", "", "$HOME/Saves",
        "{HOME}/Saves", "\n${HOME}", " ${HOME}"}) {
    out.push_back({"storage path " + std::string(path),
                   one([&](ManifestConfig& m) { with_storage_path(m, "windows", std::string(path)); }),
                   "InvalidManifestConfig", 2090,
                   manifest_prefix + "Invalid path. Path must start with a path replacement. path=" + std::string(path) +
                       ". Valid path replacements: " + std::string(kReplacementList)});
  }
  return out;
}

TEST(BuildConfigValidation, Table) {
  LogCapture& capture = LogCapture::instance();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // The capture is one shared instance, so without this the warnings of earlier rows would be
    // counted again.
    capture.clear();
    // The failure is kept for after the try block because the warnings have to be checked whether
    // or not validation threw.
    std::optional<tessaron_error::Error> failure;
    try {
      c.config.validate();
    } catch (const tessaron_error::Error& e) {
      failure = e;
    }
    if (c.kind.empty()) {
      // The text after << is evaluated only if the expectation fails, and then there is a failure
      // to display.
      EXPECT_FALSE(failure.has_value()) << failure->display();
    } else if (!failure) {
      ADD_FAILURE() << "valid, expected " << c.kind;
    } else {
      const auto* kind = failure->as<TessaronError>();
      // This ends the whole table and not just the row, since the lines below read through the
      // pointer. The other checks let the remaining rows run.
      ASSERT_NE(kind, nullptr) << failure->debug();
      EXPECT_EQ(TessaronError::kind_name(kind->kind()), c.kind);
      EXPECT_EQ(kind->code(), c.code);
      EXPECT_EQ(failure->display(), c.message);
    }
    // The total catches warnings with an unexpected text, which the counts by exact text below
    // would pass over. Warnings about file mappings go to another target and are not included.
    EXPECT_EQ(capture.messages(Level::Warn, "tessaron::config").size(),
              c.launch_warnings + c.post_install_warnings);
    std::size_t launch = 0;
    std::size_t post = 0;
    // The launch warning is logged with the documentation address after a space, whereas the
    // post-install warning is compared as it stands.
    std::string launch_warning(kLaunchCommandsWarning);
    launch_warning.append(" ").append(kLaunchOptionsDocsUrl);
    for (const std::string& m : capture.messages(Level::Warn, "tessaron::config")) {
      if (m == launch_warning) ++launch;
      if (m == kPostInstallScriptsWarning) ++post;
    }
    EXPECT_EQ(launch, c.launch_warnings);
    EXPECT_EQ(post, c.post_install_warnings);
  }
}

// The table compares only the outer kind and the joined text. Here the chain is followed through
// the "cause" fields, from the manifest error to InvalidLaunchOptions to InvalidPlatform, whose
// own fields still hold the rejected value and the valid list.
TEST(BuildConfigValidation, WrappedFailureKeepsItsCause) {
  const BuildConfig config = one([](ManifestConfig& m) { m.launch_commands = {{"windows", command("a")}}; });
  try {
    config.validate();
    // Without this the test would pass when nothing is thrown, as all its expectations are in the
    // catch block.
    FAIL() << "valid";
  } catch (const tessaron_error::Error& e) {
    const auto* outer = e.as<TessaronError>();
    ASSERT_NE(outer, nullptr);
    // A field is read by type and name and comes back as a pointer, so it is checked for null
    // before the next level is opened.
    const auto* launch = outer->field<tessaron_error::Error>("cause");
    ASSERT_NE(launch, nullptr);
    EXPECT_EQ(launch->as<TessaronError>()->kind(), tessaron_error::Kind::InvalidLaunchOptions);
    const auto* platform = launch->as<TessaronError>()->field<tessaron_error::Error>("cause");
    ASSERT_NE(platform, nullptr);
    const auto* invalid = platform->as<TessaronError>();
    EXPECT_EQ(invalid->kind(), tessaron_error::Kind::InvalidPlatform);
    EXPECT_EQ(*invalid->field<std::string>("platform"), "windows");
    EXPECT_EQ(*invalid->field<std::vector<std::string>>("valid_platforms"),
              (std::vector<std::string>{"win32", "win64", "macos", "linux"}));
  }
}

TEST(BuildConfigValidation, FileMappingWarningGoesToItsOwnTarget) {
  LogCapture& capture = LogCapture::instance();
  capture.clear();
  one([](ManifestConfig& m) {
    // With install_dir set the mapping is accepted even without an install_path; the table's row
    // with neither is refused.
    m.file_rules = FileRulesConfig{.mappings = {{.local_path = ".", .install_path = std::nullopt, .install_dir = "."}},
                                   .properties = {},
                                   .exclusions = {}};
  }).validate();
  EXPECT_EQ(capture.messages(Level::Warn, "tessaron::config::file_mappings").size(), 1u);
  // The parent target stays empty, so asking for "tessaron::config" does not bring in messages of
  // targets below it. The warning counts of the table depend on that.
  EXPECT_TRUE(capture.messages(Level::Warn, "tessaron::config").empty());
}

TEST(ValidationHelpers, PlatformsAndLocales) {
  using validation::validate_locales;
  using validation::validate_platform;
  for (const char* platform : {"win32", "win64", "macos", "linux"}) EXPECT_NO_THROW(validate_platform(platform));
  // Names are compared exactly: a trailing space is not trimmed and capitals do not match.
  // "windows" is refused here although storage paths use it.
  for (const char* platform : {"", "win64 ", "WIN64", "windows", "osx"}) {
    EXPECT_THROW(validate_platform(platform), tessaron_error::Error) << platform;
  }
  // The valid locales are the first argument and the ones to check the second. An empty second
  // list passes, and so do repeats and a different order.
  EXPECT_NO_THROW(validate_locales({"a", "b"}, {}));
  EXPECT_NO_THROW(validate_locales({"a", "b"}, {"b", "a", "b"}));
  try {
    // Both "c" and "d" are unknown, but the check stops at the first, so the message names only c.
    // It prints the list passed in, not a fixed one.
    validate_locales({"a", "b"}, {"a", "c", "d"});
    FAIL() << "valid";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(e.display(), R"(Invalid locale. locale=c valid_locales=["a", "b"])");
  }
}

}  // namespace
}  // namespace tessaron::config
