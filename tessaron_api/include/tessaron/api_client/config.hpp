// `Config`: what an `ApiClient` is built from (not the host's engine
// configuration): the API base URL and the credentials the client starts with.
//
// Thread rule: a plain value.
#pragma once

#include <string>

#include "tessaron/credentials/credentials.hpp"

namespace tessaron::api_client::config {

struct Config {
  // The base URL of the store's web API, without a trailing slash; every call
  // appends its path to it as text.
  std::string api_endpoint;
  credentials::Credentials credentials;

  // The settings of one operation from what the host last set: plain
  // credentials of `user_id` and `user_token`. Never fails.
  static Config new_from_client(std::string user_token, std::string user_id, std::string api_endpoint) {
    return Config{std::move(api_endpoint),
                  credentials::PlainCredentials{std::move(user_id), std::move(user_token)}};
  }
};

}  // namespace tessaron::api_client::config
