#include "curl_setup/curl_setup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

namespace curl_setup {
namespace {

curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) noexcept {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// The descriptors of this process that are unnamed Unix stream sockets
// inheritable by a child (no FD_CLOEXEC): what socketpair makes, and so what
// libcurl's multi handle makes for its wake-up pair. Empty when /proc cannot
// be read.
std::vector<int> inheritable_unnamed_unix_sockets() {
  std::vector<int> found;
  DIR* dir = ::opendir("/proc/self/fd");  // opened close-on-exec by glibc
  if (dir == nullptr) return found;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own) continue;
    const int d = static_cast<int>(fd);
    // Tell sockets from the rest by the link's text, not by fstat: the scan
    // meets descriptors that other threads are opening and closing, and only
    // a socket is worth touching through its descriptor.
    char link_path[48];
    std::snprintf(link_path, sizeof(link_path), "/proc/self/fd/%d", d);
    char target[32];
    const ssize_t length_read = ::readlink(link_path, target, sizeof(target));
    if (length_read <= 0) continue;
    if (!std::string_view(target, static_cast<std::size_t>(length_read)).starts_with("socket:")) continue;
    const int flags = ::fcntl(d, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof(int);
    if (::getsockopt(d, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) continue;
    length = sizeof(int);
    if (::getsockopt(d, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
    sockaddr_storage name{};
    length = sizeof(name);
    // An unnamed socket's address is its family alone.
    if (::getsockname(d, reinterpret_cast<sockaddr*>(&name), &length) != 0 || length > sizeof(sa_family_t)) {
      continue;
    }
    found.push_back(d);
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end());
  return found;
}

template <class T>
bool set_option(CURL* easy, CURLoption option, T value, CURLcode& failure) noexcept {
  failure = curl_easy_setopt(easy, option, value);
  return failure == CURLE_OK;
}

}  // namespace

CURLcode global_init() noexcept {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  try {
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  } catch (...) {
    return CURLE_FAILED_INIT;
  }
  return result;
}

EasyHandle new_easy(CURLcode* failure) noexcept {
  CURLcode code = global_init();
  EasyHandle easy;
  if (code == CURLE_OK) {
    easy.reset(curl_easy_init());
    if (!easy) code = CURLE_OUT_OF_MEMORY;
  }
  if (easy && set_option(easy.get(), CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket, code) &&
      set_option(easy.get(), CURLOPT_PROTOCOLS_STR, kAllowedSchemes, code) &&
      set_option(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, kAllowedSchemes, code) &&
      set_option(easy.get(), CURLOPT_NOSIGNAL, 1L, code)) {
    return easy;
  }
  if (failure != nullptr) *failure = code;
  return nullptr;
}

MultiHandle new_multi() noexcept {
  if (global_init() != CURLE_OK) return nullptr;
  // libcurl offers no way to ask for the pair close-on-exec: mark the
  // inheritable socket pairs that appeared while the handle was made. Another
  // thread's pair made at the same moment would be marked too, which only
  // keeps it from a child as well.
  std::vector<int> before;
  std::vector<int> after;
  try {
    before = inheritable_unnamed_unix_sockets();
  } catch (...) {
    return nullptr;
  }
  MultiHandle multi(curl_multi_init());
  if (!multi) return nullptr;
  try {
    after = inheritable_unnamed_unix_sockets();
  } catch (...) {
    return nullptr;
  }
  for (const int fd : after) {
    if (std::binary_search(before.begin(), before.end(), fd)) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return multi;
}

CURLcode perform(CURL* easy) noexcept {
  const MultiHandle multi = new_multi();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLMcode status = curl_multi_add_handle(multi.get(), easy);
  CURLcode result = CURLE_OK;
  bool done = false;
  while (status == CURLM_OK && !done) {
    int running = 0;
    status = curl_multi_perform(multi.get(), &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    // libcurl waits no longer than its own next timeout.
    if (status == CURLM_OK && !done) status = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  if (status == CURLM_OUT_OF_MEMORY) return CURLE_OUT_OF_MEMORY;
  // The other failures of a multi handle are misuse, as curl_easy_perform
  // reports them.
  if (status != CURLM_OK) return CURLE_BAD_FUNCTION_ARGUMENT;
  return result;
}

std::optional<std::string> refused_scheme(const char* url) {
  struct UrlOwner {
    CURLU* url = curl_url();
    ~UrlOwner() { curl_url_cleanup(url); }
  } parsed;
  if (parsed.url == nullptr) throw std::bad_alloc();
  if (curl_url_set(parsed.url, CURLUPART_URL, url, CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* scheme = nullptr;
  if (curl_url_get(parsed.url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) return std::nullopt;
  std::string text(scheme);
  curl_free(scheme);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (text == "http" || text == "https") return std::nullopt;
  return text;
}

}  // namespace curl_setup
