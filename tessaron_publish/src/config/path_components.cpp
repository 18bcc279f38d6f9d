#include "config/path_components.hpp"

#include <cassert>
#include <cstddef>
#include <optional>

namespace tessaron::config::path_components {

using tessaron_base::path_components::ComponentWalk;

std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  ComponentWalk walk(path);
  while (const std::optional<Component> c = walk.next()) out.push_back(*c);
  return out;
}

bool is_current_dir(std::string_view path) {
  ComponentWalk walk(path);
  const std::optional<Component> first = walk.next();
  return first && first->kind == ComponentKind::CurrentDir && !walk.next();
}

std::string_view without_first_component(std::string_view path) {
  // The rest runs from the start of the second component to the end of the
  // last one: what lies outside is separators and skipped "." components.
  ComponentWalk walk(path);
  [[maybe_unused]] const std::optional<Component> first = walk.next();
  assert(first.has_value());
  const std::optional<Component> second = walk.next();
  if (!second) return {};
  const std::size_t start = static_cast<std::size_t>(second->text.data() - path.data());
  std::size_t end = walk.end();
  while (walk.next()) end = walk.end();
  return path.substr(start, end - start);
}

}  // namespace tessaron::config::path_components
