// The component walk shared by the checks of the relative paths a manifest
// names: file paths and install-script executables. It is the engine's one
// walk under its segment rules: "\" separates too (manifests written on
// Windows use it, and `Manifest::normalize_paths` turns it into "/"), and
// every segment is a component, empty ones included.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "tessaron_base/path_components.hpp"

namespace tessaron::manifest::path_components {

// The first component of `path` for which `pred` holds, in order (empty
// components included: "a//b" has three, "/a" and "a/" two); none when no
// component matches.
template <class Pred>
constexpr std::optional<std::string_view> find_component(std::string_view path, Pred&& pred) {
  return tessaron_base::path_components::find_component(path, tessaron_base::path_components::kSegmentRules,
                                                        std::forward<Pred>(pred));
}

}  // namespace tessaron::manifest::path_components
