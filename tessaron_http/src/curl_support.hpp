// libcurl's process-wide set-up and owners of its handles, for the client's
// sources only (curl.h never reaches a public header).
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>
#include <string_view>

#include "curl_setup/curl_setup.hpp"

namespace tessaron_http {

// curl_global_init, once per process (curl_setup::global_init).
// Throws: HttpError (Builder) when libcurl cannot be initialized.
void ensure_curl_global_init();

// Throws HttpError (Url) unless `url` is an absolute http or https URL that
// libcurl parses.
void check_url(std::string_view url);

// An easy handle with the engine's shared settings (curl_setup::new_easy);
// null when libcurl could not make one.
class EasyHandle {
 public:
  EasyHandle() : easy_(curl_setup::new_easy()) {}
  CURL* get() const noexcept { return easy_.get(); }
  explicit operator bool() const noexcept { return easy_ != nullptr; }

 private:
  curl_setup::EasyHandle easy_;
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
