// `FileProperty`: attribute words for every file whose relative path matches a
// glob pattern. Only the exact word "user_data" has an effect (the file belongs
// to the user: patching, repair and uninstall leave it alone); other words are
// carried unchanged. The pattern is not compiled or checked here.
//
// JSON: {"install_path": "pattern", "attributes": ["word", ...]}, both keys
// required; a word given twice counts once; words are written sorted.
//
// Thread rule: plain value.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "tessaron_json/record.hpp"

namespace tessaron::manifest {

// The attribute word that marks user data.
inline constexpr std::string_view kUserDataAttribute = "user_data";

struct FileProperty {
  std::string install_path;
  std::set<std::string> attributes;

  friend bool operator==(const FileProperty&, const FileProperty&) = default;
};

}  // namespace tessaron::manifest

template <>
struct tessaron_json::Record<tessaron::manifest::FileProperty> {
  using FileProperty = tessaron::manifest::FileProperty;
  static constexpr std::string_view name = "FileProperty";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("install_path", &FileProperty::install_path),
                      tessaron_json::required("attributes", &FileProperty::attributes));
};
