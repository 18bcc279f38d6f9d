// File mappings of a build configuration: which files below a manifest's local
// folder go where in the install directory.
//
// Path rules (this platform's): "/" separates components, a backslash is an
// ordinary character; two paths are equal when their components are equal
// ("." and "./" are one path); a leading component is removed component-wise
// (config/path_components.hpp in the sources).
//
// Resolving one `FileMappingConfig` against a local root:
//   1. target: `install_dir`, else `install_path`;
//   2. local part and wildcard flag:
//      - old style (`install_path` present): `local_path` as written, wildcard;
//      - `local_path` exactly "*", or ending in "\*" or "/*": every trailing
//        "\*" removed, then every trailing "/*", then every trailing "*";
//        wildcard ("bin/*/*" gives "bin"; "bin/**" is no wildcard);
//      - otherwise `local_path` as written, no wildcard;
//   3. `FileMapping::local_path` = root joined with `sanitize_path(local part)`:
//      an absolute part replaces the root; an empty part leaves the root with
//      a separator appended (unless the root is empty or already ends in one);
//   4. `FileMapping::install_dir` = `sanitize_path(target)`.
// Paths are not checked for ".." here: the client refuses manifest paths that
// would leave an install directory when it installs them.
//
// JSON (readers of the records; writers write every key in this order):
//   FileMappingConfig: {"local_path": text, "install_path": text or null,
//                       "install_dir": text or null}
//   FileMapping:       {"local_path": text, "install_dir": text, "is_wildcard": bool}
//   FileMappings:      {"local_root": text, "mappings": [FileMapping...]}
// every key of FileMapping and FileMappings required.
//
// Thread rule: plain values and pure functions; `validate` logs through the
// process-wide logger, which is safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessaron/config/json_codecs.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::config::file_mappings {

// The deprecation warning of a new-style entry whose local path is ".", logged
// at warn level under the target "tessaron::config::file_mappings".
inline constexpr std::string_view kDotLocalPathWarning =
    "Using . for local_path in file mappings is deprecated. Use * instead.";

// "." (in any spelling: "./", "./." ...) gives the empty path; a path whose
// first component is "." loses it ("./bin/game" gives "bin/game"); a path
// whose first component is exactly ".\" loses it (".\/bin" gives "bin", while
// ".\bin" is one component and stays); any other path is returned unchanged.
// Never fails.
std::filesystem::path sanitize_path(std::filesystem::path path);

struct FileMappingConfig {
  // Relative to the local root; "*" alone or a final "/*" or "\*" makes a
  // new-style entry a wildcard.
  std::string local_path;
  // Present: the entry is old style (its local path is always a wildcard).
  std::optional<std::string> install_path;
  // The target directory, relative to the install directory.
  std::optional<std::string> install_dir;

  bool is_old_style() const noexcept { return install_path.has_value(); }

  // A copy of `install_dir`, else of `install_path`.
  // Throws: Error(InstallDirNotConfigured) when neither is present (validation
  // rules that out; an entry that skipped it fails here in order).
  std::string install_dir_or_path() const;

  // Old style: valid. New style without `install_dir`: throws
  // Error(InstallDirNotConfigured) and logs nothing. New style with local path
  // exactly ".": logs kDotLocalPathWarning once, valid.
  void validate() const;

  friend bool operator==(const FileMappingConfig&, const FileMappingConfig&) = default;
};

struct FileMapping {
  // The local root joined with the sanitized local part.
  std::filesystem::path local_path;
  // The sanitized target directory.
  std::filesystem::path install_dir;
  bool is_wildcard = false;

  friend bool operator==(const FileMapping&, const FileMapping&) = default;
};

struct FileMappings {
  // Sanitized, always relative.
  std::filesystem::path local_root;
  // One per entry, in entry order.
  std::vector<FileMapping> mappings;

  // Sanitizes `local_root` and resolves `configs` against it.
  // Throws: Error(LocalRootNotRelative) with the sanitized root as text when
  // it is absolute (nothing is resolved); Error(InstallDirNotConfigured) for
  // an entry naming neither `install_dir` nor `install_path`.
  static FileMappings make(std::filesystem::path local_root, const std::vector<FileMappingConfig>& configs);

  // Resolves `configs` against `local_root` as it is (neither sanitized nor
  // checked), one mapping per entry in entry order.
  // Throws: Error(InstallDirNotConfigured) as `make`.
  static std::vector<FileMapping> make_mappings(const std::filesystem::path& local_root,
                                                const std::vector<FileMappingConfig>& configs);

  friend bool operator==(const FileMappings&, const FileMappings&) = default;
};

}  // namespace tessaron::config::file_mappings

template <>
struct tessaron_json::Record<tessaron::config::file_mappings::FileMappingConfig> {
  using T = tessaron::config::file_mappings::FileMappingConfig;
  static constexpr std::string_view name = "FileMappingConfig";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("local_path", &T::local_path),
                                                 tessaron_json::optional("install_path", &T::install_path),
                                                 tessaron_json::optional("install_dir", &T::install_dir));
};

template <>
struct tessaron_json::Record<tessaron::config::file_mappings::FileMapping> {
  using T = tessaron::config::file_mappings::FileMapping;
  using PathText = tessaron::config::json_codecs::PathText;
  static constexpr std::string_view name = "FileMapping";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("local_path", &T::local_path, PathText{}),
                      tessaron_json::required("install_dir", &T::install_dir, PathText{}),
                      tessaron_json::required("is_wildcard", &T::is_wildcard));
};

template <>
struct tessaron_json::Record<tessaron::config::file_mappings::FileMappings> {
  using T = tessaron::config::file_mappings::FileMappings;
  using PathText = tessaron::config::json_codecs::PathText;
  static constexpr std::string_view name = "FileMappings";
  static constexpr auto fields =
      std::make_tuple(tessaron_json::required("local_root", &T::local_root, PathText{}),
                      tessaron_json::required("mappings", &T::mappings));
};
