// `InstallScriptsState`: one progress answer of a launch setup run, handed
// to the "RunLaunchSetup" command's reply function as its progress text
// before each install script runs.
//
// JSON form (pretty, two-space indent, no line break after the brace); all
// three members are strings, the numbers written as decimal digits:
//   {
//     "name": "Install DirectX",   the script about to run
//     "progress": "2",             its position among the scripts that run, from 1
//     "total": "3"                 how many scripts run
//   }
// Text form: InstallScriptsState { name: "...", progress: "2", total: "3" }.
//
// Thread rule: a plain value.
#pragma once

#include <cstddef>
#include <string>

#include "tessaron_json/codec.hpp"

namespace corvane_tessaron::application_manager {

struct InstallScriptsState {
  std::string name;
  std::string progress;
  std::string total;

  // The state of the `position`-th (from 1) of `total` scripts.
  static InstallScriptsState of(std::string name, std::size_t position, std::size_t total) {
    return InstallScriptsState{std::move(name), std::to_string(position), std::to_string(total)};
  }

  // The pretty JSON text.
  // Throws: tessaron_error::Error holding the writer's failure when `name` is
  // not valid UTF-8.
  std::string to_json() const;

  friend bool operator==(const InstallScriptsState&, const InstallScriptsState&) = default;
};

}  // namespace corvane_tessaron::application_manager

template <>
struct tessaron_json::Record<corvane_tessaron::application_manager::InstallScriptsState> {
  using T = corvane_tessaron::application_manager::InstallScriptsState;
  static constexpr std::string_view name = "InstallScriptsState";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("name", &T::name), tessaron_json::required("progress", &T::progress),
                      tessaron_json::required("total", &T::total));
};
