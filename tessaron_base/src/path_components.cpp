#include "tessaron_base/path_components.hpp"

namespace tessaron_base::path_components {

std::optional<std::string_view> unsafe_file_path_reason(std::string_view path) noexcept {
  if (path.empty()) return "the path is empty";
  if (path.find('\0') != std::string_view::npos) return "the path holds a NUL character";
  if (is_separator(path.front(), kSegmentRules)) return "the path is absolute";
  if (is_separator(path.back(), kSegmentRules)) return "the path ends with a separator";
  // A "." or empty component names the same file as the path without it, so
  // two keys could name one file, or a key could dodge a user-data pattern
  // that its plain spelling matches.
  const auto unsafe = find_component(path, kSegmentRules, [](std::string_view c) {
    return c.empty() || c == "." || c == "..";
  });
  if (!unsafe) return std::nullopt;
  if (*unsafe == "..") return "the path holds a \"..\" component";
  if (*unsafe == ".") return "the path holds a \".\" component";
  return "the path holds an empty component";
}

}  // namespace tessaron_base::path_components
