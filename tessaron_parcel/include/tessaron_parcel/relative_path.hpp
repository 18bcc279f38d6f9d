// The relative path of a target file, as the chunk transfer holds and
// compares it.
//
// Every chunk request, parcel and written-parcel report of one file shares one
// path object (`SharedPath`): the planner allocates nothing per chunk, and
// the writer's file cache keys its entries by the same object.
//
// Paths are compared component by component, not as whole texts: "a/b" sorts
// before "a.b" (a byte-wise comparison of the texts would put it after, since
// '/' > '.'), and "a//b", "a/./b" and "a/b/" are the same path as "a/b". A
// component is compared as a byte string (unsigned bytes). The components are
// those of tessaron_base/path_components.hpp under its path rules
// (std::filesystem::path treats a trailing separator as an empty last
// component, which would make "a/b/" differ from "a/b").
//
// Components, in the order they compare: the root "/" (only first), a "." that
// starts a relative path, "..", then ordinary names. Empty components (repeated
// or trailing separators) and "." after the first component are skipped.
//
// Thread rule: pure functions; a shared path is immutable and may be read from
// any thread.
#pragma once

#include <compare>
#include <filesystem>
#include <memory>
#include <string_view>

#include "tessaron_base/path_components.hpp"

namespace tessaron_parcel::relative_path {

using SharedPath = std::shared_ptr<const std::filesystem::path>;

inline SharedPath make_shared_path(std::filesystem::path path) {
  return std::make_shared<const std::filesystem::path>(std::move(path));
}

// The engine's one component walk, under the path rules (a backslash is an
// ordinary character).
using tessaron_base::path_components::Component;
using tessaron_base::path_components::ComponentKind;
using Components = tessaron_base::path_components::ComponentWalk;

// Component-wise three-way comparison of two path texts.
std::strong_ordering compare(std::string_view a, std::string_view b) noexcept;
inline std::strong_ordering compare(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
  return compare(std::string_view(a.native()), std::string_view(b.native()));
}
inline bool equal(const std::filesystem::path& a, const std::filesystem::path& b) noexcept {
  return compare(a, b) == 0;
}

// Orders shared paths by value (component-wise); usable as a map comparator.
struct Less {
  bool operator()(const SharedPath& a, const SharedPath& b) const noexcept {
    return a != b && compare(*a, *b) < 0;
  }
};

}  // namespace tessaron_parcel::relative_path
