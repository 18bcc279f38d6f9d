// The component walk shared by the checks of the relative paths a manifest
// names: file paths and install-script executables.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tessaron::manifest::path_components {

// "\" separates too: manifests written on Windows use it, and
// `Manifest::normalize_paths` turns it into "/".
constexpr bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

// The first component of `path` for which `pred` holds, in order (empty
// components included: "a//b" has three, "/a" and "a/" two); none when no
// component matches.
template <class Pred>
constexpr std::optional<std::string_view> find_component(std::string_view path, Pred&& pred) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    if (pred(component)) return component;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace tessaron::manifest::path_components
