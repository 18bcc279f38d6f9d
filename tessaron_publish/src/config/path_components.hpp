// The component view of a relative or absolute path on this platform, for the
// path rules of build configurations: the engine's one component walk
// (tessaron_base/path_components.hpp) under its path rules.
//
// "/" separates components and a backslash is an ordinary character. A
// leading "/" is the root component; empty components (repeated or trailing
// separators) are no components; a "." is a component only at the very start
// of a relative path ("./a" has two components, "a/./b" two, "." and "./" one).
// ".." stays a component of its own (ParentDir): nothing here touches the file
// system.
//
// Thread rule: pure functions over the text given.
#pragma once

#include <string_view>
#include <vector>

#include "tessaron_base/path_components.hpp"

namespace tessaron::config::path_components {

using tessaron_base::path_components::Component;
using tessaron_base::path_components::ComponentKind;

// The components of `path` in order.
std::vector<Component> components(std::string_view path);

// Whether `path` is the current directory alone: ".", "./", ".//", "./.".
bool is_current_dir(std::string_view path);

// `path` without its first component: the text after it, without the
// separators and "." components that would stand at either end of the rest.
// "./bin/game" gives "bin/game", "./a/./b/" gives "a/./b", "x" gives "".
// Requires: `path` has at least one component.
std::string_view without_first_component(std::string_view path);

}  // namespace tessaron::config::path_components
