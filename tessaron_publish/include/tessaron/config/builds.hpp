// The store's build calls of build publishing: the latest build of a
// branch, the list of its builds, deleting a build, and creating and
// publishing a new one. Calls of the API client (tessaron/api_client/
// client.hpp) that only build tools use, kept with build publishing.
//
// Every call takes the client for its whole duration (a 401 answer renews
// its credentials and HTTP client; the retried calls move its backoff, the
// single attempts leave it alone). URLs are the endpoint followed directly
// by the path, numeric ids in decimal, the build id text as given:
//
//   get_latest_build  GET    /applications/{app}/branches/{branch}/builds/latest   retried (4)
//   list_builds       GET    /applications/{app}/branches/{branch}/builds          retried (4),
//                                                      "Content-Type: application/json"
//   delete_build      DELETE /applications/{app}/builds/{build}                    one attempt
//   create_build      POST   /applications/{app}/branches/{branch}/builds          one attempt
//   publish_build     POST   /applications/{app}/branches/{branch}/builds/{id}/publish
//                                                      one attempt, empty body, no content type
//
// create_build's body, compact JSON sent as application/json:
//   {"manifests":[ManifestInput...],"source_build_id":"<id>","built_with":"TESSARON"}
// where "source_build_id" (the source build's id) is there only with a
// source build.
//
// Answers: get_latest_build: 200 reads a Build; 204 and 404 are none; any
// other status from 400 to 599 is the HTTP layer's Status failure; any other
// (201, 202, ...) is none. list_builds: 200 reads a JSON array of Build.
// delete_build: 200 or 204 (the body not read). create_build: 200 or 201
// reads a CreateBuildData. publish_build: 200 or 204 (the body not read).
// Any other status of the last four is the error answer
// (parse_error_response): BranchNotFound, RedistributableNotFound, ApiError
// or BadResponse.
//
// Failures (besides those): the HTTP layer's Url failure when the URL cannot
// be parsed (nothing sent); for one attempt the transport failure itself, or
// AuthenticationFailed after a 401; for the retried calls AuthenticationFailed
// or MaxRequestRetriesExceeded when no attempt got an answer; an accepted
// answer that is not the expected JSON: JsonDeserializationFailed holding the
// HTTP layer's failure (list_builds, create_build), but the HTTP layer's
// Decode failure itself for get_latest_build.
//
// Thread rule: blocks the calling thread, backoff sleeps included; no state
// of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/responses.hpp"
#include "tessaron/config/publish_records.hpp"

namespace tessaron::api_client::client {

std::optional<Build> get_latest_build(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id);

std::vector<Build> list_builds(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id);

void delete_build(ApiClient& client, std::uint64_t application_id, std::uint64_t build_id);

// Throws also: the JSON writer's failure for a text that is not UTF-8
// (nothing sent).
CreateBuildData create_build(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id,
                             const std::vector<ManifestInput>& manifests, const std::optional<Build>& source_build);

void publish_build(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id,
                   std::string_view build_id);

}  // namespace tessaron::api_client::client
