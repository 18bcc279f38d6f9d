// Folding several manifests into the one target manifest of an install, and
// translating the redistributable label ids a manifest lists.
//
// A build is published as several manifests, and the redistributables it
// needs come as manifests of their own; the engine installs one target, so it
// folds them. The folding operations take their inputs by value and move
// every list, map and record into the result (nothing is copied).
//
// Thread rule: plain functions on values the caller owns; the label-id table
// they read is safe to share (see deprecated_redistributable_ids.hpp).
#pragma once

#include <string>
#include <vector>

#include "tessaron/manifest/deprecated_redistributable_ids.hpp"
#include "tessaron/manifest/manifest.hpp"
#include "tessaron/manifest/storage.hpp"

namespace tessaron::manifest {

// `later` folded onto `earlier`. Never throws (beyond std::bad_alloc).
//   version, priority      the later's
//   size                   recomputed: the sum of `size` over the merged files
//   ids, registry_keys,
//   launch_options,
//   file_properties        earlier's followed by later's, duplicates kept
//   files                  every path of both; a path in both takes the later's
//                          File as a whole
//   redistributable_label_ids
//                          both lists, sorted bytewise and deduplicated
//   launch_commands        the later's map when it has an entry, else the
//                          earlier's; never combined entry by entry
//   post_install_scripts   per platform key, earlier's list then later's
//   storage                absent when both are; the one present as it is;
//                          `merge(Storage, Storage)` when both are
//   should_patch           true only when both are
//   build_id               the earlier's, even when empty
Manifest merge(Manifest earlier, Manifest later);

// `sync` of the later; `roots` of the later when it has a list (an empty list
// counts), otherwise the earlier's roots. Roots are never combined.
Storage merge(Storage earlier, Storage later);

// Folds the manifests in ascending order of (priority, first id), comparing
// the first ids bytewise; the sort is stable, so equal keys keep the list's
// order. The first becomes the accumulator and each following one is merged
// onto it as the later side, so on a shared path the higher priority wins,
// and on equal priority the one whose first id sorts last.
// A manifest without ids sorts as if its first id were the empty text: before
// every other manifest of its priority, ties kept in list order.
// A single manifest is returned exactly as it came (no merge runs, so its
// size is not recomputed and its label ids are not sorted).
// Throws Error(TessaronError::NoManifestsToMerge) for an empty list.
Manifest merge_many(std::vector<Manifest> manifests);

// The manifest's `redistributable_label_ids`, each deprecated id replaced by
// its current id from `DEPRECATED_TO_CURRENT` (or from `table`); same length
// and order, duplicates kept, unknown ids copied unchanged.
std::vector<std::string> redistributable_label_ids(const Manifest& manifest);
std::vector<std::string> redistributable_label_ids(
    const Manifest& manifest, const deprecated_redistributable_ids::LabelIdMap& table);

}  // namespace tessaron::manifest
