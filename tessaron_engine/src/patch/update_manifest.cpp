/*
 * Builds the one manifest a patch works towards, together with an index from chunk hash to the id
 * of the manifest that lists the chunk. The calls depend on each other: the build's metadata gives
 * the label ids, these give the signatures, and the signatures give the manifests. Manifests are
 * indexed one by one before they are merged, since the merge consumes them and the index needs a
 * single id for each. Redistributables named by the merged base go through a similar fetch, and
 * their chunks join the same index.
 */
#include "tessaron/patch/update_manifest.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "tessaron/api_client/patch_calls.hpp"
#include "tessaron/manifest/install_scripts.hpp"
#include "tessaron/manifest/manifest_merge.hpp"
#include "tessaron/util/parse_id.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::patch");

namespace tessaron::patch {
namespace {

using manifest::Manifest;
using tessaron_error::Error;
using tessaron_error::TessaronError;

// A redistributable is still needed on `platform` when one of its install
// scripts for that platform has not completed.
bool still_needed(const Manifest& redistributable, std::string_view platform) {
  const auto scripts = redistributable.post_install_scripts.find(std::string(platform));
  // A redistributable with no entry for this platform has nothing to run here, so it counts as not
  // needed.
  if (scripts == redistributable.post_install_scripts.end()) return false;
  // One script with unmet conditions is enough, even if the others have completed; an empty script
  // list gives false.
  return std::any_of(scripts->second.begin(), scripts->second.end(), [](const manifest::ExecutableCommand& script) {
    return !manifest::are_met(script.completion_conditions);
  });
}

// The redistributables manifest that the base still needs, indexed into
// `index`; none when there is nothing to install.
std::optional<Manifest> fetch_redistributables(api_client::ApiClient& client, const std::vector<std::string>& label_ids,
                                               std::string_view platform, request_signer::ManifestsIndex& index) {
  const std::string application = std::to_string(request_signer::redistributables_application_id());
  const std::optional<api_client::responses::Build> live = api_client::get_live_build_with_environment(
      client, application, application, platform, request_signer::kRedistributablesLocale);
  // No live build is treated as nothing to install, not as an error.
  if (!live) return std::nullopt;

  const api_client::DownloadSignatures signatures =
      api_client::get_signatures(client, application, application, live->id, label_ids);
  std::vector<Manifest> manifests = api_client::get_manifests(client, live->id, signatures);
  // Filtering comes before indexing, so chunks of redistributables that are dropped here add
  // nothing to the index.
  std::erase_if(manifests, [&](const Manifest& m) { return !still_needed(m, platform); });
  if (manifests.empty()) return std::nullopt;

  // Indexed into a copy first, so that a failure leaves `index` as it was.
  request_signer::ManifestsIndex indexed = index;
  for (const Manifest& m : manifests) add_manifest_to_index(indexed, m);
  Manifest merged = manifest::merge_many(std::move(manifests));
  index = std::move(indexed);
  return merged;
}

}  // namespace

void add_manifest_to_index(request_signer::ManifestsIndex& index, const Manifest& manifest) {
  // Each chunk maps to exactly one id, so a manifest with several ids is logged and skipped whole.
  // The test also catches an empty list, which keeps the front() below valid.
  if (manifest.ids.size() != 1) {
    TLOG_INFO("Unexpected manifest with multiple ids {}", tessaron_json::debug_string(manifest));
    return;
  }
  const std::uint64_t id = util::parse_id(manifest.ids.front());
  index.reserve(index.size() + manifest.files.size());
  for (const auto& [path, file] : manifest.files) {
    // The last manifest added wins a shared chunk: if 7 and then 9 list the same hash, the index
    // ends with 9.
    for (const manifest::Chunk& chunk : file.chunks) index.insert_or_assign(chunk.hash, id);
  }
}

TargetManifest make_manifest(api_client::ApiClient& client, const application_info::ApplicationInfo& record,
                             const std::vector<std::string>& target_manifest_ids, std::string_view platform) {
  const api_client::responses::Build build =
      api_client::get_build(client, record.application_id, record.branch_id, record.target_build_id);

  TargetManifest target;
  for (const auto& metadata : build.manifests) {
    // Labels are collected in the build's order, and a wanted id that the build does not list is
    // passed over without an error.
    if (std::find(target_manifest_ids.begin(), target_manifest_ids.end(), metadata.id) != target_manifest_ids.end()) {
      target.manifest_label_ids.push_back(metadata.label.id);
    }
  }

  const api_client::DownloadSignatures signatures = api_client::get_signatures(
      client, record.application_id, record.branch_id, record.target_build_id, target.manifest_label_ids);
  std::vector<Manifest> manifests = api_client::get_manifests(client, record.target_build_id, signatures);
  if (manifests.empty()) tessaron_error::raise(TessaronError::NoManifests());

  auto index = std::make_shared<request_signer::ManifestsIndex>();
  for (const Manifest& m : manifests) add_manifest_to_index(*index, m);
  Manifest base = manifest::merge_many(std::move(manifests));

  std::optional<Manifest> redistributables;
  const std::vector<std::string> redistributable_label_ids = manifest::redistributable_label_ids(base);
  if (!redistributable_label_ids.empty()) {
    try {
      // The base is already indexed here, so a hash found in both ends up with the
      // redistributable's id.
      redistributables = fetch_redistributables(client, redistributable_label_ids, platform, *index);
    } catch (const Error& e) {
      // An interruption is rethrown unchanged so that callers can still recognise it; other errors
      // are wrapped as a redistributables failure carrying their debug text.
      if (tessaron_error::is_interrupted(e)) throw;
      tessaron_error::raise(TessaronError::GetRedistributablesFailed(e.failure().debug()));
    }
  }

  target.manifest = redistributables ? manifest::merge(std::move(base), std::move(*redistributables)) : std::move(base);
  target.manifests_index = std::move(index);
  return target;
}

}  // namespace tessaron::patch
