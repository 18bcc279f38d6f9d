/*
 * Turns a Stage into its JSON name, debug name or display text, using its numeric tag as the index
 * into parallel tables. Compile-time checks tie the tables to kAllStages, and index_of bounds each
 * lookup at run time.
 */
#include "tessaron/patch/stage.hpp"

#include <cstddef>
#include <iterator>
#include <string>

#include "tessaron_error/crash.hpp"

namespace tessaron::patch {
namespace {

using Names = tessaron_json::TaggedEnum<Stage>;

static_assert(std::size(Names::values) == kAllStages.size());

// Indexed by tag, like `Names::values`.
constexpr std::string_view kDisplay[] = {
    "Waiting for another patch to pause",
    "Planning",
    "Allocating Disk",
    "Downloading",
    "Finalizing",
    "Pausing",
    "Verifying",
    "Running Install Scripts",
    "Repairing",
    "Uninstalling",
};
// Checks the length only: the order of the texts must be matched to the tags by hand.
static_assert(std::size(kDisplay) == kAllStages.size());

// Entry i of both arrays must have tag i; two swapped entries stop the build.
constexpr bool tags_in_order() {
  for (std::size_t i = 0; i < kAllStages.size(); ++i) {
    if (static_cast<std::size_t>(Names::values[i].value) != i) return false;
    if (static_cast<std::size_t>(kAllStages[i]) != i) return false;
  }
  return true;
}
static_assert(tags_in_order(), "the name tables must be indexed by tag");

std::size_t index_of(Stage stage) {
  const auto tag = static_cast<std::size_t>(stage);
  // Only a cast from a bad number gets here: the reader maps names, never
  // numbers, so no stored file can.
  if (tag >= kAllStages.size()) tessaron_error::panic("invalid Stage tag " + std::to_string(tag));
  return tag;
}

}  // namespace

std::string_view json_name(Stage stage) { return Names::values[index_of(stage)].json; }

std::string_view debug_name(Stage stage) { return Names::values[index_of(stage)].debug; }

std::string_view display_text(Stage stage) { return kDisplay[index_of(stage)]; }

}  // namespace tessaron::patch
