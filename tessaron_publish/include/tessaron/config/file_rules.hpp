// File rules of a manifest in a build configuration: the file mappings, the
// attributes given to installed files, and the local paths left out of the
// build.
//
// JSON:
//   FileRulesConfig:    {"mappings": [FileMappingConfig...], "properties":
//                        [FilePropertyConfig...], "exclusions": [FileExclusion...]},
//                        each default []
//   FilePropertyConfig: {"install_path": text (required), "attributes": [text...]
//                        (default []; a repeated word counts once)}
//   FileExclusion:      {"local_path": text (required)}
//
// Thread rule: plain values.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/config/file_mappings.hpp"
#include "tessaron/manifest/file_property.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::config {

struct FilePropertyConfig {
  // A glob pattern relative to the install directory (not checked).
  std::string install_path;
  // Iterated, and so checked, in byte order. The only valid word is
  // "user_data".
  std::set<std::string> attributes;

  // Each attribute must be "user_data", else Error(InvalidFilePropertyAttributes)
  // with the valid list ["user_data"] and the attribute. An empty set is valid.
  void validate() const;

  friend bool operator==(const FilePropertyConfig&, const FilePropertyConfig&) = default;
};

struct FileExclusion {
  std::string local_path;

  friend bool operator==(const FileExclusion&, const FileExclusion&) = default;
};

struct FileRulesConfig {
  std::vector<file_mappings::FileMappingConfig> mappings;
  std::vector<FilePropertyConfig> properties;
  std::vector<FileExclusion> exclusions;

  // Each property's `validate` in order (failure as it is), then each
  // mapping's `validate` in order, a failure wrapped as
  // Error(InvalidFileMapping). Exclusions are not checked.
  void validate() const;

  friend bool operator==(const FileRulesConfig&, const FileRulesConfig&) = default;
};

// Moves both fields into the manifest record. Checks nothing.
manifest::FileProperty into_manifest(FilePropertyConfig&& config);

}  // namespace tessaron::config

template <>
struct tessaron_json::Record<tessaron::config::FilePropertyConfig> {
  using T = tessaron::config::FilePropertyConfig;
  static constexpr std::string_view name = "FilePropertyConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("install_path", &T::install_path),
                                                 tessaron_json::defaulted("attributes", &T::attributes));
};

template <>
struct tessaron_json::Record<tessaron::config::FileExclusion> {
  using T = tessaron::config::FileExclusion;
  static constexpr std::string_view name = "FileExclusion";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("local_path", &T::local_path));
};

template <>
struct tessaron_json::Record<tessaron::config::FileRulesConfig> {
  using T = tessaron::config::FileRulesConfig;
  static constexpr std::string_view name = "FileRulesConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::defaulted("mappings", &T::mappings),
                                                 tessaron_json::defaulted("properties", &T::properties),
                                                 tessaron_json::defaulted("exclusions", &T::exclusions));
};
