// `Storage`, `Root`, `RootPath`: the build's storage roots, which the engine
// only carries from the manifest to the application record and the host. No
// value is checked, expanded or matched.
//
// JSON:
//   Storage:  {"sync": bool (default false), "roots": [Root...] or null}
//             "roots" missing or null = no roots; an empty list differs from
//             no roots and is written as [].
//   Root:     {"id": text, "paths": [RootPath...], "patterns": [text...]}, all required.
//   RootPath: {"platform": text, "path": text}, both required.
//
// Thread rule: plain values.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tessaron_json/record.hpp"

namespace tessaron::manifest {

struct RootPath {
  std::string platform;
  std::string path;

  friend bool operator==(const RootPath&, const RootPath&) = default;
};

struct Root {
  std::string id;
  std::vector<RootPath> paths;
  std::vector<std::string> patterns;

  friend bool operator==(const Root&, const Root&) = default;
};

struct Storage {
  bool sync = false;
  std::optional<std::vector<Root>> roots;

  friend bool operator==(const Storage&, const Storage&) = default;
};

}  // namespace tessaron::manifest

template <>
struct tessaron_json::Record<tessaron::manifest::RootPath> {
  using RootPath = tessaron::manifest::RootPath;
  static constexpr std::string_view name = "RootPath";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("platform", &RootPath::platform),
                      tessaron_json::required("path", &RootPath::path));
};

template <>
struct tessaron_json::Record<tessaron::manifest::Root> {
  using Root = tessaron::manifest::Root;
  static constexpr std::string_view name = "Root";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("id", &Root::id),
                                                 tessaron_json::required("paths", &Root::paths),
                                                 tessaron_json::required("patterns", &Root::patterns));
};

template <>
struct tessaron_json::Record<tessaron::manifest::Storage> {
  using Storage = tessaron::manifest::Storage;
  static constexpr std::string_view name = "Storage";
  static constexpr auto fields = std::make_tuple(tessaron_json::defaulted("sync", &Storage::sync),
                                                 tessaron_json::optional("roots", &Storage::roots));
};
