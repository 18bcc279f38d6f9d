// A build configuration: the document in which a developer describes a build
// to publish (one application, its manifests, and for each manifest the local
// folder of its content, the file rules, platforms, locales, launch options,
// install scripts and storage roots), its accessors, and its validation.
//
// JSON (keys are the field names; unknown keys are skipped, a repeated key is
// refused, also inside the two maps):
//   BuildConfig:       {"application": ApplicationConfig} (required)
//   ApplicationConfig: {"id": u64 (required), "should_patch": bool (default
//                       true), "manifests": [ManifestConfig...] (required)}
//   ManifestConfig:    {"dir": text or null, "local_root": text or null,
//                       "label": text (required), "platforms": [text...]
//                       (required), "locales", "redistributables",
//                       "registry_keys", "launch_options", "install_scripts":
//                       lists (default []), "launch_commands": {platform:
//                       ExecutableCommand}, "post_install_scripts": {platform:
//                       [ExecutableCommand...]} (default {}), "file_rules":
//                       FileRulesConfig or null, "storage": StorageConfig or null}
// The maps iterate (and are checked and written) in byte order of their keys.
//
// Validation (`validate`): every record checks its own fields and those of the
// records it holds; the first problem ends the check as one
// tessaron_error::Error holding a TessaronError kind (see each operation). Two
// deprecated forms are accepted with a warning at warn level, target
// "tessaron::config": launch commands without launch options
// (kLaunchCommandsWarning, a space, kLaunchOptionsDocsUrl), and post-install
// scripts (kPostInstallScriptsWarning); one warning per occurrence.
// Validation changes nothing; it reads the built-in locale list anew on each
// `ManifestConfig::validate`.
//
// Thread rule: plain values; accessors and validation may run on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/config/file_mappings.hpp"
#include "tessaron/config/file_rules.hpp"
#include "tessaron/config/install_scripts.hpp"
#include "tessaron/config/json_codecs.hpp"
#include "tessaron/config/launch_options.hpp"
#include "tessaron/config/storage.hpp"
#include "tessaron/manifest/executable_command.hpp"
#include "tessaron/registry.hpp"
#include "tessaron/util/glob_patterns.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::config {

inline constexpr std::string_view kLaunchCommandsWarning =
    "launch_commands are deprecated. Use launch_options instead.";
inline constexpr std::string_view kLaunchOptionsDocsUrl =
    "https://developers.corvane.example/docs/publishing/build-configuration#launch-options";
inline constexpr std::string_view kPostInstallScriptsWarning =
    "post_install_scripts is deprecated. Use install_scripts instead.";

struct ManifestConfig {
  // Consulted only when `local_root` is absent.
  std::optional<std::string> dir;
  // The local folder, relative, that holds the manifest's content.
  std::optional<std::string> local_root;
  // Unique within the application.
  std::string label;
  // "win32", "win64", "macos", "linux".
  std::vector<std::string> platforms;
  // Codes of the built-in locale list (locales.hpp).
  std::vector<std::string> locales;
  std::vector<std::string> redistributables;
  std::vector<registry::RegistryKey> registry_keys;
  // One launch command per platform: the older form of `launch_options`.
  std::map<std::string, manifest::ExecutableCommand> launch_commands;
  std::vector<launch_options::LaunchOptionConfig> launch_options;
  // The older form of `install_scripts`.
  std::map<std::string, std::vector<manifest::ExecutableCommand>> post_install_scripts;
  std::vector<install_scripts::InstallScriptConfig> install_scripts;
  std::optional<FileRulesConfig> file_rules;
  std::optional<storage::StorageConfig> storage;

  // The content folder: `local_root`, else `dir`, through `sanitize_path`.
  // Neither its existence nor its relativity is checked here.
  // Throws: Error(LocalRootNotConfigured) when both are absent.
  std::filesystem::path get_local_root() const;

  // `get_local_root` (its failure as it is), then `FileMappings::make` with the
  // mappings of `file_rules` (none without file rules); its failure as it is.
  file_mappings::FileMappings get_file_mappings() const;

  // The `install_path` of every file property whose attributes hold
  // "user_data", in order, compiled; empty without file rules.
  // Throws: the PatternError of the first pattern that does not compile.
  util::GlobPatterns get_user_data_patterns() const;

  // The `local_path` of every exclusion, in order; empty without file rules.
  std::vector<std::string> get_file_exclusions() const;

  // A copy of the deprecated `post_install_scripts` when it is not empty (the
  // install scripts are then ignored); otherwise the install scripts grouped
  // by platform: each script, converted, appended to the list of each of its
  // platforms in order (a script for two platforms appears in both lists,
  // one without platforms nowhere, one naming a platform twice twice).
  std::map<std::string, std::vector<manifest::ExecutableCommand>> get_post_install_scripts() const;

  // In this order, each step's failure ending the check:
  //   1. `file_rules.validate()`, when present, as it is;
  //   2. each of `platforms` is a manifest platform (InvalidPlatform);
  //   3. each key of `launch_commands`, wrapped as InvalidLaunchOptions;
  //   4. `get_local_root()` (LocalRootNotConfigured);
  //   5. each launch option: its platforms (wrapped as InvalidLaunchOptions),
  //      then each (name, platform) pair unseen in this manifest, else
  //      LaunchOptionsNotUniquePerPlatform;
  //   6. each install script's `validate`, wrapped as InvalidInstallScripts;
  //   7. with post-install scripts: the warning, then
  //      InstallScriptsAndPostInstallScriptsConfigured when there are install
  //      scripts too, else each key, wrapped as InvalidInstallScripts;
  //   8. each locale is an enabled code of the locale list (InvalidLocale);
  //   9. `validate` of each storage root, as it is.
  // Not checked: the label, redistributables, registry keys, the commands
  // themselves, launch options' executables, arguments and working folders.
  void validate() const;

  friend bool operator==(const ManifestConfig&, const ManifestConfig&) = default;
};

struct ApplicationConfig {
  std::uint64_t id = 0;
  bool should_patch = true;
  // At least one.
  std::vector<ManifestConfig> manifests;

  // In this order: no manifests: LaunchOptionsNotConfigured; each manifest's
  // `validate`, wrapped as InvalidManifestConfig; per manifest, launch options
  // and launch commands both: LaunchOptionsAndLaunchCommandsConfigured, launch
  // commands alone: the warning; no launch option or command in any manifest:
  // LaunchOptionsNotConfigured; a label equal to an earlier manifest's:
  // DuplicateManifestLabelName. `id` and `should_patch` are not checked.
  void validate() const;

  friend bool operator==(const ApplicationConfig&, const ApplicationConfig&) = default;
};

struct BuildConfig {
  ApplicationConfig application;

  // `application.validate()`.
  void validate() const;

  friend bool operator==(const BuildConfig&, const BuildConfig&) = default;
};

}  // namespace tessaron::config

template <>
struct tessaron_json::Record<tessaron::config::ManifestConfig> {
  using T = tessaron::config::ManifestConfig;
  template <class V>
  using UniqueKeyMap = tessaron::config::json_codecs::UniqueKeyMap<V>;
  static constexpr std::string_view name = "ManifestConfig";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::optional("dir", &T::dir),
      tessaron_json::optional("local_root", &T::local_root),
      tessaron_json::required("label", &T::label),
      tessaron_json::required("platforms", &T::platforms),
      tessaron_json::defaulted("locales", &T::locales),
      tessaron_json::defaulted("redistributables", &T::redistributables),
      tessaron_json::defaulted("registry_keys", &T::registry_keys),
      tessaron_json::defaulted("launch_commands", &T::launch_commands,
                               UniqueKeyMap<tessaron::manifest::ExecutableCommand>{}),
      tessaron_json::defaulted("launch_options", &T::launch_options),
      tessaron_json::defaulted("post_install_scripts", &T::post_install_scripts,
                               UniqueKeyMap<std::vector<tessaron::manifest::ExecutableCommand>>{}),
      tessaron_json::defaulted("install_scripts", &T::install_scripts),
      tessaron_json::optional("file_rules", &T::file_rules),
      tessaron_json::optional("storage", &T::storage));
};

template <>
struct tessaron_json::Record<tessaron::config::ApplicationConfig> {
  using T = tessaron::config::ApplicationConfig;
  static constexpr std::string_view name = "ApplicationConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("id", &T::id),
                                                 tessaron_json::defaulted("should_patch", &T::should_patch),
                                                 tessaron_json::required("manifests", &T::manifests));
};

template <>
struct tessaron_json::Record<tessaron::config::BuildConfig> {
  using T = tessaron::config::BuildConfig;
  static constexpr std::string_view name = "BuildConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("application", &T::application));
};
