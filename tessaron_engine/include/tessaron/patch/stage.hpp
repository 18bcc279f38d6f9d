// The step an operation is in.
//
// Ten values, held as an unsigned 8-bit tag in declaration order. The order is
// part of the stored form's contract: the JSON reader lists the names in it
// when it meets an unknown one.
//
// JSON form: an object whose one member "type" holds the value's name in lower
// case with underscores, e.g. {"type": "allocating_disk"}. The reader takes the
// members in any order, needs "type" exactly once as one of the ten names
// (compared byte for byte), ignores every other member and refuses anything
// that is not an object. It fails with the JSON layer's error (missing field,
// duplicate field, unknown variant, invalid type).
//
// Thread rule: a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "tessaron_json/record.hpp"

namespace tessaron::patch {

enum class Stage : std::uint8_t {
  Queued,
  Planning,
  AllocatingDisk,
  Patching,
  Finalizing,
  Pausing,
  Verifying,
  RunningInstallScripts,
  Repairing,
  Uninstalling,
};

// Every stage, in tag order.
inline constexpr std::array<Stage, 10> kAllStages = {
    Stage::Queued,    Stage::Planning,  Stage::AllocatingDisk,        Stage::Patching,
    Stage::Finalizing, Stage::Pausing,  Stage::Verifying,             Stage::RunningInstallScripts,
    Stage::Repairing, Stage::Uninstalling};

// The name in the JSON form: "allocating_disk".
std::string_view json_name(Stage stage);

// The value's name, the text form of log lines: "AllocatingDisk".
std::string_view debug_name(Stage stage);
inline std::string debug_string(Stage stage) { return std::string(debug_name(stage)); }

// The text a user interface shows for the stage. Two differ from the value's
// name: `Queued` shows "Waiting for another patch to pause" and `Patching`
// shows "Downloading".
std::string_view display_text(Stage stage);

}  // namespace tessaron::patch

// The JSON names and value names, in tag order (the reader's unknown-variant
// text lists them in this order).
template <>
struct tessaron_json::TaggedEnum<tessaron::patch::Stage> {
  using Stage = tessaron::patch::Stage;
  static constexpr std::string_view name = "Stage";
  static constexpr std::string_view tag = "type";
  static constexpr tessaron_json::EnumName<Stage> values[] = {
      {Stage::Queued, "queued", "Queued"},
      {Stage::Planning, "planning", "Planning"},
      {Stage::AllocatingDisk, "allocating_disk", "AllocatingDisk"},
      {Stage::Patching, "patching", "Patching"},
      {Stage::Finalizing, "finalizing", "Finalizing"},
      {Stage::Pausing, "pausing", "Pausing"},
      {Stage::Verifying, "verifying", "Verifying"},
      {Stage::RunningInstallScripts, "running_install_scripts", "RunningInstallScripts"},
      {Stage::Repairing, "repairing", "Repairing"},
      {Stage::Uninstalling, "uninstalling", "Uninstalling"},
  };
};
