/*
 * Derives what a build needs from a manifest's configuration: its local root, file mappings,
 * user-data patterns, exclusions and install commands. Nothing is cached or changed; each getter
 * computes its result anew from the fields. Absent file rules count as empty lists, while a
 * missing root is an error, which get_file_mappings passes on.
 */
#include "tessaron/config/build_config.hpp"

#include <utility>

#include "tessaron_error/error.hpp"

namespace tessaron::config {

std::filesystem::path ManifestConfig::get_local_root() const {
  // local_root wins whenever it is present, even as empty text; dir is only the fallback.
  const std::optional<std::string>& root = local_root ? local_root : dir;
  if (!root) throw tessaron_error::Error(tessaron_error::TessaronError::LocalRootNotConfigured());
  return file_mappings::sanitize_path(std::filesystem::path(*root));
}

file_mappings::FileMappings ManifestConfig::get_file_mappings() const {
  std::filesystem::path root = get_local_root();
  // A named empty list gives both branches of the conditional the same const lvalue type, so the
  // configured mappings are not copied to choose between them.
  static const std::vector<file_mappings::FileMappingConfig> kNoMappings;
  return file_mappings::FileMappings::make(std::move(root), file_rules ? file_rules->mappings : kNoMappings);
}

util::GlobPatterns ManifestConfig::get_user_data_patterns() const {
  std::vector<std::string> patterns;
  if (file_rules) {
    for (const FilePropertyConfig& property : file_rules->properties) {
      if (property.attributes.contains(std::string(manifest::kUserDataAttribute))) {
        patterns.push_back(property.install_path);
      }
    }
  }
  return util::GlobPatterns::with_patterns(patterns);
}

std::vector<std::string> ManifestConfig::get_file_exclusions() const {
  std::vector<std::string> out;
  if (!file_rules) return out;
  out.reserve(file_rules->exclusions.size());
  for (const FileExclusion& exclusion : file_rules->exclusions) out.push_back(exclusion.local_path);
  return out;
}

std::map<std::string, std::vector<manifest::ExecutableCommand>> ManifestConfig::get_post_install_scripts() const {
  // A non-empty post_install_scripts is returned whole and install_scripts is then ignored;
  // validate() refuses a manifest that has both.
  if (!post_install_scripts.empty()) return post_install_scripts;
  std::map<std::string, std::vector<manifest::ExecutableCommand>> by_platform;
  for (const install_scripts::InstallScriptConfig& script : install_scripts) {
    for (const std::string& platform : script.platforms) {
      // into_manifest consumes its argument, so each platform gets its own copy: a script for
      // win32 and win64 adds one command under each, in script order.
      by_platform[platform].push_back(install_scripts::into_manifest(install_scripts::InstallScriptConfig(script)));
    }
  }
  return by_platform;
}

}  // namespace tessaron::config
