// `LaunchOption`: one named way to start the installed application, carried
// for the host (the engine starts nothing from it).
//
// JSON: {"name": text, "executable": text (both required, in that order),
//        "arguments": [text...] (default []), "platforms": [text...]
//        (default []), "working_dir": text or null}
//
// Thread rule: plain value; `launch_options` is pure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessaron_json/record.hpp"

namespace tessaron::manifest {

struct Manifest;

struct LaunchOption {
  std::string name;
  std::string executable;
  std::vector<std::string> arguments;
  std::vector<std::string> platforms;
  std::optional<std::string> working_dir;

  friend bool operator==(const LaunchOption&, const LaunchOption&) = default;
};

// The launch options of `manifest`: a copy of its `launch_options` when that
// list is not empty; otherwise one option named "Default" per entry of its
// `launch_commands` (executable and arguments copied, platforms = that one
// platform name, no working directory), in the map's order. Never throws
// except for allocation failure.
std::vector<LaunchOption> launch_options(const Manifest& manifest);

}  // namespace tessaron::manifest

template <>
struct tessaron_json::Record<tessaron::manifest::LaunchOption> {
  using LaunchOption = tessaron::manifest::LaunchOption;
  static constexpr std::string_view name = "LaunchOption";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("name", &LaunchOption::name),
                      tessaron_json::required("executable", &LaunchOption::executable),
                      tessaron_json::defaulted("arguments", &LaunchOption::arguments),
                      tessaron_json::defaulted("platforms", &LaunchOption::platforms),
                      tessaron_json::optional("working_dir", &LaunchOption::working_dir));
};
