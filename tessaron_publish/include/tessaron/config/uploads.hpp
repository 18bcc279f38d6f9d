// Announcing the files of a new build to the store, which answers with an
// upload URL for each. A call of the API client (tessaron/api_client/
// client.hpp) that only build tools use, kept with build publishing.
//
//   create_files  POST /applications/{app}/builds/{build id}/files
//                 body {"files":[CreateFileInput...]}, compact JSON as
//                 application/json; the build id text as given.
//
// An empty list answers an empty map at once, with no request. Otherwise up
// to 6 attempts (not the 4 of the other retried calls): each builds the
// request anew on the client's current HTTP client (so an attempt after a
// 401 carries the renewed credentials); an answer of any status ends the
// loop and resets the client's backoff; a failure (transport, a 401, a
// failed renewal) is kept and the backoff's wait slept, after the sixth too,
// unless the backoff's time budget is spent, which ends the loop at once.
// Without an answer: AuthenticationFailed when the last failure was one,
// otherwise MaxRequestRetriesExceeded holding the last failure.
//
// Status 200: the body read whole, as a JSON array of FileUpload, turned into
// the map element by element (a later element of the same id replaces an
// earlier one). A body that is no such array fails with the JSON reader's
// own failure, not wrapped in a TessaronError kind (so it reports as 9001).
// Any other status, 201 and 204 included, is the error answer
// (parse_error_response): BranchNotFound, RedistributableNotFound, ApiError
// or BadResponse.
//
// Failures also: the HTTP layer's Url failure when the URL cannot be parsed
// (nothing sent); the HTTP layer's Body failure when the 200 body cannot be
// received; the JSON writer's failure for an md5 text that is not UTF-8
// (nothing sent). What the store made before a failure is not undone.
//
// Thread rule: blocks the calling thread, backoff sleeps included; the
// client is the caller's alone for the call.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron/api_client/client.hpp"
#include "tessaron/config/publish_records.hpp"

namespace tessaron::api_client::client {

// Attempts of `create_files`.
inline constexpr int kCreateFilesAttempts = 6;

// File id -> upload URL (the map's order means nothing).
using FileUploadUrls = std::map<FileId, std::string>;

FileUploadUrls create_files(ApiClient& client, std::uint64_t application_id, std::string_view build_id,
                            const std::vector<CreateFileInput>& files);

}  // namespace tessaron::api_client::client
