// Validation of the build configuration's top records; the records they hold
// check themselves in their own sources.
#include <string>
#include <string_view>
#include <unordered_set>

#include "tessaron/config/build_config.hpp"
#include "tessaron/config/locales.hpp"
#include "tessaron/config/validation.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/log.hpp"

namespace tessaron::config {

TESSARON_LOG_TARGET("tessaron::config");

namespace {

using tessaron_error::Error;
using tessaron_error::TessaronError;

// Compile-time check that each record can be validated through a const reference; a record that
// loses its validate() stops the build here.
static_assert(validation::Validatable<ApplicationConfig> && validation::Validatable<ManifestConfig> &&
              validation::Validatable<FileRulesConfig> && validation::Validatable<FilePropertyConfig> &&
              validation::Validatable<install_scripts::InstallScriptConfig> &&
              validation::Validatable<launch_options::LaunchOptionConfig> &&
              validation::Validatable<storage::StorageConfig> && validation::Validatable<storage::RootConfig> &&
              validation::Validatable<storage::PathConfig>);

// Runs `check`; an Error it throws becomes the cause of the kind `wrap` makes.
template <class Check, class Wrap>
void wrapped(Check&& check, Wrap&& wrap) {
  // Only Error is caught; other exceptions, such as a failed allocation, pass through unwrapped.
  try {
    check();
  } catch (const Error& e) {
    throw Error(wrap(e));
  }
}

// Checks options in list order. An option without platforms adds no pair, so its name is not
// compared with others.
void validate_launch_options(const std::vector<launch_options::LaunchOptionConfig>& options) {
  // Pairs kept as name + "-" + platform.
  std::unordered_set<std::string> seen;
  for (const launch_options::LaunchOptionConfig& option : options) {
    // Has to run before the pairs are built: accepted platform names hold no "-", so the last "-"
    // in a key splits it unambiguously, as in "play-win32".
    wrapped([&] { validation::validate_platforms(option.platforms); }, TessaronError::InvalidLaunchOptions);
    for (const std::string& platform : option.platforms) {
      // insert reports false for a pair already seen, whether from an earlier option or from the
      // same platform listed twice in this one.
      if (!seen.insert(option.name + "-" + platform).second) {
        throw Error(TessaronError::LaunchOptionsNotUniquePerPlatform(option.name, platform));
      }
    }
  }
}

}  // namespace

// The first problem ends the check, so the order of these steps decides which error is reported
// when there are several.
void ManifestConfig::validate() const {
  if (file_rules) file_rules->validate();
  validation::validate_platforms(platforms);
  wrapped([&] { validation::validate_executables(launch_commands); }, TessaronError::InvalidLaunchOptions);
  // Called only for its exception when neither root field is set; the path is discarded.
  get_local_root();
  validate_launch_options(launch_options);
  for (const install_scripts::InstallScriptConfig& script : install_scripts) {
    wrapped([&] { script.validate(); }, TessaronError::InvalidInstallScripts);
  }
  // The warning is logged before the conflict check, so it also appears when having both kinds of
  // script then fails.
  if (!post_install_scripts.empty()) {
    TLOG_WARN("{}", kPostInstallScriptsWarning);
    if (!install_scripts.empty()) throw Error(TessaronError::InstallScriptsAndPostInstallScriptsConfigured());
    wrapped([&] { validation::validate_executables(post_install_scripts); },
            TessaronError::InvalidInstallScripts);
  }
  // The built-in list is parsed again for each manifest; disabled locales are filtered out first
  // and so are refused like unknown ones.
  validation::validate_locales(enabled_locale_codes(read_locales()), locales);
  if (storage && storage->roots) {
    for (const storage::RootConfig& root : *storage->roots) root.validate();
  }
}

// Errors nest: an unknown platform in a launch option surfaces as InvalidManifestConfig, caused by
// InvalidLaunchOptions, caused by InvalidPlatform. The checks across manifests start only once
// every manifest has passed alone.
void ApplicationConfig::validate() const {
  if (manifests.empty()) throw Error(TessaronError::LaunchOptionsNotConfigured());
  for (const ManifestConfig& manifest : manifests) {
    wrapped([&] { manifest.validate(); }, TessaronError::InvalidManifestConfig);
  }
  // One manifest with launch options or commands is enough for the whole application, but no
  // single manifest may have both.
  bool any_launch = false;
  for (const ManifestConfig& manifest : manifests) {
    const bool has_options = !manifest.launch_options.empty();
    const bool has_commands = !manifest.launch_commands.empty();
    if (has_options && has_commands) throw Error(TessaronError::LaunchOptionsAndLaunchCommandsConfigured());
    if (has_commands) TLOG_WARN("{} {}", kLaunchCommandsWarning, kLaunchOptionsDocsUrl);
    any_launch = any_launch || has_options || has_commands;
  }
  if (!any_launch) throw Error(TessaronError::LaunchOptionsNotConfigured());
  // The views point into the manifests' own labels, which stay unchanged while the set lives.
  // Labels are compared exactly, so case matters.
  std::unordered_set<std::string_view> labels;
  for (const ManifestConfig& manifest : manifests) {
    if (!labels.insert(manifest.label).second) throw Error(TessaronError::DuplicateManifestLabelName(manifest.label));
  }
}

void BuildConfig::validate() const { application.validate(); }

}  // namespace tessaron::config
