// The store's branch calls of build publishing: list, create, delete and
// promote the branches of an application. They are calls of the API client
// (tessaron/api_client/client.hpp) that only build tools use, so they live
// with build publishing rather than in the engine's own API layer.
//
// Every call takes the client for its whole duration (a 401 answer renews
// its credentials and HTTP client, and the retried call moves its backoff).
// URLs are the endpoint followed directly by the path, ids in decimal:
//
//   list_branches    GET    /applications/{app}/branches        retried (4 attempts),
//                                                                "Content-Type: application/json"
//   create_branch    POST   /applications/{app}/branches        one attempt, body {"name":"..."}
//                                                                (compact) as application/json
//   delete_branch    DELETE /applications/{app}/branches/{branch}               one attempt
//   promote_branch   PUT    /applications/{app}/branches/{branch}/promote/{target}
//                                                                one attempt, empty body
//
// Answers: list_branches takes 200 (a JSON array of Branch); create_branch
// 200 or 201 (one Branch); delete_branch 200 or 204 (body not read);
// promote_branch only 204. Any other status is the error answer
// (parse_error_response): BranchNotFound, RedistributableNotFound, ApiError
// or BadResponse.
//
// Failures (besides the error answer): the HTTP layer's Url failure when
// the URL cannot be parsed (nothing sent); for one attempt, the transport
// failure itself, or AuthenticationFailed after a 401 (the renewed client
// serves the next call); for the retried call, AuthenticationFailed or
// MaxRequestRetriesExceeded when no attempt got an answer (client.hpp);
// JsonDeserializationFailed, holding the HTTP layer's failure, when an
// accepted answer is not the expected JSON.
//
// Thread rule: blocks the calling thread, backoff sleeps included; no state
// of its own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tessaron/api_client/client.hpp"
#include "tessaron/api_client/responses.hpp"

namespace tessaron::api_client::client {

std::vector<Branch> list_branches(ApiClient& client, std::uint64_t application_id);

// Throws also: the JSON writer's failure for a name that is not UTF-8
// (nothing sent).
Branch create_branch(ApiClient& client, std::uint64_t application_id, std::string_view name);

void delete_branch(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id);

// The target branch is only part of the path.
void promote_branch(ApiClient& client, std::uint64_t application_id, std::uint64_t branch_id,
                    std::uint64_t target_branch_id);

}  // namespace tessaron::api_client::client
