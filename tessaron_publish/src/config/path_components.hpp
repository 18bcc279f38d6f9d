// The component view of a relative or absolute path on this platform, for the
// path rules of build configurations.
//
// "/" separates components and a backslash is an ordinary character. A
// leading "/" is the root component; empty components (repeated or trailing
// separators) are no components; a "." is a component only at the very start
// of a relative path ("./a" has two components, "a/./b" two, "." and "./" one).
// ".." stays an ordinary component: nothing here touches the file system.
// `std::filesystem::path` iterates differently (it yields an empty name after a
// trailing separator and keeps every "."), which is why this walk exists.
//
// Thread rule: pure functions over the text given.
#pragma once

#include <string_view>
#include <vector>

namespace tessaron::config::path_components {

enum class ComponentKind { Root, CurrentDir, Normal };

struct Component {
  ComponentKind kind;
  // The component as written ("/" for the root).
  std::string_view text;
  friend bool operator==(const Component&, const Component&) = default;
};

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
