#include "tessaron/manifest/deprecated_redistributable_ids.hpp"

namespace tessaron::manifest::deprecated_redistributable_ids {

const LabelIdMap& DeprecatedToCurrent::get() const {
  // A function-local static: initialised once, other threads wait for it.
  static const LabelIdMap table = [] {
    LabelIdMap map;
    map.reserve(kDeprecatedToCurrentEntries.size());
    for (const auto& [deprecated, current] : kDeprecatedToCurrentEntries) {
      map.emplace(std::string(deprecated), std::string(current));
    }
    return map;
  }();
  return table;
}

}  // namespace tessaron::manifest::deprecated_redistributable_ids
