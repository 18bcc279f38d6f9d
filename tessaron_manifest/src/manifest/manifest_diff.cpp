/*
 * Compares the file maps of two manifests and sorts their paths into added, removed and changed; a
 * path whose file is equal in both appears in none of the three. Equality rests on the read-only
 * flag and the chunk list, and the result can be printed as debug text.
 */
#include "tessaron/manifest/manifest_diff.hpp"

#include <algorithm>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::manifest {
namespace {

bool chunks_equal(const Chunk& a, const Chunk& b) {
  return a.hash == b.hash && a.size == b.size && a.compressed_size == b.compressed_size;
}

std::string debug_map(const std::map<std::string, File>& files) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, file] : files) {
    if (!first) out += ", ";
    first = false;
    out += tessaron_error::debug_text::quote(path);
    out += ": ";
    out += tessaron_json::debug_string(file);
  }
  out += "}";
  return out;
}

}  // namespace

bool files_differ(const File& a, const File& b) {
  if (a.read_only != b.read_only) return true;
  // Chunks are compared in order, so the same chunks rearranged count as a change, and so do lists
  // of different length. A new mtime alone does not.
  return !std::equal(a.chunks.begin(), a.chunks.end(), b.chunks.begin(), b.chunks.end(),
                     chunks_equal);
}

ManifestDiff ManifestDiff::new_from_manifests(const Manifest& old_manifest,
                                              const Manifest& new_manifest) {
  ManifestDiff diff;
  // Both maps are ordered by path: one simultaneous walk classifies every path
  // in linear time, and each result map is filled in order (hinted at its end).
  auto old_it = old_manifest.files.begin();
  auto new_it = new_manifest.files.begin();
  const auto old_end = old_manifest.files.end();
  const auto new_end = new_manifest.files.end();
  while (old_it != old_end || new_it != new_end) {
    // The end tests come first so that no end iterator is dereferenced. With old paths a, b and
    // new paths b, c: a is removed, b is compared, c is added.
    if (new_it == new_end || (old_it != old_end && old_it->first < new_it->first)) {
      diff.files_removed.emplace_hint(diff.files_removed.end(), *old_it);
      ++old_it;
    } else if (old_it == old_end || new_it->first < old_it->first) {
      diff.files_added.emplace_hint(diff.files_added.end(), *new_it);
      ++new_it;
    } else {
      if (files_differ(old_it->second, new_it->second)) {
        // The new manifest's File is kept, since it describes the wanted content.
        diff.files_changed.emplace_hint(diff.files_changed.end(), *new_it);
      }
      ++old_it;
      ++new_it;
    }
  }
  return diff;
}

std::string debug_string(const ManifestDiff& diff) {
  return "ManifestDiff { files_added: " + debug_map(diff.files_added) +
         ", files_removed: " + debug_map(diff.files_removed) +
         ", files_changed: " + debug_map(diff.files_changed) + " }";
}

}  // namespace tessaron::manifest
