/*
 * Sends requests to the store's web API, retries failed ones with growing waits and turns error
 * answers into the engine's errors. `send_with_retries` builds a fresh request for each attempt
 * and passes it to `send_request`, which after a 401 replaces `credentials_` and `inner_` and
 * raises, so that the next attempt carries the new header. The calls on one client share its
 * backoff, which an answer resets. The interrupt check, when set, is asked before an attempt,
 * during waits and by the requests themselves.
 */
#include "tessaron/api_client/client.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "tessaron/api_client/responses.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_http/redact.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron::api_client::client");

namespace tessaron::api_client::client {
namespace {

using tessaron_error::Error;
using tessaron_error::Kind;
using tessaron_error::TessaronError;

// Values of the `code` field in the API's JSON error body, not HTTP statuses.
constexpr std::uint64_t kBranchNotFoundCode = 10032;
constexpr std::uint64_t kRedistributableNotFoundCode = 10036;

bool is_authentication_failed(const Error& e) {
  const auto* kind = e.as<TessaronError>();
  return kind != nullptr && kind->kind() == Kind::AuthenticationFailed;
}

// `response`, whose body, when it never ended or outgrew the limit, reads as
// `BadResponse` naming the store's URL: the HTTP layer's own failure would
// reach the host as "Unknown error". The answer is still returned (an answer
// ends the retry loop, whatever it holds); a body cut off by a broken
// connection keeps the HTTP layer's failure.
tessaron_http::Response with_bad_body_named(tessaron_http::Response response) {
  const Error* failure = response.body_failure();
  const auto* http = failure != nullptr ? failure->as<tessaron_http::HttpError>() : nullptr;
  if (http == nullptr) return response;
  std::string text;
  switch (http->body_reason()) {
    case tessaron_http::HttpError::BodyReason::TooLarge:
      text = http->detail();
      break;
    case tessaron_http::HttpError::BodyReason::TimedOut:
      text = "the body did not end within the time limit: " + http->detail();
      break;
    case tessaron_http::HttpError::BodyReason::Other:
      return response;
  }
  const std::uint16_t status = response.status();
  std::string url = response.url();
  // `url` must still be whole here: the next statement moves it into the rebuilt response, which
  // keeps the original status and headers.
  Error bad = TessaronError::BadResponse(status, std::move(text), tessaron_http::redact_url(url));
  return tessaron_http::Response(status, std::move(url), response.headers(), std::move(bad));
}

}  // namespace

tessaron_http::Headers authorization_headers(credentials::Credentials credentials) {
  std::string value;
  if (const auto* plain = credentials.plain()) {
    value = plain->token;
  } else {
    // `oauth2()` cannot be null here: the variant has two alternatives, and `plain()` has just
    // ruled out the other.
    value = "Bearer " + credentials.oauth2()->access_token;
  }
  tessaron_http::Headers headers;
  headers.set("Authorization", std::move(value));
  return headers;
}

// The Authorization header is fixed in the client's default headers, so changed credentials take
// effect only through a client built anew.
tessaron_http::Client make_authorized_client(const credentials::Credentials& credentials, bool gzip) {
  tessaron_http::ClientConfig config;
  config.gzip = gzip;
  config.timeout = kApiRequestTimeout;
  config.default_headers = authorization_headers(credentials);
  return tessaron_http::Client(std::move(config));
}

ApiClient::ApiClient(config::Config config) : ApiClient(std::move(config), backoff::system_timing()) {}

// `inner_` reads `config.credentials` before `credentials_` moves it away. Members are initialised
// in the order the class declares them, so `inner_` must stay declared ahead of `credentials_`.
ApiClient::ApiClient(config::Config config, std::shared_ptr<backoff::RetryTiming> timing)
    : inner_(make_authorized_client(config.credentials, true)),
      endpoint_(std::move(config.api_endpoint)),
      credentials_(std::move(config.credentials)),
      backoff_(std::move(timing)) {}

// The copy shares the timing source but starts a backoff of its own, so failures on one client do
// not lengthen the waits of the other.
ApiClient::ApiClient(const ApiClient& other)
    : inner_(other.inner_),
      endpoint_(other.endpoint_),
      credentials_(other.credentials_),
      backoff_(other.backoff_.shared_timing()),
      interrupted_(other.interrupted_) {}

ApiClient& ApiClient::operator=(const ApiClient& other) {
  // Relies on the class's move assignment; without one, this line would call this same operator
  // again without end. A copy that throws leaves the target unchanged.
  if (this != &other) *this = ApiClient(other);
  return *this;
}

std::string ApiClient::debug() const {
  return "ApiClient { inner: " + inner_.debug() + ", endpoint: " + tessaron_error::debug_text::quote(endpoint_) +
         " }";
}

tessaron_http::Response ApiClient::execute(const tessaron_http::Request& request) const {
  if (!interrupted_ || request.interrupt_check()) return inner_.execute(request);
  tessaron_http::Request watched = request;
  watched.interrupt_when(interrupted_);
  return inner_.execute(watched);
}

void ApiClient::raise_if_interrupted() const {
  if (interrupted_ && interrupted_()) tessaron_error::raise(TessaronError::Interrupted());
}

// Sleeps in slices of at most `kInterruptPollInterval` and asks the check before each: two and a
// half intervals become sleeps of one, one and a half. The check after the loop catches an
// interrupt during the last slice.
void ApiClient::sleep_unless_interrupted(std::chrono::nanoseconds duration) const {
  if (!interrupted_) {
    backoff_.timing().sleep(duration);
    return;
  }
  while (duration > std::chrono::nanoseconds::zero()) {
    raise_if_interrupted();
    const std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(duration, kInterruptPollInterval);
    backoff_.timing().sleep(step);
    duration -= step;
  }
  raise_if_interrupted();
}

// Raises on a 401 even when the refresh succeeded, leaving the repeat to the retry loop. Plain
// credentials refresh to the same values, so their 401 is tried again with the same token. If the
// refresh itself throws, credentials and client stay as they were and that failure goes to the
// loop.
tessaron_http::Response ApiClient::send_request(const tessaron_http::Request& request) {
  tessaron_http::Response response = execute(request);
  if (response.status() != 401) return with_bad_body_named(std::move(response));
  credentials_ = credentials_.refresh(endpoint_, interrupted_);
  inner_ = make_authorized_client(credentials_, true);
  tessaron_error::raise(TessaronError::AuthenticationFailed());
}

tessaron_http::Response ApiClient::get(std::string_view url) {
  return send_with_retries([url](const tessaron_http::Client& client) { return client.get(url); });
}

// Only a thrown failure is retried; any status other than 401, a 500 for instance, is returned to
// the caller as an answer.
tessaron_http::Response ApiClient::send_with_retries(const RequestBuilder& build, int max_attempts) {
  std::optional<Error> last_error;
  for (int attempt = 1; attempt <= max_attempts; ++attempt) {
    raise_if_interrupted();
    // Built inside the loop because a 401 may have replaced `inner_`, and outside the try block,
    // so a failure to build the request ends the call at once.
    tessaron_http::Request request = build(inner_);
    if (interrupted_) request.interrupt_when(interrupted_);
    try {
      tessaron_http::Response response = send_request(request);
      backoff_.reset();
      return response;
    } catch (const Error& e) {
      // An interrupted attempt is not a failure to retry: the call ends.
      if (tessaron_error::is_interrupted(e)) throw;
      last_error = e;
    }
    const auto wait = backoff_.next_interval();
    TLOG_DEBUG("[send_with_retries] attempt {} of {} failed, {}. error={}", attempt, max_attempts,
               wait ? "next in " + std::to_string(wait->count() / 1'000'000) + " ms" : std::string("giving up"),
               last_error->display());
    // No interval means the backoff's time limit has passed, which ends the loop even with
    // attempts left.
    if (!wait) break;
    sleep_unless_interrupted(*wait);
  }
  // The last failure decides: a 401 followed by a transport failure ends as
  // `MaxRequestRetriesExceeded`. With `max_attempts` below 1 nothing is sent and `last_error` is
  // empty.
  if (last_error && is_authentication_failed(*last_error)) {
    tessaron_error::raise(TessaronError::AuthenticationFailed());
  }
  tessaron_error::raise(TessaronError::MaxRequestRetriesExceeded(std::move(last_error)));
}

// Returns the error instead of raising it. A body that cannot be read yields its own failure, one
// that is no `APIError` yields `BadResponse` with the text, and a parsed one is sorted by its
// code.
Error parse_error_response(tessaron_http::Response response) {
  std::string text;
  try {
    text = response.take_text();
  } catch (const Error& e) {
    return e;
  }
  std::string url = tessaron_http::redact_url(response.url());
  std::optional<responses::APIError> api_error;
  try {
    api_error = tessaron_json::from_str<responses::APIError>(text);
  } catch (const Error&) {
    return TessaronError::BadResponse(response.status(), std::move(text), std::move(url));
  }
  switch (api_error->code) {
    case kBranchNotFoundCode:
      return TessaronError::BranchNotFound();
    case kRedistributableNotFoundCode:
      return TessaronError::RedistributableNotFound();
    default:
      return TessaronError::ApiError(api_error->code, std::move(api_error->message), std::move(url));
  }
}

}  // namespace tessaron::api_client::client
