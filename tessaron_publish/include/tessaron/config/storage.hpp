// Storage description of a manifest in a build configuration: the sync flag
// and the storage roots, their checks, and their conversion into the
// manifest's `Storage`, `Root` and `RootPath`.
//
// JSON:
//   StorageConfig: {"sync": bool (default false), "roots": [RootConfig...] or null}
//   RootConfig:    {"id": text (required), "paths": [PathConfig...] (default []),
//                   "patterns": [text...] (default [])}
//   PathConfig:    {"platform": text, "path": text}, both required
//
// Built-in tables, created on first use (thread-safe) and read-only after:
// - `VALID_PLATFORMS`: the storage platforms "windows" and "macos", listed in
//   that fixed order wherever a message names them;
// - `kPathReplacements` and `VALID_PATH_START_REGEX()`: a storage path must
//   begin with one of the seven replacements, written exactly as listed.
//
// Thread rule: plain values; the tables may be used from any thread.
#pragma once

#include <array>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/manifest/storage.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::config::storage {

// The platforms a storage path may name, in the order messages list them.
inline constexpr std::array<std::string_view, 2> VALID_PLATFORMS = {"windows", "macos"};

// The path replacements, in the order messages list them.
inline constexpr std::array<std::string_view, 7> kPathReplacements = {
    "${HOME}", "${DOCUMENTS}", "${DATA}", "${DATALOCAL}", "${DATALOCALLOW}", "${SAVEDGAMES}", "${INSTALLDIR}"};

// Accepts (with std::regex_search) exactly the texts that begin with one of
// `kPathReplacements`. Compiled once, on first use.
const std::regex& VALID_PATH_START_REGEX();

struct PathConfig {
  // "windows" or "macos".
  std::string platform;
  // Begins with a path replacement, such as "${HOME}/Saves".
  std::string path;

  // In this order: `platform` must be one of VALID_PLATFORMS, else
  // Error(InvalidPlatform) listing both; `path` must begin with a path
  // replacement, else Error(PathMustStartWithReplacement) listing the seven;
  // `path` must hold no "*", else Error(PathContainsWildcard).
  void validate() const;

  friend bool operator==(const PathConfig&, const PathConfig&) = default;
};

struct RootConfig {
  std::string id;
  // At most one per platform.
  std::vector<PathConfig> paths;
  std::vector<std::string> patterns;

  // Each path in order: a platform already named by an earlier path of this
  // root throws Error(DuplicatePlatformInRoot); otherwise the path's own
  // `validate`. `id` and `patterns` are not checked.
  void validate() const;

  friend bool operator==(const RootConfig&, const RootConfig&) = default;
};

struct StorageConfig {
  bool sync = false;
  std::optional<std::vector<RootConfig>> roots;

  // `validate` of each root in order, when there are roots.
  void validate() const;

  friend bool operator==(const StorageConfig&, const StorageConfig&) = default;
};

// Field-by-field moves into the manifest records; absent roots stay absent.
// Check nothing.
manifest::RootPath into_manifest(PathConfig&& config);
manifest::Root into_manifest(RootConfig&& config);
manifest::Storage into_manifest(StorageConfig&& config);

}  // namespace tessaron::config::storage

template <>
struct tessaron_json::Record<tessaron::config::storage::PathConfig> {
  using T = tessaron::config::storage::PathConfig;
  static constexpr std::string_view name = "PathConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("platform", &T::platform),
                                                 tessaron_json::required("path", &T::path));
};

template <>
struct tessaron_json::Record<tessaron::config::storage::RootConfig> {
  using T = tessaron::config::storage::RootConfig;
  static constexpr std::string_view name = "RootConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("id", &T::id),
                                                 tessaron_json::defaulted("paths", &T::paths),
                                                 tessaron_json::defaulted("patterns", &T::patterns));
};

template <>
struct tessaron_json::Record<tessaron::config::storage::StorageConfig> {
  using T = tessaron::config::storage::StorageConfig;
  static constexpr std::string_view name = "StorageConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::defaulted("sync", &T::sync),
                                                 tessaron_json::optional("roots", &T::roots));
};
