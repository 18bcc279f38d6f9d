/*
 * Runs a browser login: `create` builds the authorization URL, listens on the loopback port, opens
 * the browser, waits for one callback and trades its code for tokens. The random state ties the
 * callback to this login; it goes out in the URL and must come back unchanged. The listener has to
 * be open before the browser starts, or a quick callback would find no one there. The browser is
 * answered before a bad callback is raised as an error, so the user sees a page in that case too.
 */
#include "tessaron/credentials/login.hpp"

#include <cstdlib>
#include <utility>

#include "crash_report/uuid.hpp"
#include "credentials/callback_query.hpp"
#include "open/open.hpp"
#include "tessaron/credentials/loopback_listener.hpp"
#include "tessaron/credentials/oauth2.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/utf8.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::credentials");

#if !defined(TESSARON_LOGIN_CLIENT_ID) || !defined(TESSARON_STORE_WEB_ORIGIN)
#error "the build defines TESSARON_LOGIN_CLIENT_ID and TESSARON_STORE_WEB_ORIGIN (see tessaron_api/CMakeLists.txt)"
#endif

namespace tessaron::credentials {
namespace {

using tessaron_error::Error;
using tessaron_error::TessaronError;

// Put in front of the callback's request target to read it as a URL; never
// contacted (".invalid" cannot resolve).
constexpr std::string_view kPlaceholderOrigin = "http://callback.invalid";

constexpr std::string_view kInvalidRequestPage =
    "/oauth2/error?error=invalid_request&error_description=Something fishy is going on";
constexpr std::string_view kInvalidClientPage = "/oauth2/error?error=invalid_client&error_description=Try+again+later";
constexpr std::string_view kAuthorizedPage = "/oauth2/authorized";

// Unicode White_Space: what trimming the client id removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point that starts at `text[at]`. Requires: valid UTF-8.
char32_t code_point_at(std::string_view text, std::size_t at, std::size_t& length) {
  const auto lead = static_cast<unsigned char>(text[at]);
  // The first byte gives the length, and the mask keeps its payload bits. For E3 80 80 the length
  // is 3 and the mask 0x0F, leaving 3; two steps of six bits then give U+3000.
  length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return c;
}

// `text` without Unicode white space at either end. Requires: valid UTF-8.
std::string_view trim_unicode(std::string_view text) {
  std::size_t length = 0;
  while (!text.empty() && is_white_space(code_point_at(text, 0, length))) text.remove_prefix(length);
  while (!text.empty()) {
    // Walks back over continuation bytes to the first byte of the last code point, so a multi-byte
    // space is judged and removed whole.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(code_point_at(text, start, length))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

// Answers a callback that cannot be read, as well as the browser lets us.
void refuse(LoopbackListener& listener) {
  // The caller is about to rethrow why the callback was unreadable; a failure to answer must not
  // take that error's place.
  try {
    listener.respond(400, "Bad Request", {});
  } catch (const Error& e) {
    TLOG_DEBUG("[create] could not answer the callback: {}", e.display());
  }
}

}  // namespace

std::string_view builtin_client_id() noexcept { return TESSARON_LOGIN_CLIENT_ID; }

std::string_view store_web_origin() noexcept { return TESSARON_STORE_WEB_ORIGIN; }

std::string resolve_client_id(std::optional<std::string_view> variable) {
  // Text that fails the UTF-8 check falls back to the built-in id, because trimming requires valid
  // UTF-8. A variable that is set but blank is not replaced: it gives an empty id.
  if (!variable || tessaron_json::check_utf8(*variable)) return std::string(builtin_client_id());
  return std::string(trim_unicode(*variable));
}

// A new value for each login, so a callback left over from an earlier one does not match.
std::string new_login_state() { return crash_report::Uuid::new_v4().simple(); }

std::string redirect_uri(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string authorization_url(const tessaron_http::Client& client, std::string_view endpoint,
                              std::string_view client_id, std::string_view state, std::string_view redirect) {
  // The request serves only to build the URL, with the client encoding the query values; it is not
  // sent.
  tessaron_http::Request request =
      client.request(tessaron_http::Method::Get, std::string(endpoint) + std::string(kAuthorizationPath));
  request.query({{"client_id", std::string(client_id)},
                 {"response_type", "code"},
                 {"scope", std::string(kLoginScope)},
                 {"state", std::string(state)},
                 {"redirect_uri", std::string(redirect)}});
  return request.url();
}

LoginSettings LoginSettings::from_environment() {
  return from_environment([](std::string_view name) -> std::optional<std::string> {
    // `getenv` needs a terminated string, which a string_view does not promise. Its result is
    // copied at once, as later changes to the environment may invalidate it.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

// Taking the lookup as a parameter lets a caller supply variables without touching the process
// environment. Settings not assigned here keep the defaults of `LoginSettings`.
LoginSettings LoginSettings::from_environment(const EnvironmentLookup& lookup) {
  LoginSettings settings;
  const std::optional<std::string> variable = lookup(kClientIdVariable);
  // The view points into `variable`, which outlives the call; the result is a string of its own.
  settings.client_id = resolve_client_id(variable ? std::optional<std::string_view>(*variable) : std::nullopt);
  settings.web_origin = std::string(store_web_origin());
  settings.open_browser = [](const std::string& url) { tessaron_open::open(url); };
  return settings;
}

OAuth2Credentials create(std::string_view endpoint) { return create(endpoint, LoginSettings::from_environment()); }

OAuth2Credentials create(std::string_view endpoint, const LoginSettings& settings) {
  const std::string state = new_login_state();
  const tessaron_http::Client client = make_client();
  // The redirect address uses the same port as the listener below; if they differed, the callback
  // would not arrive.
  const std::string url =
      authorization_url(client, endpoint, settings.client_id, state, redirect_uri(settings.port));

  std::optional<LoopbackListener> listener;
  try {
    listener.emplace(settings.port);
  } catch (const Error& e) {
    TLOG_DEBUG("[create] cannot listen on port {}: {}", settings.port, e.display());
    tessaron_error::raise(TessaronError::HttpServerFailedToStart());
  }

  try {
    // Failing to open a browser does not end the login: the URL is logged for the user to open by
    // hand, and the wait goes on as usual.
    settings.open_browser(url);
  } catch (const Error& e) {
    TLOG_INFO("Failed to launch web browser.");
    TLOG_DEBUG("error={}", e.debug());
    TLOG_INFO("Please paste this url in your browser to continue login:");
    TLOG_INFO("{}", url);
  }

  RequestHead head;
  try {
    // Only one request is read, so the first to arrive decides the login. A failed wait is
    // reported as `IncomingMessageFailed`, with its cause kept in the log.
    head = listener->next_request(settings.wait_limit);
  } catch (const Error& e) {
    TLOG_WARN("[create] no callback request received: {}", e.display());
    tessaron_error::raise(TessaronError::IncomingMessageFailed());
  }

  // Only the path and query count; the URL parser judges the target.
  try {
    (void)client.request(tessaron_http::Method::Get, std::string(kPlaceholderOrigin) + head.target);
  } catch (const Error&) {
    refuse(*listener);
    throw;
  }
  const callback_query::CallbackParams params =
      callback_query::callback_params(callback_query::target_query(head.target));

  std::string location = settings.web_origin;
  // The state is judged before the code, in the same order as the errors raised below, so page and
  // error agree: a callback with a wrong state and no code counts as a state mismatch. A missing
  // state reads as empty and does not match either.
  if (params.state != state) {
    location += kInvalidRequestPage;
  } else if (params.code.empty()) {
    location += kInvalidClientPage;
  } else {
    location += kAuthorizedPage;
  }
  // `web_origin` comes from the caller's settings, so the finished value is checked before it
  // becomes a header field.
  if (tessaron_http::invalid_field_reason("Location", location)) {
    tessaron_error::raise(TessaronError::HeaderCreateFailed());
  }
  listener->respond(302, "Found", tessaron_http::Headers{{"Location", std::move(location)}});

  if (params.state != state) tessaron_error::raise(TessaronError::StateMismatch());
  if (params.code.empty()) tessaron_error::raise(TessaronError::CallbackIncomplete());
  // Reached only with a matching state and a code. The browser already has its answer, so it does
  // not wait for this exchange, and a failure here goes to the caller alone.
  return token_request(endpoint, "authorization_code", params.code);
}

OAuth2Credentials refresh(std::string_view endpoint, std::string_view refresh_token) {
  return token_request(endpoint, "refresh_token", refresh_token);
}

}  // namespace tessaron::credentials
