// Test support for the build-publishing calls of the API client: one
// description of each call with fixed arguments, so that tables of statuses,
// retry rules and request checks run over all of them alike, and a fixture
// with the fake store and a fake clock.
//
// Outcome texts: "ok " and the result (see each call's `run`), or the kind
// of a TessaronError (the type name of any other failure), ": " and the
// failure's display text, with the store's URL written "{url}".
//
// Thread rule: test code, one thread.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api_client/fake_timing.hpp"
#include "tessaron/api_client/client.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_testing/fake_store.hpp"

namespace tessaron::api_client::test_support {

// The arguments every call is made with.
inline constexpr std::uint64_t kApplicationId = 7;
inline constexpr std::uint64_t kBranchId = 8;
inline constexpr std::uint64_t kTargetBranchId = 9;
inline constexpr std::uint64_t kBuildId = 42;
inline constexpr std::string_view kBuildIdText = "b-1";

// Answer bodies the calls accept.
inline constexpr std::string_view kBuildJson =
    R"({"id":"11","manifests":[],"status":"READY","application_id":"7"})";
inline constexpr std::string_view kBranchJson = R"({"id":"8","name":"main","created_at":"t"})";
inline constexpr std::string_view kLabelJson = R"({"id":"3","name":"base","application_id":"7"})";

struct StoreCall {
  std::string name;
  std::string method;
  // The path the store sees for the fixed arguments.
  std::string path;
  // "single", "retried" (4 attempts) or "create_files" (6 attempts).
  std::string attempts;
  // Runs the call; its result as text.
  std::function<std::string(client::ApiClient&)> run;
};

// Every call, in the order of the two parts of build publishing.
const std::vector<StoreCall>& store_calls();
const StoreCall& store_call(std::string_view name);

// "ok <result>" or "<kind or type>: <display>", `url` replaced by "{url}".
std::string outcome(const StoreCall& call, client::ApiClient& api, const std::string& url);

// The kind of a TessaronError, or UnknownError for any other failure.
tessaron_error::Kind kind_of(const tessaron_error::Error& e);

class StoreCallTest : public ::testing::Test {
 protected:
  tessaron_testing::FakeStore store;
  std::shared_ptr<FakeTiming> timing = FakeTiming::seeded(std::random_device{}());

  client::ApiClient client_for(std::string endpoint);
  client::ApiClient client() { return client_for(store.url()); }
  std::string outcome_of(const StoreCall& call) {
    client::ApiClient api = client();
    return outcome(call, api, store.url());
  }
};

}  // namespace tessaron::api_client::test_support
