/*
 * Looks up builds, obtains download signatures and fetches the manifests they give access to, all
 * through an `ApiClient` that handles retries and renewed credentials. `get_signatures` turns
 * label ids into signatures keyed by manifest id; `get_manifests` hands these one by one to
 * `get_manifest`, which asks the content server that the signature names. The request lambdas run
 * once per attempt and capture by reference, which holds because `send_with_retries` finishes with
 * them before it returns.
 */
#include "tessaron/api_client/patch_calls.hpp"

#include <algorithm>
#include <utility>

#include "curl_setup/curl_setup.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_http/redact.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::api_client::patch_calls");

namespace tessaron::api_client::patch_calls {
namespace {

// The body of one signature request.
struct SignatureRequest {
  std::vector<std::string> manifest_label_ids;
};

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view p : parts) out += p;
  return out;
}

}  // namespace
}  // namespace tessaron::api_client::patch_calls

// A specialisation has to stand in a namespace that encloses its template and ahead of its first
// use in `get_signatures`, so the inner namespace is closed and reopened around it.
template <>
struct tessaron_json::Record<tessaron::api_client::patch_calls::SignatureRequest> {
  using T = tessaron::api_client::patch_calls::SignatureRequest;
  static constexpr std::string_view name = "SignatureRequest";
  static constexpr auto fields = std::make_tuple(required("manifest_label_ids", &T::manifest_label_ids));
};

namespace tessaron::api_client::patch_calls {

using tessaron_error::TessaronError;

// Both 204 and 404 count as a missing build and raise `BuildNotFound` with the id; other statuses
// go through `parse_error_response`.
responses::Build get_build(ApiClient& client, std::string_view application_id, std::string_view branch_id,
                           std::string_view build_id) {
  const std::string url = join({client.endpoint(), "/applications/", application_id, "/branches/", branch_id,
                                "/builds/", build_id});
  tessaron_http::Response response = client.get(url);
  switch (response.status()) {
    case 200:
      return response.json<responses::Build>();
    case 204:
    case 404:
      tessaron_error::raise(TessaronError::BuildNotFound(std::string(build_id)));
    default:
      tessaron_error::raise(parse_error_response(std::move(response)));
  }
}

// Unlike `get_build`, a missing build is an ordinary result here: 404 and 204 give an empty
// optional.
std::optional<responses::Build> get_live_build_with_environment(ApiClient& client, std::string_view application_id,
                                                                std::string_view branch_id,
                                                                std::string_view platform,
                                                                std::string_view locale) {
  const std::string url =
      join({client.endpoint(), "/applications/", application_id, "/branches/", branch_id, "/builds/live"});
  tessaron_http::Response response = client.send_with_retries([&](const tessaron_http::Client& http) {
    tessaron_http::Request request = http.get(url);
    request.query("platform", platform).query("locale", locale);
    return request;
  });
  const std::uint16_t status = response.status();
  if (status == 200) return tessaron_json::from_str<responses::Build>(response.take_text());
  if (status == 404 || status == 204) return std::nullopt;
  // Raises for an error status; a status it lets through is treated like a missing build.
  response.error_for_status();
  return std::nullopt;
}

DownloadSignatures get_signatures(ApiClient& client, std::string_view application_id, std::string_view branch_id,
                                  std::string_view build_id, const std::vector<std::string>& manifest_label_ids) {
  DownloadSignatures result;
  // No ids means no request, and the result is empty.
  if (manifest_label_ids.empty()) return result;
  const std::string url = join({client.endpoint(), "/applications/", application_id, "/download-signatures"});
  responses::DownloadSignatureResponses answers;
  // Sends the ids in batches: with five ids and a batch size of two, the ranges are [0, 2), [2, 4)
  // and [4, 5). One failing batch ends the call, and the answers gathered so far are dropped.
  for (std::size_t start = 0; start < manifest_label_ids.size(); start += kSignatureBatchSize) {
    const std::size_t end = std::min(manifest_label_ids.size(), start + kSignatureBatchSize);
    SignatureRequest batch;
    batch.manifest_label_ids.assign(manifest_label_ids.begin() + static_cast<std::ptrdiff_t>(start),
                                    manifest_label_ids.begin() + static_cast<std::ptrdiff_t>(end));
    const std::string body = tessaron_json::to_string(batch);
    tessaron_http::Response response = client.send_with_retries([&](const tessaron_http::Client& http) {
      tessaron_http::Request request = http.request(tessaron_http::Method::Post, url);
      request.query("branch_id", branch_id).query("build_id", build_id).json(body);
      return request;
    });
    if (response.status() != 200) tessaron_error::raise(parse_error_response(std::move(response)));
    for (auto& [manifest_id, answer] : response.json<responses::DownloadSignatureResponses>()) {
      // A manifest id answered in more than one batch keeps the latest answer.
      answers.insert_or_assign(manifest_id, std::move(answer));
    }
  }
  // Taken after the last request on purpose: a 401 inside the loop replaces the client's
  // credentials, and a reference taken earlier could then point at a destroyed string.
  const std::string& user_id = client.credentials().user_id();
  for (auto& [manifest_id, answer] : answers) {
    // The user, application and branch ids come from the client and the arguments; the answer
    // supplies only the expiry, the signature and the endpoint.
    result.emplace(manifest_id, responses::DownloadSignature{user_id, std::string(application_id), manifest_id,
                                                             std::string(branch_id), answer.expires,
                                                             std::move(answer.signature),
                                                             std::move(answer.endpoint)});
  }
  return result;
}

// The application id in the path is the one stored in the signature. The text ends in "?" so that
// `append_signed_query` can add the query straight after it.
std::string manifest_url(std::string_view build_id, std::string_view manifest_id,
                         const responses::DownloadSignature& signature, std::string_view user_id) {
  std::string url = join({signature.endpoint, "/apps/", signature.application_id, "/builds/", build_id,
                          "/manifests/", manifest_id, "/metadata/MANIFEST?"});
  signature.append_signed_query(url, user_id);
  return url;
}

manifest::Manifest get_manifest(ApiClient& client, std::string_view build_id, std::string_view manifest_id,
                                const responses::DownloadSignature& signature) {
  // The store names the content server: nothing but http and https may be
  // asked for there (gopher would send bytes to any port, file read local
  // files), and asking again would not help. The download client refuses
  // such chunk URLs the same way.
  if (curl_setup::refused_scheme(signature.endpoint.c_str())) {
    tessaron_error::raise(TessaronError::InvalidUrl(signature.endpoint));
  }
  // Built once, so every attempt asks for the same signed URL.
  const std::string url = manifest_url(build_id, manifest_id, signature, client.credentials().user_id());
  tessaron_http::Response response = client.send_with_retries([&](const tessaron_http::Client& http) {
    tessaron_http::Request request = http.get(url);
    request.max_body_bytes(kManifestMaxBodyBytes);
    return request;
  });
  if (response.status() != 200) {
    // The error carries an empty body text and the redacted URL, because the full one holds the
    // signed query.
    tessaron_error::raise(TessaronError::ManifestGetFailed(
        TessaronError::BadResponse(response.status(), std::string(), tessaron_http::redact_url(url))));
  }
  manifest::Manifest manifest = tessaron_json::from_str<manifest::Manifest>(response.take_text());
  TLOG_DEBUG("[get_manifest] build_id={} manifest_id={} files={}", build_id, manifest_id, manifest.files.size());
  // The log line above reads the file count first, since the manifest is moved away here.
  return manifest::Manifest::normalize_paths(std::move(manifest));
}

// Fetches one manifest after another, in the order of `signatures`. The first failure ends the
// call, and the manifests already fetched are dropped.
std::vector<manifest::Manifest> get_manifests(ApiClient& client, std::string_view build_id,
                                              const DownloadSignatures& signatures) {
  std::vector<manifest::Manifest> manifests;
  manifests.reserve(signatures.size());
  for (const auto& [manifest_id, signature] : signatures) {
    try {
      manifests.push_back(get_manifest(client, build_id, manifest_id, signature));
    } catch (const tessaron_error::Error& e) {
      // A pause or cancel is no failure to get the manifest.
      if (tessaron_error::is_interrupted(e)) throw;
      // Failures such as the `InvalidUrl` of a refused scheme also reach the caller inside
      // `ManifestGetFailed`.
      tessaron_error::raise(TessaronError::ManifestGetFailed(e));
    }
  }
  return manifests;
}

}  // namespace tessaron::api_client::patch_calls
