// The store's OAuth2 and user endpoints: checking an access token, looking up
// the user it belongs to, and obtaining new tokens.
//
// `endpoint` is the API base URL as configured, without a trailing slash;
// each call appends its path as text ("/oauth2/me", "/users/me",
// "/oauth2/token/builds"), so an endpoint ending in "/" gives a doubled "/".
// Every call builds its own HTTP client with `make_client` (no default
// headers, 120 s per request) and releases it when it returns. Nothing here
// retries: the retries after a 401 belong to the API client.
//
// No token reaches a log line or a failure text: the HTTP layer redacts the
// token keys of the token request's query, and no header value is logged.
//
// Interrupt: every call takes the interrupt check of the operation that
// makes it (empty: none); its requests end within about a second once the
// check answers true, and the call then throws `Interrupted`, never a
// failure of its own.
//
// Thread rule: no shared state; every call blocks its thread until the
// exchange ends, its time limit runs out or it is interrupted.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>

#include "tessaron/credentials/credentials.hpp"
#include "tessaron_http/client.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::credentials {

// The time limit of each request of these calls.
inline constexpr std::chrono::seconds kCredentialsRequestTimeout{120};
// The redirect URI sent with every token request.
inline constexpr std::string_view kRedirectUri = "http://127.0.0.1:5555";

// The token endpoint's answer. Both keys required, JSON strings; unknown keys
// skipped; debug text "TokenData { access_token: ..., refresh_token: ... }"
// (never logged).
struct TokenData {
  std::string access_token;
  std::string refresh_token;
};

// The answer of "/users/me": "id" required, a JSON string.
struct User {
  std::string id;
};

// A new HTTP client with no default headers and the 120-second limit.
// Throws: the HTTP layer's Builder failure.
tessaron_http::Client make_client();

// GET endpoint "/oauth2/me" with "Authorization: Bearer <access token>".
// Throws: the HTTP layer's failure for a transport failure; `BadResponse`
// (status, body text, the URL) for any status but 200.
void check_token(std::string_view endpoint, std::string_view access_token,
                 const tessaron_http::InterruptCheck& interrupted = {});

// GET endpoint "/users/me" with "Authorization: Bearer <access token>"; the
// user id of the answer.
// Throws: the HTTP layer's failure for a transport failure, or its Decode
// failure for a 200 whose body is not a `User`; `BadResponse` (status, body
// text, the URL) for any status but 200.
std::string get_user_id(std::string_view endpoint, std::string_view access_token,
                        const tessaron_http::InterruptCheck& interrupted = {});

// POST endpoint "/oauth2/token/builds" with an empty body,
// "Content-Type: application/x-www-form-urlencoded" and the query
// grant_type=<grant type>&code=<grant value>&redirect_uri=http://127.0.0.1:5555
// &refresh_token=<grant value> (form-encoded, in this order), then the user
// lookup with the new access token.
// Throws: `AccessTokenFetchFailed` for a transport failure (logged at debug
// level as "Token error: " and the failure's debug text) or a status other
// than 200; the HTTP layer's failure when the 200 body cannot be received;
// the JSON layer's failure when it is not a `TokenData`; `get_user_id`'s
// failures unchanged.
OAuth2Credentials token_request(std::string_view endpoint, std::string_view grant_type,
                                std::string_view grant_value, const tessaron_http::InterruptCheck& interrupted = {});

}  // namespace tessaron::credentials

template <>
struct tessaron_json::Record<tessaron::credentials::TokenData> {
  using T = tessaron::credentials::TokenData;
  static constexpr std::string_view name = "TokenData";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("access_token", &T::access_token),
                                                 tessaron_json::required("refresh_token", &T::refresh_token));
};

template <>
struct tessaron_json::Record<tessaron::credentials::User> {
  using T = tessaron::credentials::User;
  static constexpr std::string_view name = "User";
  static constexpr auto fields = std::make_tuple(tessaron_json::required("id", &T::id));
};
