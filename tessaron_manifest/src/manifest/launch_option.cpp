#include "tessaron/manifest/launch_option.hpp"

#include "tessaron/manifest/manifest.hpp"

namespace tessaron::manifest {

std::vector<LaunchOption> launch_options(const Manifest& manifest) {
  if (!manifest.launch_options.empty()) return manifest.launch_options;
  // Older builds name only a command per platform; each becomes the default
  // option of its platform.
  std::vector<LaunchOption> options;
  options.reserve(manifest.launch_commands.size());
  for (const auto& [platform, command] : manifest.launch_commands) {
    options.push_back(LaunchOption{.name = "Default",
                                   .executable = command.executable,
                                   .arguments = command.arguments,
                                   .platforms = {platform},
                                   .working_dir = std::nullopt});
  }
  return options;
}

}  // namespace tessaron::manifest
