/*
 * Checks how JSON text becomes a `Config`, with its optional nested `SentryConfig`, and how a
 * `Config` is printed for debugging. Valid texts go through `Config::read` and are compared by
 * value, while rejected ones go through `failure_of`, which hands back the error so that its exact
 * text can be compared. Both an object with named keys and an array with values in a fixed order
 * are accepted. The tests share only the constant `kEmpty`, so they can run in any order.
 */
#include "corvane_tessaron/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/testing/conformance.hpp"

namespace corvane_tessaron::application_manager {
namespace {

using error_utils::SentryConfig;
using tessaron_error::testing::failure_of;

TEST(ConfigJson, ConformanceRows) {
  tessaron_json::testing::Conformance table;
  table.add("Config", tessaron_json::testing::record_reader<Config>());
  // Zero rows would otherwise pass without checking anything.
  EXPECT_GT(table.expect_registered_rows(), 0u);
}

// Holds the five required keys and leaves out `sentry`, the one key that may be absent.
constexpr const char* kEmpty = R"({"user_token":"","user_id":"","api_endpoint":"","install_paths":[],"platform":""})";

TEST(ConfigJson, AConfigurationOfEmptyValuesIsValid) {
  const Config empty = Config::read(kEmpty);
  EXPECT_EQ(empty, Config{});
  EXPECT_FALSE(empty.sentry.has_value());
  // A null "sentry", and unknown keys of any kind, read the same.
  for (const char* text : {
           R"({"user_token":"","user_id":"","api_endpoint":"","install_paths":[],"platform":"","sentry":null})",
           R"({"extra":{"a":[1,{"b":null}]},"user_token":"","user_id":"","api_endpoint":"","install_paths":[],"platform":"","USER_ID":5})",
           " \n[\"\",\"\",\"\",[],\"\",null]\t",
       }) {
    // The array text gives its values in the order token, user id, endpoint, paths, platform,
    // sentry. `USER_ID` differs in case from `user_id`, so it counts as unknown and its number 5
    // raises no type error.
    EXPECT_EQ(Config::read(text), empty) << text;
  }
}

TEST(ConfigJson, ValuesAreReadAsGiven) {
  const Config config = Config::read(R"({
    "platform": "linux", "install_paths": ["/games", "relative", ""], "api_endpoint": "https://api.example",
    "user_id": "u1", "user_token": "t\u00e9",
    "sentry": {"email": null, "environment": "prod", "build_number": "77", "user_name": "Ann", "other": 1}})");
  EXPECT_EQ(config.user_token, "t\xc3\xa9");
  EXPECT_EQ(config.user_id, "u1");
  EXPECT_EQ(config.api_endpoint, "https://api.example");
  // Relative and empty paths are kept, in order; reading does not validate them.
  EXPECT_EQ(config.install_paths, (std::vector<std::string>{"/games", "relative", ""}));
  EXPECT_EQ(config.platform, "linux");
  ASSERT_TRUE(config.sentry.has_value());
  // The null `email` and the member missing from the text both become `nullopt`, and the unknown
  // key `other` is dropped.
  EXPECT_EQ(*config.sentry, (SentryConfig{"prod", "77", std::nullopt, "Ann", std::nullopt}));
}

// Each failure names what is wrong and where reading stopped.
TEST(ConfigJson, FailuresNameTheKeyAndPosition) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1. A missing field is reported at the closing brace of its own object: in
  // the first row the inner `}` is column 92, the outer one 93. A duplicate is reported at the end
  // of the second key, before its value is read. A seventh array element counts as trailing
  // characters, while too few elements give a length error at the closing bracket.
  const Case cases[] = {
      {R"({"user_token":"","user_id":"","api_endpoint":"","install_paths":[],"platform":"","sentry":{}})",
       "missing field `environment` at line 1 column 92"},
      {R"({"user_token":"","user_id":"","api_endpoint":"","install_paths":[],"platform":"","sentry":{"environment":"e"}})",
       "missing field `build_number` at line 1 column 109"},
      {R"({"user_token":"","api_endpoint":"","install_paths":[]})", "missing field `user_id` at line 1 column 54"},
      {R"({"user_token":"","User_Id":"","api_endpoint":"","install_paths":[],"platform":""})",
       "missing field `user_id` at line 1 column 81"},
      {R"({"user_token":"","user_id":7,"api_endpoint":"","install_paths":[],"platform":""})",
       "invalid type: integer `7`, expected a string at line 1 column 28"},
      {R"({"user_token":"","user_id":"","api_endpoint":"","install_paths":"/games","platform":""})",
       "invalid type: string \"/games\", expected a sequence at line 1 column 72"},
      {R"({"user_token":"","user_id":"","api_endpoint":"","install_paths":[],"platform":"x","platform":"x"})",
       "duplicate field `platform` at line 1 column 92"},
      {R"({"user_token":"","user_id":"","api_endpoint":"","install_paths":[],"platform":""} x)",
       "trailing characters at line 1 column 83"},
      {R"(["","","",[],""])", "invalid length 5, expected struct Config with 6 elements at line 1 column 16"},
      {R"(["","","",[],"",null,1])", "trailing characters at line 1 column 22"},
      {R"(["","","",[],"",["e","1","u","n"]])",
       "invalid length 4, expected struct SentryConfig with 5 elements at line 1 column 33"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\"config\"", "invalid type: string \"config\", expected struct Config at line 1 column 8"},
  };
  for (const auto& c : cases) {
    const tessaron_error::Error e = failure_of([&] { Config::read(c.text); });
    EXPECT_EQ(e.display(), c.message) << c.text;
  }
}

TEST(ConfigJson, ArrayFormWithSentryReadsLikeTheObject) {
  // The three trailing nulls in the array match keys that the object form simply omits.
  EXPECT_EQ(Config::read(R"(["t","u","e",["/a"],"p",["env","1",null,null,null]])"),
            Config::read(R"({"user_token":"t","user_id":"u","api_endpoint":"e","install_paths":["/a"],"platform":"p",
                             "sentry":{"environment":"env","build_number":"1"}})"));
}

TEST(ConfigJson, TheDebugFormHidesTheUserToken) {
  const Config config = Config::read(
      R"({"user_token":"s3cr3t","user_id":"u","api_endpoint":"","install_paths":[],"platform":""})");
  const std::string debug = tessaron_json::debug_string(config);
  EXPECT_EQ(debug.find("s3cr3t"), std::string::npos) << debug;
  // The key must still be printed with the placeholder, so dropping the field altogether would
  // fail too.
  EXPECT_NE(debug.find("user_token: \"[redacted]\""), std::string::npos) << debug;
  EXPECT_NE(debug.find("user_id: \"u\""), std::string::npos) << debug;
}

}  // namespace
}  // namespace corvane_tessaron::application_manager
