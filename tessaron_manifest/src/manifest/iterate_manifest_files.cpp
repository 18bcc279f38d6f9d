/*
 * Turns the install paths of file properties that carry the user_data attribute into glob
 * patterns, then uses those patterns to leave user data out of a walk over a manifest's files. The
 * walk can be used in place, copied into a map, or wrapped to give removable paths. The two text
 * forms of the path error are built here too.
 */
#include "tessaron/manifest/iterate_manifest_files.hpp"

#include <vector>

#include "tessaron_error/debug_text.hpp"

namespace tessaron::manifest {
namespace {

constexpr std::string_view kUserData = "user_data";

}  // namespace

util::GlobPatterns get_user_data_patterns(const Manifest& manifest) {
  std::vector<std::string> patterns;
  for (const FileProperty& property : manifest.file_properties) {
    if (property.attributes.contains(std::string(kUserData))) {
      patterns.push_back(property.install_path);
    }
  }
  return util::GlobPatterns::with_patterns(patterns);
}

// The view refers to `files` rather than copying it, so the manifest must outlive this object. The
// patterns are moved in and owned by the view's predicate.
FilesExcludingUserData::FilesExcludingUserData(const Files& files, util::GlobPatterns patterns)
    : view_(std::make_shared<View>(std::views::all(files), NotUserData{std::move(patterns)})) {}

FilesExcludingUserData get_files_excluding_user_data_iterator(const Manifest& manifest) {
  return FilesExcludingUserData(manifest.files, get_user_data_patterns(manifest));
}

std::map<std::string, File> get_files_excluding_user_data(const Manifest& manifest) {
  std::map<std::string, File> out;
  for (const auto& entry : get_files_excluding_user_data_iterator(manifest)) {
    // The walk follows the source map's key order, so each entry belongs at the end and the hint
    // spares a search. Entries are copied, so the result does not depend on the manifest's
    // lifetime.
    out.emplace_hint(out.end(), entry);
  }
  return out;
}

RemovablePaths get_removable_paths_iterator(const Manifest& manifest) {
  return RemovablePaths(get_files_excluding_user_data_iterator(manifest));
}

namespace iterate_manifest_files {
namespace {

std::string quoted(const std::filesystem::path& path) {
  return tessaron_error::debug_text::quote(tessaron_error::debug_text::lossy_utf8(path.native()));
}

}  // namespace

std::string IterateManifestFilesError::display() const {
  switch (variant_) {
    case Variant::PathDoesNotExist:
      return "The provided path (" + quoted(path_) + ") does not exist.";
    case Variant::PathIsNotDirectory:
      return "The provided path (" + quoted(path_) + ") is not a directory.";
  }
  return {};
}

std::string IterateManifestFilesError::debug() const {
  switch (variant_) {
    case Variant::PathDoesNotExist:
      return "PathDoesNotExist(" + quoted(path_) + ")";
    case Variant::PathIsNotDirectory:
      return "PathIsNotDirectory(" + quoted(path_) + ")";
  }
  return {};
}

}  // namespace iterate_manifest_files
}  // namespace tessaron::manifest
