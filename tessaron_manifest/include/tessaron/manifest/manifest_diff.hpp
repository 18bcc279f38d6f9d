// What changed between two manifests, file by file.
//
// Thread rule: a plain value; building one only reads the manifests.
#pragma once

#include <map>
#include <string>

#include "tessaron/manifest/file.hpp"
#include "tessaron/manifest/manifest.hpp"

namespace tessaron::manifest {

// True when the two records describe different content: their `read_only`
// flags differ, their chunk lists differ in length, or some position holds
// chunks that differ in `hash`, `size` or stored `compressed_size` (so 0 and
// an explicit value equal to the size differ). `mtime` and the File's own
// `size` are not compared.
bool files_differ(const File& a, const File& b);

// Three disjoint maps, ordered by path, holding copies of the paths and Files.
struct ManifestDiff {
  std::map<std::string, File> files_added;    // only in the new manifest; the new File
  std::map<std::string, File> files_removed;  // only in the old manifest; the old File
  std::map<std::string, File> files_changed;  // in both and `files_differ`; the new File

  // Never throws (beyond std::bad_alloc).
  static ManifestDiff new_from_manifests(const Manifest& old_manifest,
                                         const Manifest& new_manifest);

  friend bool operator==(const ManifestDiff&, const ManifestDiff&) = default;
};

// The text form for log lines: ManifestDiff { files_added: {...},
// files_removed: {...}, files_changed: {...} }.
std::string debug_string(const ManifestDiff& diff);

}  // namespace tessaron::manifest
