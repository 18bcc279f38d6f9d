/*
 * Checks an install script entry and moves it into an executable command for the manifest. The
 * platforms are not carried over, so the command alone does not tell where it applies.
 */
#include "tessaron/config/install_scripts.hpp"

#include <utility>

#include "tessaron/config/validation.hpp"
#include "tessaron_error/error.hpp"

namespace tessaron::config::install_scripts {

void InstallScriptConfig::validate() const {
  // Needed on its own, because validate_platforms accepts an empty list.
  if (platforms.empty()) throw tessaron_error::Error(tessaron_error::TessaronError::PlatformNotConfigured());
  validation::validate_platforms(platforms);
}

manifest::ExecutableCommand into_manifest(InstallScriptConfig&& config) {
  manifest::ExecutableCommand command;
  command.executable = std::move(config.executable);
  command.arguments = std::move(config.arguments);
  command.completion_conditions.registry_keys.push_back(std::move(config.completion_registry_key));
  command.name = std::move(config.name);
  command.exit_codes = std::move(config.exit_codes);
  command.requires_admin = config.requires_admin;
  return command;
}

}  // namespace tessaron::config::install_scripts
