// `TaskAction`: what a patch task does. `Patch` installs a branch that is not
// installed yet and updates one that is; `Repair` verifies the installed build
// and repairs it.
//
// JSON form: the strings "Patch" and "Repair" (exact case). The reader takes
// them, and, among the members of a tagged command object, an object with the
// single member {"Patch": null} or {"Repair": null} too. Another string fails
// with "unknown variant `x`, expected `Patch` or `Repair`". Text form: "Patch"
// or "Repair".
//
// Thread rule: a plain value.
#pragma once

#include <cstdint>
#include <string_view>

#include "tessaron_json/codec.hpp"

namespace tessaron::message {

enum class TaskAction : std::uint8_t { Patch, Repair };

}  // namespace tessaron::message

template <>
struct tessaron_json::StringEnum<tessaron::message::TaskAction> {
  using TaskAction = tessaron::message::TaskAction;
  static constexpr std::string_view name = "TaskAction";
  static constexpr tessaron_json::EnumName<TaskAction> values[] = {
      {TaskAction::Patch, "Patch", "Patch"},
      {TaskAction::Repair, "Repair", "Repair"},
  };
};
