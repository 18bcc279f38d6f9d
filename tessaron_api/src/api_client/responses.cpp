/*
 * Builds the signed download URL of a chunk: `download_url` writes the path and
 * `append_signed_query` adds the query to the same string.
 */
#include "tessaron/api_client/responses.hpp"

#include <charconv>

#include "tessaron_http/form_urlencoded.hpp"

namespace tessaron::api_client::responses {

void DownloadSignature::append_signed_query(std::string& out, std::string_view user_id) const {
  // The longest int32, -2147483648, takes 11 characters.
  char digits[16];
  const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), expires);
  (void)ec;  // an int32 always fits
  out += "user_id=";
  tessaron_http::append_form_encoded(out, user_id);
  out += "&expires=";
  out.append(digits, end);
  out += "&signature=";
  tessaron_http::append_form_encoded(out, signature);
  out += "&manifest_id=";
  tessaron_http::append_form_encoded(out, manifest_id);
  out += "&branch_id=";
  tessaron_http::append_form_encoded(out, branch_id);
}

std::string DownloadSignature::download_url(std::string_view hash) const {
  std::string url;
  // The 96 covers the 67 characters of fixed text and up to 11 for `expires`. Form encoding can
  // lengthen the values, in which case the string simply grows.
  url.reserve(endpoint.size() + application_id.size() + hash.size() + user_id.size() + signature.size() +
              manifest_id.size() + branch_id.size() + 96);
  url += endpoint;
  url += "/apps/";
  url += application_id;
  url += "/blocks/";
  url += hash;
  url += '?';
  append_signed_query(url, user_id);
  return url;
}

}  // namespace tessaron::api_client::responses
