/*
 * Folds several manifests into one. They are ordered by priority, then by first id, and merged
 * pairwise from the lowest up, so where two disagree the later one usually wins, while most lists
 * are joined. A separate lookup replaces deprecated redistributable label ids through a table.
 */
#include "tessaron/manifest/manifest_merge.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <numeric>
#include <string_view>
#include <utility>

#include "tessaron_error/error.hpp"

namespace tessaron::manifest {
namespace {

// Appends `later` after `earlier`, reserving the combined length once.
template <class T>
void vec_concat(std::vector<T>& earlier, std::vector<T>&& later) {
  if (earlier.empty()) {
    earlier = std::move(later);
    return;
  }
  earlier.reserve(earlier.size() + later.size());
  std::move(later.begin(), later.end(), std::back_inserter(earlier));
}

// Sorts ascending and drops every element equal to the one before it.
void vec_dedup(std::vector<std::string>& items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
}

// Moves every entry of `later` into `earlier`; on a shared path the later's
// File replaces the earlier's. Map nodes move, nothing is copied.
void merge_files(std::map<std::string, File>& earlier, std::map<std::string, File>&& later) {
  if (earlier.empty()) {
    earlier = std::move(later);
    return;
  }
  while (!later.empty()) {
    auto node = later.extract(later.begin());
    auto result = earlier.insert(std::move(node));
    // When the path is already taken, the insert hands the node back, and its File is moved over
    // the existing one.
    if (!result.inserted) result.position->second = std::move(result.node.mapped());
  }
}

// A manifest without ids yields an empty view, which sorts ahead of any non-empty id.
std::string_view first_id(const Manifest& m) {
  return m.ids.empty() ? std::string_view() : std::string_view(m.ids.front());
}

}  // namespace

Storage merge(Storage earlier, Storage later) {
  earlier.sync = later.sync;
  // Roots are replaced only when the later storage has them; `sync` is taken from it regardless.
  if (later.roots.has_value()) earlier.roots = std::move(later.roots);
  return earlier;
}

Manifest merge(Manifest earlier, Manifest later) {
  earlier.version = later.version;
  earlier.priority = later.priority;

  merge_files(earlier.files, std::move(later.files));
  // Summed afresh after the files are merged, so a shared path counts once. Files a=10, b=5 merged
  // with b=7 give 17, not 22.
  earlier.size = std::accumulate(
      earlier.files.begin(), earlier.files.end(), std::uint64_t{0},
      [](std::uint64_t sum, const auto& entry) { return sum + entry.second.size; });

  vec_concat(earlier.ids, std::move(later.ids));
  vec_concat(earlier.registry_keys, std::move(later.registry_keys));
  vec_concat(earlier.redistributable_label_ids, std::move(later.redistributable_label_ids));
  vec_dedup(earlier.redistributable_label_ids);

  // Replaced as a whole, not per platform: platforms named only by the earlier manifest are lost
  // once the later one has any command.
  if (!later.launch_commands.empty()) earlier.launch_commands = std::move(later.launch_commands);
  vec_concat(earlier.launch_options, std::move(later.launch_options));

  for (auto& [platform, scripts] : later.post_install_scripts) {
    // Indexing creates an empty list for a platform the earlier manifest lacks, so its scripts are
    // simply taken over.
    vec_concat(earlier.post_install_scripts[platform], std::move(scripts));
  }

  vec_concat(earlier.file_properties, std::move(later.file_properties));

  if (earlier.storage && later.storage) {
    earlier.storage = merge(std::move(*earlier.storage), std::move(*later.storage));
  } else if (later.storage) {
    earlier.storage = std::move(later.storage);
  }

  earlier.should_patch = earlier.should_patch && later.should_patch;
  // build_id stays the earlier's.
  return earlier;
}

Manifest merge_many(std::vector<Manifest> manifests) {
  if (manifests.empty()) throw tessaron_error::Error(tessaron_error::TessaronError::NoManifestsToMerge());
  // A lone manifest is returned unchanged, so its label ids are neither sorted nor stripped of
  // duplicates here.
  if (manifests.size() == 1) return std::move(manifests.front());

  // Sort positions rather than manifests: moving a manifest is cheap but not free.
  std::vector<std::size_t> order(manifests.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so manifests equal in priority and first id keep their input order. Priorities 2, 0, 2
  // with first ids b, x, a give the order x, a, b, and b has the last word.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const Manifest& ma = manifests[a];
    const Manifest& mb = manifests[b];
    if (ma.priority != mb.priority) return ma.priority < mb.priority;
    return first_id(ma) < first_id(mb);
  });

  // Moving starts only after sorting, because the comparison reads the manifests. Each position
  // occurs once in `order`, so none is moved from twice.
  Manifest accumulator = std::move(manifests[order.front()]);
  for (std::size_t i = 1; i < order.size(); ++i) {
    accumulator = merge(std::move(accumulator), std::move(manifests[order[i]]));
  }
  return accumulator;
}

std::vector<std::string> redistributable_label_ids(
    const Manifest& manifest, const deprecated_redistributable_ids::LabelIdMap& table) {
  std::vector<std::string> out;
  out.reserve(manifest.redistributable_label_ids.size());
  for (const std::string& id : manifest.redistributable_label_ids) {
    auto it = table.find(id);
    // An id missing from the table passes through as it is. Order and length are kept, so two ids
    // mapped to the same replacement both remain.
    out.push_back(it != table.end() ? it->second : id);
  }
  return out;
}

std::vector<std::string> redistributable_label_ids(const Manifest& manifest) {
  return redistributable_label_ids(manifest,
                                   deprecated_redistributable_ids::DEPRECATED_TO_CURRENT.get());
}

}  // namespace tessaron::manifest
