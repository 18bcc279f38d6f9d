// libcurl's process-wide set-up and owners of its handles, for the client's
// sources only (curl.h never reaches a public header).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

namespace tessaron_http {

// curl_global_init, once per process (the chunk download client does the
// same under its own once: libcurl counts the calls).
// Throws: HttpError (Builder) when libcurl cannot be initialized.
void ensure_curl_global_init();

// Throws HttpError (Url) unless `url` is an absolute http or https URL that
// libcurl parses.
void check_url(std::string_view url);

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};

class EasyHandle {
 public:
  EasyHandle() : easy_(curl_easy_init()) {}
  CURL* get() const noexcept { return easy_.get(); }
  explicit operator bool() const noexcept { return easy_ != nullptr; }

 private:
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

// A curl_slist of header lines.
class HeaderList {
 public:
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list_); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;

  // Throws std::bad_alloc when libcurl cannot copy the line.
  void append(const std::string& line);
  curl_slist* get() const noexcept { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace tessaron_http
