// `ApplicationBranch`: the key of one installed application branch.
//
// The payload of the requests `Uninstall` and `Cancel`, and the key of the
// manager's set of branches with an uninstall or cancel in flight. Two values
// are equal when both texts are equal; the hash covers both texts, the
// application first. Identifiers are opaque texts, neither parsed nor checked.
//
// JSON form (the payload of the commands that name a branch): the members
// "application_id" and "branch_id", both required strings; or the array of the
// two. Text form: ApplicationBranch { application_id: "a", branch_id: "b" }.
//
// Thread rule: a plain value.
#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tessaron_json/codec.hpp"

namespace tessaron::message {

struct ApplicationBranch {
  std::string application_id;
  std::string branch_id;

  // The key of a branch, from borrowed texts (copied).
  static ApplicationBranch from(std::string_view application_id, std::string_view branch_id) {
    return ApplicationBranch{std::string(application_id), std::string(branch_id)};
  }

  friend bool operator==(const ApplicationBranch&, const ApplicationBranch&) = default;
  friend auto operator<=>(const ApplicationBranch&, const ApplicationBranch&) = default;
};

}  // namespace tessaron::message

template <>
struct std::hash<tessaron::message::ApplicationBranch> {
  std::size_t operator()(const tessaron::message::ApplicationBranch& key) const noexcept;
};

template <>
struct tessaron_json::Record<tessaron::message::ApplicationBranch> {
  using T = tessaron::message::ApplicationBranch;
  static constexpr std::string_view name = "ApplicationBranch";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("application_id", &T::application_id),
                                                 tessaron_json::required("branch_id", &T::branch_id));
};
