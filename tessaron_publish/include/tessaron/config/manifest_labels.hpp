// The manifest labels of an application, for build tools: a call of the API
// client (tessaron/api_client/client.hpp) kept with build publishing.
//
//   list_manifest_labels  GET /applications/{app}/manifest-labels
//                         retried (4 attempts), "Content-Type: application/json"
//
// 200 reads a JSON array of ManifestLabel (an empty array: an empty list);
// any other status is the error answer (parse_error_response). Failures as
// for list_branches (branches.hpp): the Url failure at once, AuthenticationFailed
// or MaxRequestRetriesExceeded without an answer, JsonDeserializationFailed
// for a 200 that is not such an array.
//
// Thread rule: blocks the calling thread, backoff sleeps included.
#pragma once

#include <cstdint>
#include <vector>

#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/responses.hpp"

namespace tessaron::api_client::client {

std::vector<ManifestLabel> list_manifest_labels(ApiClient& client, std::uint64_t application_id);

}  // namespace tessaron::api_client::client
