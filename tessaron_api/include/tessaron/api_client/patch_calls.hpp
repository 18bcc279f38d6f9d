// The store calls of installing, updating and repairing a build: one build's
// description, the live build of a branch, the download signatures of a
// build's manifests, and the manifests themselves from the content server
// each signature names.
//
// Every call runs the client's retry loop (client.hpp: at most 4 attempts,
// backoff sleeps, a credential refresh after a 401) and sends the client's
// Authorization header, to the content server too. An interrupted call
// throws `Interrupted` as it is, never wrapped in a failure of its own. URLs are the endpoint
// (the client's, or a signature's) and the identifiers joined as text, the
// identifiers unescaped; query values are form-encoded.
//
//   get_build                        GET  API/applications/APP/branches/BRANCH/builds/BUILD
//   get_live_build_with_environment  GET  API/applications/APP/branches/BRANCH/builds/live
//                                         ?platform=P&locale=L
//   get_signatures                   POST API/applications/APP/download-signatures
//                                         ?branch_id=BRANCH&build_id=BUILD
//                                         {"manifest_label_ids": [...]}, 100 ids a request
//   get_manifest                     GET  SIG.endpoint/apps/SIG.application_id/builds/BUILD
//                                         /manifests/MANIFEST/metadata/MANIFEST?user_id=...
//                                         &expires=...&signature=...&manifest_id=...&branch_id=...
//
// Thread rule: each call takes the client for its whole run (it may change
// the client's backoff, credentials and HTTP client) and blocks the calling
// thread, backoff sleeps included.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/responses.hpp"
#include "tessaron/manifest/manifest.hpp"

namespace tessaron::api_client::patch_calls {

// Label ids sent in one signature request at most.
inline constexpr std::size_t kSignatureBatchSize = 100;
// The body limit of a manifest download: far above a million-file manifest
// (about 130 MB of JSON), far below what would exhaust memory.
inline constexpr std::size_t kManifestMaxBodyBytes = std::size_t{1} << 30;

// Manifest id -> its download signature.
using DownloadSignatures = std::map<std::string, responses::DownloadSignature>;

// The build BUILD of the branch.
// Throws: the retry loop's failures; `BuildNotFound` (the build id) for a 404
// or 204; the HTTP layer's Decode failure when a 200 holds no `Build`; for
// any other status the classification of `parse_error_response`
// (`BranchNotFound`, `RedistributableNotFound`, `ApiError`, `BadResponse`).
responses::Build get_build(ApiClient& client, std::string_view application_id, std::string_view branch_id,
                           std::string_view build_id);

// The branch's live build for `platform` and `locale`; none for a 404 or 204,
// and for any status below 400 but 200 (the answer is dropped).
// Throws: the retry loop's failures; the JSON layer's failure when a 200 holds
// no `Build`; the HTTP layer's Status failure for 400 to 599 but 404.
std::optional<responses::Build> get_live_build_with_environment(ApiClient& client, std::string_view application_id,
                                                                std::string_view branch_id,
                                                                std::string_view platform,
                                                                std::string_view locale);

// The signatures of the build's manifests that carry the given labels: one
// request per 100 ids in list order, a later answer replacing an earlier one
// for the same manifest id; no request for no ids. Each signature carries the
// user id of the client's credentials, the application and branch asked for,
// and the answer's expiry, signature and endpoint.
// Throws: the retry loop's failures; the HTTP layer's Decode failure when a
// 200 holds no signature answer; for any other status the classification of
// `parse_error_response` (so a 10036 is `RedistributableNotFound`), without a
// further request and without the answers collected so far.
DownloadSignatures get_signatures(ApiClient& client, std::string_view application_id, std::string_view branch_id,
                                  std::string_view build_id, const std::vector<std::string>& manifest_label_ids);

// The URL `get_manifest` fetches, signed with `user_id` (the client's, not the
// signature's).
std::string manifest_url(std::string_view build_id, std::string_view manifest_id,
                         const responses::DownloadSignature& signature, std::string_view user_id);

// Manifest MANIFEST of build BUILD from the content server of `signature`,
// read from plain JSON text with every "\" in its file paths turned into "/".
// Throws: the retry loop's failures; the HTTP layer's Body failure (a body
// cut short, or larger than `kManifestMaxBodyBytes`); the JSON layer's failure
// for a body that is not a manifest (an unsafe file path included);
// `ManifestGetFailed` holding `BadResponse` (status, "", the URL) for any
// status but 200, the body unread.
manifest::Manifest get_manifest(ApiClient& client, std::string_view build_id, std::string_view manifest_id,
                                const responses::DownloadSignature& signature);

// `get_manifest` of every entry, one after another in the map's order; no
// request for an empty map.
// Throws: `ManifestGetFailed` holding the first failure (`Interrupted` as
// it is); the later entries are not requested.
std::vector<manifest::Manifest> get_manifests(ApiClient& client, std::string_view build_id,
                                              const DownloadSignatures& signatures);

}  // namespace tessaron::api_client::patch_calls

namespace tessaron::api_client {
using patch_calls::DownloadSignatures;
using patch_calls::get_build;
using patch_calls::get_live_build_with_environment;
using patch_calls::get_manifest;
using patch_calls::get_manifests;
using patch_calls::get_signatures;
}  // namespace tessaron::api_client
