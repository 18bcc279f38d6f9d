// `CompletionConditions`: the registry values whose presence says that an
// install script has already done its work. An empty list means the script is
// never considered done.
//
// JSON: {"registry_keys": [RegistryKey...]}, the key may be missing (empty list).
//
// What testing and marking the conditions do belongs to the install-script
// runner; this header only holds the record.
//
// Thread rule: plain value.
#pragma once

#include <vector>

#include "tessaron/registry.hpp"

#include "tessaron_json/record.hpp"

namespace tessaron::manifest {

struct CompletionConditions {
  std::vector<registry::RegistryKey> registry_keys;

  friend bool operator==(const CompletionConditions&, const CompletionConditions&) = default;
};

}  // namespace tessaron::manifest

template <>
struct tessaron_json::Record<tessaron::manifest::CompletionConditions> {
  using CompletionConditions = tessaron::manifest::CompletionConditions;
  static constexpr std::string_view name = "CompletionConditions";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::defaulted("registry_keys", &CompletionConditions::registry_keys));
};
