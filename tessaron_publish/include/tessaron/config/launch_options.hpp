// `LaunchOptionConfig`: one launch option of a manifest in a build
// configuration, and its conversion into the manifest's `LaunchOption`.
//
// JSON: {"name": text, "executable": text (both required),
//        "arguments": [text...] (default []), "platforms": [text...]
//        (default []), "working_dir": text or null}
//
// Thread rule: plain value.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessaron/manifest/launch_option.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::config::launch_options {

struct LaunchOptionConfig {
  // Unique per platform within a manifest (checked by ManifestConfig).
  std::string name;
  std::string executable;
  std::vector<std::string> arguments;
  // May be empty.
  std::vector<std::string> platforms;
  std::optional<std::string> working_dir;

  // Each platform must be a manifest platform (validation.hpp); an empty list
  // is valid. Throws Error(InvalidPlatform) for the first that is not.
  void validate() const;

  friend bool operator==(const LaunchOptionConfig&, const LaunchOptionConfig&) = default;
};

// Moves every field into the manifest record of the same names. Checks nothing.
manifest::LaunchOption into_manifest(LaunchOptionConfig&& config);

}  // namespace tessaron::config::launch_options

template <>
struct tessaron_json::Record<tessaron::config::launch_options::LaunchOptionConfig> {
  using T = tessaron::config::launch_options::LaunchOptionConfig;
  static constexpr std::string_view name = "LaunchOptionConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("name", &T::name),
                                                 tessaron_json::required("executable", &T::executable),
                                                 tessaron_json::defaulted("arguments", &T::arguments),
                                                 tessaron_json::defaulted("platforms", &T::platforms),
                                                 tessaron_json::optional("working_dir", &T::working_dir));
};
