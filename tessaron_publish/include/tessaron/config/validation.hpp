// The checks shared by the build-configuration records.
//
// Every check stops at the first problem and throws it as one
// tessaron_error::Error holding a TessaronError kind; a check that returns has
// passed. Checks never change what they look at. A record is `Validatable`
// when it has `void validate() const` of this form; `validate` of
// `ApplicationConfig`, `ManifestConfig`, `FileRulesConfig`,
// `FilePropertyConfig`, `InstallScriptConfig`, `LaunchOptionConfig`,
// `StorageConfig`, `RootConfig` and `PathConfig` are specified with their
// records.
//
// Fixed orders, so that messages are the same on every run: the manifest
// platforms are listed as in `kManifestPlatforms`; maps of the configuration
// (`launch_commands`, `post_install_scripts`) are std::map, so their keys are
// checked in byte order of the key.
//
// Thread rule: pure functions; safe from any thread.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tessaron::config::validation {

template <class T>
concept Validatable = requires(const T& record) { record.validate(); };

// The platforms a manifest, its launch commands, post-install scripts, launch
// options and install scripts may name, in the order messages list them.
inline constexpr std::array<std::string_view, 4> kManifestPlatforms = {"win32", "win64", "macos",
                                                                       "linux"};

// Throws Error(InvalidPlatform) with a copy of `platform` and the four
// manifest platforms unless `platform` is one of them exactly (case and whole
// text).
void validate_platform(std::string_view platform);

// `validate_platform` on each entry in order.
void validate_platforms(const std::vector<std::string>& platforms);

// `validate_platform` on each key in the map's order (byte order). Serves
// launch commands and post-install scripts alike.
template <class Commands>
void validate_executables(const std::map<std::string, Commands>& executables) {
  for (const auto& entry : executables) validate_platform(entry.first);
}

// Each of `locales` in order must equal one of `valid_locales` exactly, else
// throws Error(InvalidLocale) with a copy of it and of `valid_locales`.
void validate_locales(const std::vector<std::string>& valid_locales, const std::vector<std::string>& locales);

}  // namespace tessaron::config::validation
