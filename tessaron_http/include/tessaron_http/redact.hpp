// Keeping the user's tokens out of log lines and failure texts.
//
// Some requests carry a token in their query: the token request sends the
// refresh token as "refresh_token" and "code", an authorization callback
// carries "code", and some servers take "access_token". Wherever the HTTP
// layer puts a URL into a failure text or a log line it passes it through
// `redact_url`, which replaces the value of each such query key by
// `kRedactedMarker`. Signed download URLs carry a signature, not the user's
// token, and come out whole. Header values are never logged at all
// (headers.hpp).
//
// Thread rule: pure functions.
#pragma once

#include <string>
#include <string_view>

namespace tessaron_http {

inline constexpr std::string_view kRedactedMarker = "[redacted]";

// The query keys whose values are secrets.
inline constexpr std::string_view kTokenQueryKeys[] = {"refresh_token", "code", "access_token"};

// `text` (a URL, or a message that holds URLs) with the value of every token
// key (after "?" or "&", any case, followed by "=") replaced by the marker. A
// value ends at "&", "#", white space, a quote, ")" or the end of the text.
std::string redact_url(std::string_view text);

}  // namespace tessaron_http
