// An application's icon image, for build tools: a call of the API client
// (tessaron/api_client/client.hpp) kept with build publishing.
//
//   get_application_icon  GET /applications/{app}/assets/{icon}.png?size={size}
//                         retried (4 attempts); the application id and the
//                         icon texts go into the path unchanged (what the
//                         URL parser does with them stands).
//
// 200 gives the body's bytes unchanged (possibly none); 404 gives none
// without reading the body; any other status, 204 included, is the error
// answer (parse_error_response). Failures also: the HTTP layer's Url failure
// at once; AuthenticationFailed or MaxRequestRetriesExceeded without an
// answer; the HTTP layer's Body failure when the 200 body cannot be received.
//
// Thread rule: blocks the calling thread, backoff sleeps included.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron/api_client/client.hpp"

namespace tessaron::api_client::client {

// The image bytes, or none for an icon the store does not have.
std::optional<std::string> get_application_icon(ApiClient& client, std::string_view application_id,
                                                std::string_view icon, std::uint32_t size);

}  // namespace tessaron::api_client::client
