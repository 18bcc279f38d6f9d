// The libcurl transport. Each envelope gets an easy handle of its own, so the
// transport holds no state and may serve several clients at once; crash
// reports are rare enough that connection reuse is not worth sharing a handle.
#include <curl/curl.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "crash_report/transport.hpp"

namespace crash_report {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kRequestTimeoutMs = 30'000;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The answer's body is of no use to us: read it away.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// Asked by libcurl about once a second and on every bit of progress;
// a nonzero answer aborts the transfer.
int check_cancel(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

// The engine lives in the host's process, which starts children of its own:
// no descriptor of ours may leak into them.
curl_socket_t open_cloexec(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

class CurlTransport final : public Transport {
 public:
  TransportResult send(const TransportRequest& request, const std::atomic<bool>& cancel) noexcept override {
    TransportResult result;
    try {
      global_init_once();
      std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
      if (!easy) {
        result.error = "curl_easy_init failed";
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
      const std::unique_ptr<curl_slist, SlistDeleter> headers(list);
      CURL* h = easy.get();
      char error_text[CURL_ERROR_SIZE] = {0};
      curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec);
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
      const CURLcode code = curl_easy_perform(h);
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
