// The credentials with which the engine calls the store's web API.
//
// Two variants: `PlainCredentials` (the user id and the token the host hands
// over; the Authorization header is the token itself) and `OAuth2Credentials`
// (user id, access token, refresh token; the header is "Bearer " and the
// access token). The host only ever hands over plain credentials; OAuth2
// credentials come from `token_request` (oauth2.hpp).
//
// Secrets: the debug text of any credentials value is exactly "Credentials",
// so that neither the user id nor a token reaches a log line through it.
//
// JSON form (for a caller that keeps credentials in `CREDENTIALS_FILE`; the
// engine itself never reads or writes it): an object with one key naming the
// variant, whose value holds that variant's fields:
//   {"PlainCredentials": {"user_id": "...", "token": "..."}}
//   {"OAuth2Credentials": {"user_id": "...", "access_token": "...", "refresh_token": "..."}}
// Another key fails with "unknown variant `x`, expected `PlainCredentials` or
// `OAuth2Credentials`", a second key with "invalid length 2, expected 1
// element in map"; the fields follow the record rules of the JSON layer.
//
// Thread rule: plain values; `refresh` blocks its calling thread.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "tessaron_http/request.hpp"
#include "tessaron_json/codec.hpp"

namespace tessaron::credentials {

// The file name under which a caller of the library keeps credentials.
inline constexpr std::string_view CREDENTIALS_FILE = "credentials.json";

struct PlainCredentials {
  std::string user_id;
  std::string token;
  friend bool operator==(const PlainCredentials&, const PlainCredentials&) = default;
};

struct OAuth2Credentials {
  std::string user_id;
  std::string access_token;
  std::string refresh_token;
  friend bool operator==(const OAuth2Credentials&, const OAuth2Credentials&) = default;
};

class Credentials {
 public:
  using Variant = std::variant<PlainCredentials, OAuth2Credentials>;

  Credentials(PlainCredentials plain) : value_(std::move(plain)) {}    // NOLINT: a variant converts
  Credentials(OAuth2Credentials oauth2) : value_(std::move(oauth2)) {}  // NOLINT: a variant converts

  const Variant& value() const noexcept { return value_; }
  const PlainCredentials* plain() const noexcept { return std::get_if<PlainCredentials>(&value_); }
  const OAuth2Credentials* oauth2() const noexcept { return std::get_if<OAuth2Credentials>(&value_); }

  // The user id of either variant.
  const std::string& user_id() const noexcept;

  // Valid credentials for `endpoint` (the API base URL, no trailing slash):
  //   plain: the same values, no request;
  //   OAuth2: `check_token` with the access token; on success the same
  //   values; on any other failure of the check (dropped) the result of
  //   `token_request(endpoint, "refresh_token", refresh_token)`.
  // Every request watches `interrupted` (tessaron_http/request.hpp).
  // Throws: the failures of `token_request` (oauth2.hpp); `Interrupted` when
  // a request was interrupted.
  Credentials refresh(std::string_view endpoint, const tessaron_http::InterruptCheck& interrupted = {}) const;

  friend bool operator==(const Credentials&, const Credentials&) = default;

 private:
  Variant value_;
};

// "Credentials", whatever the value.
inline std::string debug_string(const Credentials&) { return "Credentials"; }
inline std::string debug_string(const PlainCredentials&) { return "Credentials"; }
inline std::string debug_string(const OAuth2Credentials&) { return "Credentials"; }

}  // namespace tessaron::credentials

template <>
struct tessaron_json::Codec<tessaron::credentials::Credentials> {
  static tessaron::credentials::Credentials read(Reader& r);
  static void write(Writer& w, const tessaron::credentials::Credentials& value);
  static std::string debug(const tessaron::credentials::Credentials&) { return "Credentials"; }
  static std::string expected() { return "enum Credentials"; }
};
