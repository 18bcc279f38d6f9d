/*
 * Turns libcurl's C results into exceptions: HttpError for a failed set-up or a refused URL,
 * std::bad_alloc when libcurl returns null for a handle or list node. The two local owners release
 * what libcurl allocates on each way out, including a raise in the middle of check_url.
 */
#include "curl_support.hpp"

#include <new>

#include "tessaron_error/failure.hpp"
#include "tessaron_http/http_error.hpp"

namespace tessaron_http {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};

struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
};

}  // namespace

void ensure_curl_global_init() {
  const CURLcode result = curl_setup::global_init();
  if (result != CURLE_OK) {
    tessaron_error::raise(HttpError::builder(std::string("libcurl initialization failed: ") +
                                             curl_easy_strerror(result)));
  }
}

void check_url(std::string_view url) {
  // c_str() below ends at the first NUL, so libcurl would judge only the part in front of it.
  if (url.find('\0') != std::string_view::npos) {
    tessaron_error::raise(HttpError::invalid_url(url, "the URL holds a NUL byte"));
  }
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle) throw std::bad_alloc();
  const std::string text(url);
  // With no flags set, libcurl refuses a URL that lacks a scheme instead of guessing one.
  const CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0);
  if (rc != CURLUE_OK) tessaron_error::raise(HttpError::invalid_url(url, curl_url_strerror(rc)));
  CurlText scheme;
  if (curl_url_get(handle.get(), CURLUPART_SCHEME, &scheme.text, 0) != CURLUE_OK || scheme.text == nullptr ||
      (std::string_view(scheme.text) != "http" && std::string_view(scheme.text) != "https")) {
    tessaron_error::raise(HttpError::invalid_url(url, "only http and https URLs are supported"));
  }
}

void HeaderList::append(const std::string& line) {
  // list_ keeps the old head until the append has succeeded, so after a failure the destructor
  // still frees the earlier lines.
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (next == nullptr) throw std::bad_alloc();
  list_ = next;
}

}  // namespace tessaron_http
