// The libcurl transport. Each envelope gets an easy handle of its own, so the
// transport holds no state and may serve several clients at once; crash
// reports are rare enough that connection reuse is not worth sharing a handle.
#include <curl/curl.h>

#include <memory>

#include "crash_report/transport.hpp"
#include "curl_setup/curl_setup.hpp"

namespace crash_report {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kRequestTimeoutMs = 30'000;

// The answer's body is of no use to us: read it away.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Asked by libcurl about once a second and on every bit of progress;
// a nonzero answer aborts the transfer.
int check_cancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

class CurlTransport final : public Transport {
 public:
  TransportResult send(const TransportRequest& request, const std::atomic<bool>& cancel) noexcept override {
    TransportResult result;
    try {
      // Close-on-exec sockets (the host starts children of its own), http
      // and https only, no signals.
      CURLcode made = CURLE_OK;
      const curl_setup::EasyHandle easy = curl_setup::new_easy(&made);
      if (!easy) {
        result.error = std::string("cannot make a libcurl handle: ") + curl_easy_strerror(made);
        return result;
      }
      curl_slist* list = nullptr;
      for (const std::string& h : {std::string("Content-Type: application/x-sentry-envelope"),
                                   "X-Sentry-Auth: " + request.auth_header}) {
        curl_slist* next = curl_slist_append(list, h.c_str());
        if (next == nullptr) {
          curl_slist_free_all(list);
          result.error = "out of memory";
          return result;
        }
        list = next;
      }
      const curl_setup::SlistHandle headers(list);
      CURL* h = easy.get();
      char error_text[CURL_ERROR_SIZE] = {0};
      curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_USERAGENT, "corvane-crash-report/1.0.0");
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &check_cancel);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(&cancel));
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
      const CURLcode code = curl_setup::perform(h);
      if (code != CURLE_OK) {
        result.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        return result;
      }
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
    } catch (...) {
      result.error = "out of memory";
    }
    return result;
  }
};

}  // namespace

std::shared_ptr<Transport> make_curl_transport() { return std::make_shared<CurlTransport>(); }

}  // namespace crash_report
