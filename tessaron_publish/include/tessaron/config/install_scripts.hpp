// `InstallScriptConfig`: one install script of a manifest in a build
// configuration, and its conversion into the manifest's `ExecutableCommand`.
//
// JSON: {"name": text, "executable": text (both required),
//        "arguments": [text...] (default []), "exit_codes": [i32...] or null,
//        "requires_admin": bool (default false), "platforms": [text...]
//        (default [], which validation refuses),
//        "completion_registry_key": RegistryKey (required)}
//
// Thread rule: plain value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/manifest/executable_command.hpp"
#include "tessaron/registry.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::config::install_scripts {

struct InstallScriptConfig {
  std::string name;
  // Relative to the install directory.
  std::string executable;
  std::vector<std::string> arguments;
  // The exit codes that count as success.
  std::optional<std::vector<std::int32_t>> exit_codes;
  bool requires_admin = false;
  // At least one.
  std::vector<std::string> platforms;
  // The registry value that marks the script as done.
  registry::RegistryKey completion_registry_key;

  // No platforms: throws Error(PlatformNotConfigured); otherwise each must be
  // a manifest platform (Error(InvalidPlatform) for the first that is not).
  void validate() const;

  friend bool operator==(const InstallScriptConfig&, const InstallScriptConfig&) = default;
};

// `executable`, `arguments`, `name`, `exit_codes` and `requires_admin` moved
// into the fields of the same names; the completion conditions hold exactly
// `completion_registry_key`; no `exit_code`; the platforms are dropped.
// Checks nothing.
manifest::ExecutableCommand into_manifest(InstallScriptConfig&& config);

}  // namespace tessaron::config::install_scripts

template <>
struct tessaron_json::Record<tessaron::config::install_scripts::InstallScriptConfig> {
  using T = tessaron::config::install_scripts::InstallScriptConfig;
  static constexpr std::string_view name = "InstallScriptConfig";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("name", &T::name),
                      tessaron_json::required("executable", &T::executable),
                      tessaron_json::defaulted("arguments", &T::arguments),
                      tessaron_json::optional("exit_codes", &T::exit_codes),
                      tessaron_json::defaulted("requires_admin", &T::requires_admin),
                      tessaron_json::defaulted("platforms", &T::platforms),
                      tessaron_json::required("completion_registry_key", &T::completion_registry_key));
};
