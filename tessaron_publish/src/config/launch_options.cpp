/*
 * Checks the platforms of a launch option and moves the option, field by field, into its manifest
 * record.
 */
#include "tessaron/config/launch_options.hpp"

#include <utility>

#include "tessaron/config/validation.hpp"

namespace tessaron::config::launch_options {

// An empty platform list passes here, unlike for an install script, because the check only loops
// over entries.
void LaunchOptionConfig::validate() const { validation::validate_platforms(platforms); }

manifest::LaunchOption into_manifest(LaunchOptionConfig&& config) {
  return manifest::LaunchOption{.name = std::move(config.name),
                                .executable = std::move(config.executable),
                                .arguments = std::move(config.arguments),
                                .platforms = std::move(config.platforms),
                                .working_dir = std::move(config.working_dir)};
}

}  // namespace tessaron::config::launch_options
