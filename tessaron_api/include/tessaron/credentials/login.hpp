// The interactive OAuth2 login of a command-line tool built on the library:
// `create` signs the user in through the web browser and a one-request
// listener on the loopback interface; `refresh` renews OAuth2 credentials
// from a refresh token. No command of the engine calls either.
//
// `create` (endpoint), in order:
//   1. a fresh state: a random UUID (version 4) in 32 lowercase hex digits;
//   2. the client id (`LoginSettings`);
//   3. the authorization URL: endpoint "/oauth2/authorize?" and, form-encoded
//      in this order, client_id, response_type=code,
//      scope=profile+builds.upload+builds.read, state, and
//      redirect_uri=http://127.0.0.1:5555;
//   4. the listener on 127.0.0.1:5555 (loopback_listener.hpp);
//   5. the browser opened on the URL; when it cannot be started, the URL is
//      logged for the user to paste (info level, target
//      tessaron::credentials) and the login goes on;
//   6. the first request to the listener, whatever its method and path;
//   7. its "state" and "code" query values (the last of each);
//   8. the answer, 302 with one Location to the store's web site:
//        state differs (absent: empty)  -> ORIGIN "/oauth2/error?error=invalid_request
//                                            &error_description=Something fishy is going on"
//                                            (spaces as they are), then StateMismatch
//        no code                        -> ORIGIN "/oauth2/error?error=invalid_client
//                                            &error_description=Try+again+later",
//                                            then CallbackIncomplete
//        otherwise                      -> ORIGIN "/oauth2/authorized", then the code
//                                            exchange (token_request with the grant
//                                            type "authorization_code");
//   9. the listener closes when `create` returns, on every path.
// The browser is sent to the "authorized" page before the code is exchanged:
// a failing exchange reaches the caller only.
//
// Build-time settings (CMake cache entries, compiled into the library):
//   TESSARON_LOGIN_CLIENT_ID   the built-in client id, 18 decimal digits
//                              (placeholder "000000000000000000")
//   TESSARON_STORE_WEB_ORIGIN  the https origin of the store's web site
//                              (placeholder "https://store.invalid")
//
// Thread rule: `create` blocks its thread until the browser's request
// arrives, without a time limit unless the settings give one; one login at a
// time per machine, since it needs the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessaron/credentials/credentials.hpp"
#include "tessaron_http/client.hpp"

namespace tessaron::credentials {

inline constexpr std::string_view kAuthorizationPath = "/oauth2/authorize";
inline constexpr std::uint16_t kLoginPort = 5555;
inline constexpr std::string_view kLoginScope = "profile builds.upload builds.read";
inline constexpr std::string_view kClientIdVariable = "TESSARON_CLIENT_ID";

// The build-time settings above.
std::string_view builtin_client_id() noexcept;
std::string_view store_web_origin() noexcept;

// The client id from the value of TESSARON_CLIENT_ID (none when unset): the
// value without the Unicode white space at either end when it is valid
// UTF-8 (white space only gives ""), otherwise the built-in client id.
std::string resolve_client_id(std::optional<std::string_view> variable);

// A fresh state: a random UUID, version 4, from the system's random source,
// as 32 lowercase hex digits.
std::string new_login_state();

// "http://127.0.0.1:" and the port.
std::string redirect_uri(std::uint16_t port);

// The authorization URL of step 3, built (not sent) as a GET on `client`.
// Throws: the HTTP layer's Url failure for an endpoint that does not make a
// valid http or https URL.
std::string authorization_url(const tessaron_http::Client& client, std::string_view endpoint,
                              std::string_view client_id, std::string_view state, std::string_view redirect);

// What a login runs with. `from_environment` gives the product's settings;
// tests give their own port, opener and time limit.
struct LoginSettings {
  using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

  std::string client_id;
  std::string web_origin;
  // The listener's port; the redirect URI names it too.
  std::uint16_t port = kLoginPort;
  // Starts the browser on the URL (required); throws tessaron_error::Error
  // when it cannot be started. Its exit status does not matter; the login
  // serves its request once it has returned.
  std::function<void(const std::string& url)> open_browser;
  // How long to wait for the browser's request; none: for ever.
  std::optional<std::chrono::milliseconds> wait_limit;

  // The client id resolved from TESSARON_CLIENT_ID of the process
  // environment, the built-in web origin, port 5555, the desktop opener
  // (open/) searching the process's PATH, no time limit.
  static LoginSettings from_environment();
  // The same with the environment read through `lookup`.
  static LoginSettings from_environment(const EnvironmentLookup& lookup);
};

// The login with `LoginSettings::from_environment()`.
OAuth2Credentials create(std::string_view endpoint);

// The login (see the top of this file).
// Throws: the HTTP layer's failure when the client or the authorization URL
// cannot be built; HttpServerFailedToStart when the port cannot be bound;
// IncomingMessageFailed when no request can be received (the time limit
// passed, the listener failed, or the request head is longer than 64 KiB or
// not an HTTP/1.x request, which is answered 431 or 400); the HTTP layer's
// Url failure for a request target that is no URL path (answered 400);
// HeaderCreateFailed when the Location is no valid header value (nothing
// answered); the OS's I/O failure when the answer cannot be written;
// StateMismatch; CallbackIncomplete; the failures of `token_request`.
OAuth2Credentials create(std::string_view endpoint, const LoginSettings& settings);

// `token_request(endpoint, "refresh_token", refresh_token)` (oauth2.hpp).
OAuth2Credentials refresh(std::string_view endpoint, std::string_view refresh_token);

}  // namespace tessaron::credentials
