// The request frame shared by the build-publishing calls of the API client
// (branches, builds, manifest labels, icons, uploads).
//
// URLs are the client's endpoint followed directly by the path: nothing is
// inserted or removed at the join (an endpoint ending in "/" gives "//"),
// and numeric ids are written in decimal, in full.
//
// Thread rule: the client is the caller's, used exclusively for the call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessaron/api_client/client.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_http/response.hpp"

namespace tessaron::api_client::client::request_frame {

inline constexpr std::string_view kJsonContentType = "application/json";

// endpoint "/applications/" id
std::string application_url(const ApiClient& client, std::uint64_t application_id);
std::string application_url(const ApiClient& client, std::string_view application_id);

// One attempt (send_request) of a request with `method` to `url` and no body.
// Throws: as ApiClient::request and ApiClient::send_request.
tessaron_http::Response send_once(ApiClient& client, tessaron_http::Method method, const std::string& url);

// One attempt of a POST or PUT carrying `json` with "Content-Type:
// application/json" (one field).
tessaron_http::Response send_json_once(ApiClient& client, tessaron_http::Method method, const std::string& url,
                                       std::string json);

// One DELETE of `url` without a body: 200 and 204 succeed (the body is not
// read), any other status is the error answer.
void delete_resource(ApiClient& client, const std::string& url);

// The retry loop of a GET of `url` that carries "Content-Type:
// application/json" on every attempt.
tessaron_http::Response get_with_json_type(ApiClient& client, const std::string& url);

// Throws the failure of the error-answer rule (parse_error_response).
[[noreturn]] void raise_error_answer(tessaron_http::Response response);

// The body read as one T; any failure to get it becomes
// JsonDeserializationFailed holding the HTTP layer's failure.
template <class T>
T read_json_body(const tessaron_http::Response& response) {
  try {
    return response.json<T>();
  } catch (const tessaron_error::Error& e) {
    tessaron_error::raise(tessaron_error::TessaronError::JsonDeserializationFailed(e));
  }
}

}  // namespace tessaron::api_client::client::request_frame
