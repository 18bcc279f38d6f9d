#include "config/path_components.hpp"

#include <cassert>
#include <cstddef>

namespace tessaron::config::path_components {
namespace {

bool is_separator(char c) noexcept { return c == '/'; }

// A "." component that stands at `pos`: followed by a separator or the end.
bool dot_component_at(std::string_view path, std::size_t pos) noexcept {
  return pos < path.size() && path[pos] == '.' &&
         (pos + 1 == path.size() || is_separator(path[pos + 1]));
}

// The first component of `path` and the offset where it ends; the kind of a
// path without components is reported as Normal with an empty text.
Component first_component(std::string_view path, std::size_t& end) {
  if (!path.empty() && is_separator(path.front())) {
    end = 1;
    return {ComponentKind::Root, path.substr(0, 1)};
  }
  if (dot_component_at(path, 0)) {
    end = 1;
    return {ComponentKind::CurrentDir, path.substr(0, 1)};
  }
  // A relative path that does not start with "." alone: its first segment
  // cannot be empty, so it is the first component (or there is none).
  std::size_t stop = 0;
  while (stop < path.size() && !is_separator(path[stop])) ++stop;
  end = stop;
  return {ComponentKind::Normal, path.substr(0, stop)};
}

}  // namespace

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  if (path.empty()) return out;
  std::size_t pos = 0;
  out.push_back(first_component(path, pos));
  while (pos < path.size()) {
    while (pos < path.size() && is_separator(path[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < path.size() && !is_separator(path[pos])) ++pos;
    const std::string_view text = path.substr(start, pos - start);
    if (text.empty() || text == ".") continue;
    out.push_back({ComponentKind::Normal, text});
  }
  return out;
}

bool is_current_dir(std::string_view path) {
  const std::vector<Component> parts = components(path);
  return parts.size() == 1 && parts.front().kind == ComponentKind::CurrentDir;
}

std::string_view without_first_component(std::string_view path) {
  assert(!components(path).empty());
  std::size_t end = 0;
  first_component(path, end);
  std::string_view rest = path.substr(end);
  for (;;) {
    if (!rest.empty() && is_separator(rest.front())) {
      rest.remove_prefix(1);
    } else if (dot_component_at(rest, 0)) {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  for (;;) {
    if (!rest.empty() && is_separator(rest.back())) {
      rest.remove_suffix(1);
    } else if (rest == "." || rest.ends_with("/.")) {
      rest.remove_suffix(1);
    } else {
      break;
    }
  }
  return rest;
}

}  // namespace tessaron::config::path_components
