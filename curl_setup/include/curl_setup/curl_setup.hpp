// The libcurl setup shared by every component that makes HTTP transfers: the
// web API client (tessaron_http), the chunk download client
// (tessaron_curl_client) and the crash-report transport (crash_report).
//
// Why it exists: the engine lives inside the host's process, which starts
// programs of its own, and libcurl 7.88 opens its descriptors without
// close-on-exec (the sockets of its connections, and the wake-up socket pair
// of every multi handle, curl_easy_perform's hidden one included); a program
// started during a transfer would inherit open connections to the store. And
// libcurl follows any scheme it was built with (gopher sends arbitrary bytes
// to any host and port, file reads local files), while the engine only ever
// means http and https. So every easy handle comes from `new_easy`, every
// multi handle from `new_multi`, and a blocking transfer runs through
// `perform`, never through curl_easy_perform.
//
// This header is for the sources of those components only (curl.h must not
// reach their public headers).
//
// Thread rule: every function may be called from any thread; a handle is
// used by one thread at a time, as libcurl requires.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace curl_setup {

// The schemes of every URL and every redirect (CURLOPT_PROTOCOLS_STR and
// CURLOPT_REDIR_PROTOCOLS_STR).
inline constexpr const char* kAllowedSchemes = "http,https";

// curl_global_init(CURL_GLOBAL_DEFAULT), once per process; every call
// answers the result of that one.
CURLcode global_init() noexcept;

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const noexcept { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using SlistHandle = std::unique_ptr<curl_slist, SlistDeleter>;

// A new easy handle with the settings every transfer of the engine has:
// sockets opened with SOCK_CLOEXEC (CURLOPT_OPENSOCKETFUNCTION), the allowed
// schemes for the URL and for redirects, signals off (CURLOPT_NOSIGNAL).
// Initialises libcurl first. Null when libcurl cannot be initialised or
// cannot make or set the handle; `failure` (when given) then gets libcurl's
// code.
EasyHandle new_easy(CURLcode* failure = nullptr) noexcept;

// A new multi handle whose wake-up socket pair is close-on-exec. Initialises
// libcurl first. Null when libcurl cannot be initialised or make one.
MultiHandle new_multi() noexcept;

// Runs the transfer of `easy` (from `new_easy`) to its end, as
// curl_easy_perform does, but on a multi handle from `new_multi`, and answers
// the transfer's result. The easy handle keeps its connection in its share
// handle, when it has one; the multi handle is gone when this returns.
CURLcode perform(CURL* easy) noexcept;

// The scheme of `url`, in lower case, when it is neither http nor https: the
// scheme libcurl would use for it, guessed as libcurl guesses it when the URL
// names none. None for an http or https URL, and for a text libcurl cannot
// parse as a URL (libcurl fails that transfer by itself).
std::optional<std::string> refused_scheme(const char* url);

}  // namespace curl_setup
