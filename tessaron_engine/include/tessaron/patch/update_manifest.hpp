// The target manifest of an update or repair: what the install directory must
// match once the patch is done, assembled from the store's answers.
//
// `make_manifest` asks the store for the target build (the record's
// application, branch and `target_build_id`), takes the labels of the build's
// manifests whose ids are among the target manifest ids (build order), fetches
// their download signatures and then the manifests themselves, and merges
// them (`merge_many`). When the merged manifest names redistributables
// (`redistributable_label_ids`, deprecated ids mapped to current ones), it
// also fetches the live build of the redistributables application for the
// platform and "en-US", its signatures for those labels and its manifests,
// keeps the ones that still have an install script to run on the platform
// (completion conditions not met), and merges them over the base as the later
// side. No live build, or nothing left to install: the base alone.
//
// The chunk-to-manifest index maps every chunk of every manifest that has
// exactly one id to that id; the redistributables are indexed after the base
// manifests, so theirs win for a shared hash. It is built once and then
// shared read-only with the request signer.
//
// Thread rule: runs on the operation's thread, which owns the client for the
// whole call (the store calls block it, backoff sleeps included).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/request_signer.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/manifest/manifest.hpp"

namespace tessaron::patch {

struct TargetManifest {
  manifest::Manifest manifest;
  // The label ids of the target build's manifests that were asked for, in
  // build order: the request signer fetches their signatures again.
  std::vector<std::string> manifest_label_ids;
  request_signer::SharedManifestsIndex manifests_index;
};

// Adds every chunk of `manifest` to `index` under its one manifest id (a
// later entry replaces an earlier one for the same hash). A manifest with no
// id or several ids adds nothing and is logged at info level, "Unexpected
// manifest with multiple ids " and the manifest's debug text.
// Throws: `parse_id`'s failure ("Failed to parse id. id=...") when the one id
// is not a decimal 64-bit number; the index is then unchanged.
void add_manifest_to_index(request_signer::ManifestsIndex& index, const manifest::Manifest& manifest);

// Assembles the target manifest as described at the top of this file.
// Throws:
//   - the failures of `get_build`, `get_signatures` and `get_manifests` for
//     the application's own build, unchanged (patch_calls.hpp);
//   - `NoManifests` when the store gives no manifest for the ids asked for;
//   - `add_manifest_to_index`'s failure for a base manifest;
//   - `GetRedistributablesFailed` whose `inner` is the debug text of any
//     failure while the redistributables are fetched, indexed or merged: the
//     base manifests are then not used alone;
//   - `Interrupted`, unwrapped, when the client's interrupt ended a call.
TargetManifest make_manifest(api_client::ApiClient& client, const application_info::ApplicationInfo& record,
                             const std::vector<std::string>& target_manifest_ids, std::string_view platform);

}  // namespace tessaron::patch
