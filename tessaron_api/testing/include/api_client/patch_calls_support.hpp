// Test support shared by the tests of the patch-side calls and the request
// signer: a client on the fake store with a fake clock, and the pieces of the
// store's answers those tests script.
//
// Thread rule: test code, one thread.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "api_client/fake_timing.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_testing/fake_store.hpp"

namespace tessaron::api_client::test_support {

inline constexpr std::string_view kUserId = "user-7";
inline constexpr std::string_view kToken = "plain-token";

// The kind of the outermost failure, UnknownError for a foreign one.
inline tessaron_error::Kind kind_of(const tessaron_error::Error& e) {
  const auto* k = e.as<tessaron_error::TessaronError>();
  return k ? k->kind() : tessaron_error::Kind::UnknownError;
}

// One entry of a signature answer.
inline std::string signature_entry(std::string_view manifest_id, std::string_view signature,
                                   std::string_view endpoint, long expires = 1900000000) {
  return "\"" + std::string(manifest_id) + "\":{\"expires\":" + std::to_string(expires) + ",\"signature\":\"" +
         std::string(signature) + "\",\"endpoint\":\"" + std::string(endpoint) + "\"}";
}

// A signature answer: each manifest id signed "<id>-<tag>", served by `endpoint`.
inline tessaron_testing::FakeAnswer signature_answer(const std::vector<std::string>& manifest_ids,
                                                     const std::string& tag, std::string_view endpoint) {
  std::string body = "{";
  for (const std::string& id : manifest_ids) {
    if (body.size() > 1) body += ",";
    body += signature_entry(id, id + "-" + tag, endpoint);
  }
  return tessaron_testing::FakeAnswer::json(200, body + "}");
}

// A fake store and a client of it (plain credentials `kUserId`/`kToken`) whose
// retries sleep on a fake clock.
class StoreClientTest : public ::testing::Test {
 protected:
  tessaron_testing::FakeStore store;
  std::shared_ptr<FakeTiming> timing = FakeTiming::seeded(std::random_device{}());

  ApiClient client() const {
    return ApiClient(config::Config{store.url(), credentials::PlainCredentials{std::string(kUserId),
                                                                                std::string(kToken)}},
                     timing);
  }
};

}  // namespace tessaron::api_client::test_support
