/*
 * Talks to the OAuth2 and user endpoints: checks an access token, finds the user it belongs to,
 * and trades a grant for new tokens. Every request goes through a client from make_client, so one
 * timeout holds for them all, and carries the caller's interrupt check. token_request sends two
 * requests in a fixed order, because the user id can only be asked for with the access token that
 * the first answer brings.
 */
#include "tessaron/credentials/oauth2.hpp"

#include <string>
#include <utility>

#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::credentials");

namespace tessaron::credentials {
namespace {

using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_http::Method;
using tessaron_http::Response;

// GET `url` with the access token as a bearer token.
Response get_with_bearer(const std::string& url, std::string_view access_token,
                         const tessaron_http::InterruptCheck& interrupted) {
  const tessaron_http::Client client = make_client();
  tessaron_http::Request request = client.request(Method::Get, url);
  request.header("Authorization", "Bearer " + std::string(access_token));
  request.interrupt_when(interrupted);
  return client.execute(request);
}

[[noreturn]] void raise_bad_response(const Response& response, const std::string& url) {
  tessaron_error::raise(TessaronError::BadResponse(response.status(), response.text(), url));
}

}  // namespace

tessaron_http::Client make_client() {
  tessaron_http::ClientConfig config;
  config.timeout = kCredentialsRequestTimeout;
  return tessaron_http::Client(std::move(config));
}

void check_token(std::string_view endpoint, std::string_view access_token,
                 const tessaron_http::InterruptCheck& interrupted) {
  const std::string url = std::string(endpoint) + "/oauth2/me";
  const Response response = get_with_bearer(url, access_token, interrupted);
  // Returning at all is the positive result. Another 2xx status counts as a failure too.
  if (response.status() != 200) raise_bad_response(response, url);
}

std::string get_user_id(std::string_view endpoint, std::string_view access_token,
                        const tessaron_http::InterruptCheck& interrupted) {
  const std::string url = std::string(endpoint) + "/users/me";
  const Response response = get_with_bearer(url, access_token, interrupted);
  if (response.status() != 200) raise_bad_response(response, url);
  return response.json<User>().id;
}

OAuth2Credentials token_request(std::string_view endpoint, std::string_view grant_type,
                                std::string_view grant_value, const tessaron_http::InterruptCheck& interrupted) {
  const tessaron_http::Client client = make_client();
  tessaron_http::Request request = client.request(Method::Post, std::string(endpoint) + "/oauth2/token/builds");
  request.header("Content-Type", "application/x-www-form-urlencoded");
  // The grant value goes out as both `code` and `refresh_token`, so one request shape serves
  // different grant types. These are query parameters, so the tokens are part of the URL.
  request.query({{"grant_type", std::string(grant_type)},
                 {"code", std::string(grant_value)},
                 {"redirect_uri", std::string(kRedirectUri)},
                 {"refresh_token", std::string(grant_value)}});
  request.interrupt_when(interrupted);
  std::optional<Response> response;
  try {
    response.emplace(client.execute(request));
  } catch (const Error& e) {
    // An interrupt has to reach the caller unchanged. As AccessTokenFetchFailed it would look like
    // a failed refresh, which the API client retries.
    if (tessaron_error::is_interrupted(e)) throw;
    // The HTTP layer's texts carry the URL with its token values redacted.
    TLOG_DEBUG("Token error: {}", e.debug());
    tessaron_error::raise(TessaronError::AccessTokenFetchFailed());
  }
  if (response->status() != 200) tessaron_error::raise(TessaronError::AccessTokenFetchFailed());
  TokenData tokens = tessaron_json::from_str<TokenData>(response->text());
  // Runs outside the try, so a failure here keeps its own kind, such as BadResponse for a status
  // other than 200. It also has to come before the access token is moved into the result.
  std::string user_id = get_user_id(endpoint, tokens.access_token, interrupted);
  return OAuth2Credentials{std::move(user_id), std::move(tokens.access_token), std::move(tokens.refresh_token)};
}

}  // namespace tessaron::credentials
