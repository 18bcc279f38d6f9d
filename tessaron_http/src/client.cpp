/*
 * Runs blocking HTTP exchanges over libcurl: a client holds one immutable configuration and one
 * share handle, and each exchange uses a fresh easy handle that borrows connections from that
 * share. While the transfer runs, libcurl calls the header, body and progress functions, which
 * fill a `Transfer` on the caller's stack or stop the exchange. Once it ends, the result code and
 * the state of the `Transfer` decide between a response, a response carrying a body failure, and a
 * thrown error. The callbacks must let no exception out, since libcurl's C code lies between them
 * and `execute`.
 */
#include "tessaron_http/client.hpp"

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include "curl_support.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_http/http_error.hpp"
#include "tessaron_http/redact.hpp"
#include "tessaron_json/large_buffer.hpp"
#include "tessaron_logging/log.hpp"

TESSARON_LOG_TARGET("tessaron_http::client");

namespace tessaron_http {

using tessaron_error::Error;

// The configuration and the share handle through which every easy handle of
// this client and its copies finds the same connections. libcurl calls the
// lock functions from whichever thread runs a transfer.
struct Client::Shared {
  ClientConfig config;
  CURLSH* share = nullptr;
  // One lock per kind of shared data (connections, name lookups, TLS sessions).
  mutable std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  explicit Shared(ClientConfig c) : config(std::move(c)) {}
  // Runs when the last copy of the client goes; `share` is still null if the constructor failed to
  // create it.
  ~Shared() {
    if (share != nullptr) curl_share_cleanup(share);
  }
  // libcurl keeps this object's address for the lock functions, and the share handle has one
  // owner, so the object must not be copied.
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // The access mode is ignored: readers lock exclusively too. The locks are mutable because
  // clients hold this object as const.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) noexcept {
    static_cast<const Shared*>(self)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) noexcept {
    static_cast<const Shared*>(self)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

namespace {

// What one transfer collects: the header block of the answer being received
// (a redirect or an interim answer starts a new one) and the body.
struct Transfer {
  std::size_t max_body = 0;
  std::uint16_t status = 0;
  Headers headers;
  // Set by the blank line that ends a header block and cleared by the next status line, so it
  // speaks of the latest answer only.
  bool headers_complete = false;
  std::string body;
  // A callback can only tell libcurl to stop, not why; these two flags keep the reason for
  // `failure_detail`.
  bool too_large = false;
  bool out_of_memory = false;
};

// Stripping CR and LF at the end turns the blank line that closes a header block into an empty
// view, which `on_header` relies on.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Room for a body whose length the answer announced, when it fits the limit
// and arrives unencoded.
void reserve_for(Transfer& t) {
  const auto length = t.headers.get("Content-Length");
  // With an encoding the announced length counts encoded bytes, not the decoded ones that `body`
  // will hold.
  if (!length || t.headers.contains("Content-Encoding")) return;
  std::size_t n = 0;
  for (const char c : trim(*length)) {
    // Stops at the first digit after the limit is passed: with a limit of 1000, "99999" returns
    // once n is 9999. A number that passes it only with its last digit is caught after the loop.
    if (c < '0' || c > '9' || n > t.max_body) return;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n > t.max_body) return;
  if (n >= (std::size_t{1} << 20)) {
    tessaron_json::reserve_large(t.body, n);
  } else {
    t.body.reserve(n);
  }
}

// libcurl hands over one whole header line per call; returning anything but the line's length
// makes it fail the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    const std::string_view line = trim(std::string_view(data, n));
    if (line.starts_with("HTTP/")) {
      // Drops the fields of an earlier redirect or interim answer, so only the last answer's
      // headers reach the response.
      t.headers = Headers();
      t.headers_complete = false;
      t.status = 0;
      const std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        // For "HTTP/1.1 404 Not Found" the three characters are "404", and the status grows 4, 40,
        // 404.
        for (const char c : line.substr(space + 1, 3)) {
          if (c >= '0' && c <= '9') t.status = static_cast<std::uint16_t>(t.status * 10 + (c - '0'));
        }
      }
    } else if (line.empty()) {
      t.headers_complete = true;
      if (t.status >= 200) reserve_for(t);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      t.headers.append(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    }
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The body never exceeds the limit, so the subtraction cannot wrap, while adding n to the size
  // could. With a limit of 10 and 8 bytes held, 2 more fit and 3 stop the transfer.
  if (n > t.max_body - t.body.size()) {
    t.too_large = true;
    return 0;
  }
  try {
    t.body.append(data, n);
  } catch (const std::bad_alloc&) {
    t.out_of_memory = true;
    return 0;
  }
  return n;
}

// libcurl's progress function: asked while the transfer runs, and at least
// about once a second while nothing arrives; non-zero ends the transfer with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  const auto& interrupted = *static_cast<const InterruptCheck*>(user);
  try {
    return interrupted() ? 1 : 0;
  } catch (...) {
    // A check that throws is reported and then ends the transfer like one that answered true.
    tessaron_error::report_crash(std::current_exception());
    return 1;
  }
}

[[noreturn]] void raise_interrupted(std::string_view method, const std::string& url, std::int64_t ms) {
  TLOG_DEBUG("[http] {} {} interrupted ({} ms)", method, redact_url(url), ms);
  tessaron_error::raise(tessaron_error::TessaronError::Interrupted());
}

HttpError::Kind transport_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_TOO_MANY_REDIRECTS:
    // `request` takes only http and https URLs, so a refused protocol is put down to a redirect's
    // target.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::Redirect;
    default:
      return HttpError::Kind::Request;
  }
}

// The flags come first because libcurl itself would only report that a callback refused data.
std::string failure_detail(CURLcode rc, const char* error_buffer, const Transfer& t) {
  if (t.too_large) return "the body is larger than the limit of " + std::to_string(t.max_body) + " bytes";
  if (t.out_of_memory) return "out of memory";
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
}

// The value goes through a variadic C call without conversion, so T must be exactly the type the
// option expects: 1L rather than 1 for a long.
template <class T>
void set(CURL* easy, CURLoption option, T value) {
  const CURLcode rc = curl_easy_setopt(easy, option, value);
  if (rc != CURLE_OK) tessaron_error::raise(HttpError::builder(curl_easy_strerror(rc)));
}

}  // namespace

Client::Client(ClientConfig config) {
  ensure_curl_global_init();
  for (const auto& [name, value] : config.default_headers) {
    if (auto reason = invalid_field_reason(name, value)) tessaron_error::raise(HttpError::builder(*reason));
  }
  // Held by the shared pointer from here on, so a throw below still frees the share handle.
  auto shared = std::make_shared<Shared>(std::move(config));
  shared->share = curl_share_init();
  if (shared->share == nullptr) tessaron_error::raise(HttpError::builder("cannot create a libcurl share handle"));
  for (const curl_lock_data data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION}) {
    if (curl_share_setopt(shared->share, CURLSHOPT_SHARE, data) != CURLSHE_OK) {
      tessaron_error::raise(HttpError::builder("cannot share connections between requests"));
    }
  }
  // Transfers on several threads use the share at once, so libcurl needs these locks. The pointer
  // given as user data stays valid because copies of the client share this one object.
  curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
  curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
  curl_share_setopt(shared->share, CURLSHOPT_USERDATA, static_cast<void*>(shared.get()));
  shared_ = std::move(shared);
}

const ClientConfig& Client::config() const noexcept { return shared_->config; }

std::string Client::debug() const {
  const ClientConfig& c = shared_->config;
  return "Client { timeout: " + (c.timeout ? "Some(" + std::to_string(c.timeout->count()) + "ms)" : "None") +
         ", gzip: " + (c.gzip ? "true" : "false") + ", max_body_bytes: " + std::to_string(c.max_body_bytes) +
         ", default_headers: " + c.default_headers.names_text() + " }";
}

Request Client::request(Method method, std::string_view url) const {
  check_url(url);
  return Request(method, std::string(url));
}

Response Client::execute(const Request& request) const {
  const ClientConfig& config = shared_->config;
  const std::string_view method = method_name(request.method());
  const auto started = std::chrono::steady_clock::now();
  const InterruptCheck& interrupted = request.interrupt_check();
  // Asked before any handle exists, so an operation that is already interrupted sends nothing.
  if (interrupted && interrupted()) raise_interrupted(method, request.url(), 0);
  EasyHandle easy;
  if (!easy) tessaron_error::raise(HttpError::builder("cannot create a libcurl easy handle"));
  CURL* h = easy.get();

  Headers headers = config.default_headers;
  headers.override_with(request.headers());
  TLOG_TRACE("[http] {} {} headers={}", method, redact_url(request.url()), headers.names_text());
  HeaderList list;
  // libcurl sends "Name;" as a field with an empty value, whereas "Name:" with nothing after it
  // suppresses the field, as the two lines below use it.
  for (const auto& [name, value] : headers) list.append(value.empty() ? name + ";" : name + ": " + value);
  // libcurl's own additions that these requests do not want: a 100-continue
  // round trip before large bodies, and a form content type on every body.
  if (!headers.contains("Expect")) list.append("Expect:");
  if (!headers.contains("Content-Type")) list.append("Content-Type:");

  Transfer t;
  // A request's own limit wins even when it is 0, which then refuses any non-empty body.
  t.max_body = request.max_body_bytes().value_or(config.max_body_bytes);
  char error_buffer[CURL_ERROR_SIZE];
  // Left empty unless libcurl writes a message, which is how `failure_detail` knows to fall back
  // to the generic text.
  error_buffer[0] = '\0';

  set(h, CURLOPT_URL, request.url().c_str());
  set(h, CURLOPT_FOLLOWLOCATION, config.max_redirects > 0 ? 1L : 0L);
  set(h, CURLOPT_MAXREDIRS, config.max_redirects);
  set(h, CURLOPT_SHARE, shared_->share);
  set(h, CURLOPT_HTTPHEADER, list.get());
  set(h, CURLOPT_ERRORBUFFER, error_buffer);
  set(h, CURLOPT_HEADERFUNCTION, &on_header);
  set(h, CURLOPT_HEADERDATA, static_cast<void*>(&t));
  set(h, CURLOPT_WRITEFUNCTION, &on_body);
  set(h, CURLOPT_WRITEDATA, static_cast<void*>(&t));
  // With neither limit set the option is left alone, and libcurl does not bound the exchange.
  if (const auto limit = request.timeout() ? request.timeout() : config.timeout) {
    set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit->count()));
  }
  // This both announces gzip and makes libcurl decode it, so `on_body` counts decoded bytes
  // against the limit.
  if (config.gzip) set(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  // libcurl leaves its progress function off by default, so it is switched on only when there is a
  // check to ask.
  if (interrupted) {
    set(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    set(h, CURLOPT_XFERINFODATA, const_cast<void*>(static_cast<const void*>(&interrupted)));
    set(h, CURLOPT_NOPROGRESS, 0L);
  }
  switch (request.method()) {
    case Method::Get:
      set(h, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Head:
      set(h, CURLOPT_NOBODY, 1L);
      break;
    // Setting the post fields makes the request a POST, and the custom name turns it into the
    // other methods. libcurl does not copy the body, so `request` must stay unchanged until the
    // transfer ends; the explicit size lets it hold NUL bytes.
    case Method::Post:
    case Method::Put:
    case Method::Patch:
    case Method::Delete:
      // method_name gives a NUL-terminated literal; libcurl copies it.
      if (request.method() != Method::Post) set(h, CURLOPT_CUSTOMREQUEST, method.data());
      // A DELETE without a body sends none; the others send theirs, an empty
      // one as "Content-Length: 0".
      if (request.method() != Method::Delete || !request.body().empty()) {
        set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body().size()));
        set(h, CURLOPT_POSTFIELDS, request.body().data());
      }
      break;
  }

  const CURLcode rc = curl_setup::perform(h);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // The string belongs to the easy handle, so it is copied before the handle goes.
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  std::string final_url = effective != nullptr ? effective : request.url();
  TLOG_TRACE("[http] {} {} answer headers={}", method, redact_url(final_url), t.headers.names_text());

  // Only the progress function aborts a transfer here; whatever had arrived
  // is dropped with it.
  if (rc == CURLE_ABORTED_BY_CALLBACK && interrupted) raise_interrupted(method, final_url, ms);
  if (rc == CURLE_OK) {
    // Logged before the return, which moves the URL, headers and body out.
    TLOG_DEBUG("[http] {} {} -> {} ({} bytes, {} ms)", method, redact_url(final_url), t.status, t.body.size(), ms);
    return Response(t.status, std::move(final_url), std::move(t.headers), std::move(t.body));
  }
  const std::string detail = failure_detail(rc, error_buffer, t);
  // True when the last headers seen are those of a redirect being followed. If a 302 names a host
  // that refuses the connection, `t` still holds the complete 302, yet the failure belongs to the
  // next hop and must be thrown. With `max_redirects` 0 the 302 is itself the final answer.
  const bool follows = config.max_redirects > 0 && is_redirect(t.status) && t.headers.contains("Location");
  // A final answer's headers arrived, so the caller gets its status and fields, and the failure
  // waits until the body is read. An interim 1xx does not count as an answer.
  if (t.headers_complete && t.status >= 200 && !follows && rc != CURLE_TOO_MANY_REDIRECTS) {
    const HttpError::BodyReason reason = t.too_large                       ? HttpError::BodyReason::TooLarge
                                         : rc == CURLE_OPERATION_TIMEDOUT ? HttpError::BodyReason::TimedOut
                                                                          : HttpError::BodyReason::Other;
    // Built before the return moves `final_url` away.
    Error failure = HttpError::body(final_url, t.status, detail, reason);
    TLOG_DEBUG("[http] {} {} -> {}, body failed ({} ms): {}", method, redact_url(final_url), t.status, ms,
               failure.display());
    return Response(t.status, std::move(final_url), std::move(t.headers), std::move(failure));
  }
  Error failure = HttpError::transport(transport_kind(rc), final_url, detail);
  TLOG_DEBUG("[http] {} {} failed ({} ms): {}", method, redact_url(final_url), ms, failure.display());
  throw failure;
}

}  // namespace tessaron_http
