// The address of a crash-report project at the ingestion service, and the
// request details derived from it.
//
// Form: SCHEME "://" PUBLIC_KEY [":" SECRET] "@" HOST [":" PORT] "/" [PATH "/"] PROJECT_ID
//   https://0123456789abcdef0123456789abcdef@reports.example.com/4242
// SCHEME is "http" or "https"; PUBLIC_KEY (and SECRET) are not empty; HOST
// is a name or an IPv4 address; PROJECT_ID is decimal digits; PORT is 1 to
// 65535; keys, host and path segments hold only letters, digits and "-._~".
//
// Events are posted to the project's envelope endpoint
//   SCHEME "://" HOST [":" PORT] "/" [PATH "/"] "api/" PROJECT_ID "/envelope/"
// with the header
//   X-Sentry-Auth: Sentry sentry_version=7, sentry_client=CLIENT, sentry_key=PUBLIC_KEY
// (and ", sentry_secret=SECRET" when the address carries one).
//
// Thread rule: a plain value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crash_report {

class Dsn {
 public:
  // The address, or nullopt when `text` is not of the form above.
  static std::optional<Dsn> parse(std::string_view text);

  const std::string& public_key() const noexcept { return public_key_; }
  const std::string& host() const noexcept { return host_; }
  const std::string& project_id() const noexcept { return project_id_; }

  std::string envelope_url() const;
  // The value of the X-Sentry-Auth header; `client` names this client and
  // its version ("name/1.0.0").
  std::string auth_header(std::string_view client) const;
  // The address as it was given.
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string public_key_;
  std::string secret_key_;
  std::string host_;  // with ":PORT" when one was given
  std::string path_;  // "" or "a/b/" (always ending in "/")
  std::string project_id_;
};

}  // namespace crash_report
