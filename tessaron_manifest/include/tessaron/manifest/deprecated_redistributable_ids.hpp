// The table that translates deprecated redistributable label ids.
//
// The store renamed some of its redistributable packages; manifests of older
// builds still list the old label ids. `DEPRECATED_TO_CURRENT` maps each
// deprecated id to the id that replaces it. No value is itself a key, so one
// lookup gives the final id. Keys are matched as whole texts, byte for byte.
//
// The ids are assigned by the store to its own packages and are not known to
// this code base: `kDeprecatedToCurrentEntries` is empty until they are
// supplied. Everything that uses the table takes it as a map, so tests inject
// their own.
//
// Thread rule: the table is built on its first use, exactly once even when
// several threads reach it together (the others wait), and is read-only and
// lock-free afterwards until the process ends.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tessaron::manifest::deprecated_redistributable_ids {

// Deprecated label id -> current label id.
using LabelIdMap = std::unordered_map<std::string, std::string>;

// The entries of the table, (deprecated id, current id). Label ids are 18
// decimal digits.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 0>
    kDeprecatedToCurrentEntries{};

// The process-wide table. Use `DEPRECATED_TO_CURRENT.get()`.
class DeprecatedToCurrent {
 public:
  // The map, built from `kDeprecatedToCurrentEntries` on the first call.
  // Never throws except std::bad_alloc on that first call.
  const LabelIdMap& get() const;
  const LabelIdMap* operator->() const { return &get(); }
};

inline constexpr DeprecatedToCurrent DEPRECATED_TO_CURRENT{};

}  // namespace tessaron::manifest::deprecated_redistributable_ids
