/*
 * Turns configured file mappings into cleaned local and install paths. FileMappings::make cleans
 * the root, refuses an absolute one and resolves the configs against it in their given order. For
 * each config, resolve picks the install target, takes the wildcard ending off a new-style local
 * path and cleans both sides. FileMappingConfig::validate is a separate step that make does not
 * run.
 */
#include "tessaron/config/file_mappings.hpp"

#include <string_view>
#include <utility>

#include "config/path_components.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_logging/log.hpp"

namespace tessaron::config::file_mappings {

TESSARON_LOG_TARGET("tessaron::config::file_mappings");

namespace {

using tessaron_error::Error;
using tessaron_error::TessaronError;

// A new-style local path written as a wildcard, without its wildcard endings;
// none when it is no wildcard.
std::optional<std::string_view> strip_wildcard(std::string_view local_path) {
  if (local_path != "*" && !local_path.ends_with("\\*") && !local_path.ends_with("/*")) {
    return std::nullopt;
  }
  while (local_path.ends_with("\\*")) local_path.remove_suffix(2);
  while (local_path.ends_with("/*")) local_path.remove_suffix(2);
  while (local_path.ends_with("*")) local_path.remove_suffix(1);
  return local_path;
}

FileMapping resolve(const std::filesystem::path& local_root, const FileMappingConfig& config) {
  // Throws before any path work when neither install_dir nor install_path is set.
  std::string target = config.install_dir_or_path();
  std::string_view local_part = config.local_path;
  // Stays true for an old-style mapping, whose local_path is also used unstripped.
  bool is_wildcard = true;
  if (!config.is_old_style()) {
    const std::optional<std::string_view> stripped = strip_wildcard(config.local_path);
    is_wildcard = stripped.has_value();
    if (stripped) local_part = *stripped;
  }
  // operator/ joins as this platform does: an absolute part replaces the
  // root, an empty part adds a separator to a non-empty root without one.
  return FileMapping{.local_path = local_root / sanitize_path(std::filesystem::path(local_part)),
                     .install_dir = sanitize_path(std::filesystem::path(std::move(target))),
                     .is_wildcard = is_wildcard};
}

}  // namespace

std::filesystem::path sanitize_path(std::filesystem::path path) {
  namespace pc = path_components;
  const std::string& text = path.native();
  if (pc::is_current_dir(text)) return {};
  // The components are views into `path`, so it must not change while they are in use.
  const std::vector<pc::Component> parts = pc::components(text);
  if (parts.empty()) return path;
  const pc::Component& first = parts.front();
  // "./bin" gives "bin". A backslash does not separate, so ".\bin" is one component and stays
  // whole, while ".\/bin" loses its first component.
  if (first.kind == pc::ComponentKind::CurrentDir ||
      (first.kind == pc::ComponentKind::Normal && first.text == ".\\")) {
    return std::filesystem::path(pc::without_first_component(text));
  }
  return path;
}

std::string FileMappingConfig::install_dir_or_path() const {
  // install_dir wins when both are set.
  if (install_dir) return *install_dir;
  if (install_path) return *install_path;
  throw Error(TessaronError::InstallDirNotConfigured());
}

void FileMappingConfig::validate() const {
  if (is_old_style()) return;
  if (!install_dir) throw Error(TessaronError::InstallDirNotConfigured());
  // A bare "." is only warned about; the mapping still passes.
  if (local_path == ".") TLOG_WARN("{}", kDotLocalPathWarning);
}

FileMappings FileMappings::make(std::filesystem::path local_root,
                                const std::vector<FileMappingConfig>& configs) {
  std::filesystem::path root = sanitize_path(std::move(local_root));
  if (root.is_absolute()) {
    throw Error(TessaronError::LocalRootNotRelative(tessaron_error::debug_text::lossy_utf8(root.native())));
  }
  // Must run before the return statement moves `root` away.
  std::vector<FileMapping> mappings = make_mappings(root, configs);
  return FileMappings{.local_root = std::move(root), .mappings = std::move(mappings)};
}

std::vector<FileMapping> FileMappings::make_mappings(const std::filesystem::path& local_root,
                                                     const std::vector<FileMappingConfig>& configs) {
  std::vector<FileMapping> out;
  out.reserve(configs.size());
  for (const FileMappingConfig& config : configs) out.push_back(resolve(local_root, config));
  return out;
}

}  // namespace tessaron::config::file_mappings
