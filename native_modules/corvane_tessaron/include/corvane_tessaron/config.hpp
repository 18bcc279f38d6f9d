// The engine's configuration: the JSON text the host hands to
// `tessaron_create`, read once and then owned by the application manager.
//
// Format (one JSON object; keys matched exactly, in any order):
//
//   key               JSON value           required   drives
//   "user_token"      string               yes        the token of every update's and repair's credentials
//   "user_id"         string               yes        the user of the same credentials
//   "api_endpoint"    string               yes        the base address of the store's web API
//   "install_paths"   [string...]          yes        the directories searched at start, in order
//   "platform"        string               yes        handed to every update, repair and launch setup
//   "sentry"          SentryConfig or null no         crash reporting; absent or null: none
//
//   SentryConfig:
//   "environment"     string               yes        the environment of every crash report
//   "build_number"    string               yes        the report tag "js_build_number"
//   "user_id"         string or null       no         the report user's id
//   "user_name"       string or null       no         the report user's name
//   "email"           string or null       no         the report user's e-mail address
//
// Reading: only presence and JSON types are checked (empty strings and any
// path are accepted); unknown keys are skipped whatever their value; a known
// key given twice fails; after the object the first missing required key in
// the order above is reported; only whitespace may follow the value. Either
// record may also be given as an array of its values in the order above: six
// elements for Config (the last may be null), five for SentryConfig; a
// shorter array fails with "invalid length N, expected struct Config with 6
// elements" (or "struct SentryConfig with 5 elements"), a longer one too.
// Every failure is the JSON reader's, with line and column, and yields no
// configuration at all. There are no defaults.
//
// The "user_id" inside "sentry" is independent of the top-level one. The
// engine never writes its configuration back; the debug form shows the user
// token as "[redacted]".
//
// Thread rule: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaron_json/codec.hpp"

namespace corvane_tessaron::error_utils {

struct SentryConfig {
  std::string environment;
  std::string build_number;
  std::optional<std::string> user_id;
  std::optional<std::string> user_name;
  std::optional<std::string> email;

  friend bool operator==(const SentryConfig&, const SentryConfig&) = default;
};

}  // namespace corvane_tessaron::error_utils

namespace corvane_tessaron::application_manager {

struct Config {
  std::string user_token;
  std::string user_id;
  std::string api_endpoint;
  std::vector<std::string> install_paths;
  std::string platform;
  std::optional<error_utils::SentryConfig> sentry;

  // Reads the configuration text.
  // Throws: tessaron_error::Error holding the JSON reader's failure
  // (tessaron_json::JsonError); nothing is filled in on failure.
  static Config read(std::string_view text);

  friend bool operator==(const Config&, const Config&) = default;
};

// A text read and written as a JSON string whose debug form hides it.
struct SecretText {
  static std::string read(tessaron_json::Reader& r) { return tessaron_json::Codec<std::string>::read(r); }
  static void write(tessaron_json::Writer& w, const std::string& v) { tessaron_json::Codec<std::string>::write(w, v); }
  static std::string debug(const std::string& v);
};

}  // namespace corvane_tessaron::application_manager

template <>
struct tessaron_json::Record<corvane_tessaron::error_utils::SentryConfig> {
  using T = corvane_tessaron::error_utils::SentryConfig;
  static constexpr std::string_view name = "SentryConfig";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("environment", &T::environment),
      tessaron_json::required("build_number", &T::build_number),
      tessaron_json::optional("user_id", &T::user_id),
      tessaron_json::optional("user_name", &T::user_name),
      tessaron_json::optional("email", &T::email));
};

template <>
struct tessaron_json::Record<corvane_tessaron::application_manager::Config> {
  using T = corvane_tessaron::application_manager::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto fields = std::make_tuple(
      tessaron_json::required("user_token", &T::user_token, corvane_tessaron::application_manager::SecretText{}),
      tessaron_json::required("user_id", &T::user_id),
      tessaron_json::required("api_endpoint", &T::api_endpoint),
      tessaron_json::required("install_paths", &T::install_paths),
      tessaron_json::required("platform", &T::platform),
      tessaron_json::optional("sentry", &T::sentry));
};
