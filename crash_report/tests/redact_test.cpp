#include "crash_report/redact.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tessaron_error/debug_text.hpp"

namespace crash_report {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

TEST(RedactTest, HidesSecretValuesAndKeepsEverythingElse) {
  const Case cases[] = {
      {"plain text", "Disk is low. required=1 KB", "Disk is low. required=1 KB"},
      {"empty", "", ""},
      {"json member",
       R"({"command":"SetCredentials","user_id":"u1","user_token":"s3cr3t"})",
       R"({"command":"SetCredentials","user_id":"u1","user_token":"[redacted]"})"},
      {"json member with blanks and escapes",
       R"({"user_token" :  "a\"b\\c", "x": 1})",
       R"({"user_token" :  "[redacted]", "x": 1})"},
      {"value ending in an escaped backslash", R"({"user_token":"ab\\","n":2})",
       R"({"user_token":"[redacted]","n":2})"},
      {"cut-off command", R"({"command":"SetCurrentTask","user_token":"s3cr)",
       R"({"command":"SetCurrentTask","user_token":"[redacted])"},
      {"pretty json",
       "{\n  \"user_token\": \"s3cr3t\",\n  \"user_id\": \"u\"\n}",
       "{\n  \"user_token\": \"[redacted]\",\n  \"user_id\": \"u\"\n}"},
      {"bare number", R"({"user_token": 12345, "a": 1})", R"({"user_token": [redacted], "a": 1})"},
      {"json inside a quoted debug text",
       R"(message: "{\"command\":\"SetCredentials\",\"user_token\":\"s3cr3t\",\"user_id\":\"u\"}")",
       R"(message: "{\"command\":\"SetCredentials\",\"user_token\":\"[redacted]\",\"user_id\":\"u\"}")"},
      {"quoted value with an inner quote, one level down",
       R"(m: "{\"user_token\":\"a\\\"b\"}")", R"(m: "{\"user_token\":\"[redacted]\"}")"},
      {"cut-off value inside a quoted text",
       R"(message: "{\"user_token\":\"s3cr" after)", R"(message: "{\"user_token\":\"[redacted]" after)"},
      {"debug form", R"(SetCredentials { user_id: "u", user_token: "s3cr3t" })",
       R"(SetCredentials { user_id: "u", user_token: "[redacted]" })"},
      {"optional in debug form", R"(X { token: Some("s3cr3t") })", R"(X { token: Some("[redacted]") })"},
      {"query", "https://h/p?user_token=s3cr3t&a=1", "https://h/p?user_token=[redacted]&a=1"},
      {"other token names", R"({"access_token":"a1","refreshToken":"r1","TOKEN":"t"})",
       R"({"access_token":"[redacted]","refreshToken":"[redacted]","TOKEN":"[redacted]"})"},
      {"header line", "Authorization: Bearer abc.def\nHost: x", "Authorization: [redacted]\nHost: x"},
      {"header in json", R"({"Authorization":"Basic dXNlcjpwYXNz"})", R"({"Authorization":"[redacted]"})"},
      {"bearer anywhere", "sent with bearer abc-123_x.y then failed", "sent with bearer [redacted] then failed"},
      {"names that only contain the word", R"({"tokens_left":"5","token_type":"Bearer"})",
       R"({"tokens_left":"5","token_type":"Bearer"})"},
      {"name without a value", "the user_token was refused", "the user_token was refused"},
      {"name at the end", "user_token", "user_token"},
      {"separator at the end", "user_token:", "user_token:"},
      {"two secrets", R"(user_token="a" and user_token="b")", R"(user_token="[redacted]" and user_token="[redacted]")"},
      {"non-ascii around", "é user_token=ü€ done", "é user_token=[redacted] done"},
      {"token as an array", R"({"user_token":["s3","cr3t"],"a":1})", R"({"user_token":[redacted],"a":1})"},
      {"token as an object", R"({"user_token": {"v":"s3cr3t","w":[1,"]}"]}, "a":1})",
       R"({"user_token": [redacted], "a":1})"},
      {"token as an array inside a quoted text", R"(m: "{\"user_token\":[\"s3]cr3t\"],\"a\":1}")",
       R"(m: "{\"user_token\":[redacted],\"a\":1}")"},
      {"cut-off array", R"({"user_token":["s3cr)", R"({"user_token":[redacted])"},
      {"cut-off array inside a quoted text", R"(m: "{\"user_token\":[\"s3cr" after)",
       R"(m: "{\"user_token\":[redacted]" after)"},
      {"array form, one element too many", R"(["SetCredentials","u1","s3cr3t","extra"])",
       R"(["SetCredentials","u1","[redacted]","extra"])"},
      {"array form of a task", R"(["SetCurrentTask","a","b","Patch","u","s3cr3t",1])",
       R"(["SetCurrentTask","a","b","Patch","u","[redacted]",1])"},
      {"array form with blanks", "[ \"SetCredentials\" ,\n \"u\" , \"s3cr3t\" ]",
       "[ \"SetCredentials\" ,\n \"u\" , \"[redacted]\" ]"},
      {"array form, token as a number", R"(["SetCredentials","u",12345,1])", R"(["SetCredentials","u",[redacted],1])"},
      {"array form, token as an array", R"(["SetCredentials","u",["s3","cr3t"]])",
       R"(["SetCredentials","u",[redacted]])"},
      {"array form, token as an object", R"(["setcredentials","u",{"t":"s3cr3t"}])",
       R"(["setcredentials","u",[redacted]])"},
      {"array form, elements before the token of other types", R"(["SetCredentials",["u",",\"]"],"s3cr3t"])",
       R"(["SetCredentials",["u",",\"]"],"[redacted]"])"},
      {"array form inside a quoted text", R"(message: "[\"SetCredentials\",\"u\",\"s3cr3t\",1]")",
       R"(message: "[\"SetCredentials\",\"u\",\"[redacted]\",1]")"},
      {"array form, cut off in the token", R"(["SetCredentials","u","s3cr)", R"(["SetCredentials","u","[redacted])"},
      {"array form too short", R"(["SetCredentials","u"])", R"(["SetCredentials","u"])"},
      {"command name elsewhere", R"(["x","SetCredentials","u","t"] SetCredentials("u", "t"))",
       R"(["x","SetCredentials","u","t"] SetCredentials("u", "t"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

// The debug form of a text holding JSON (how a failure quotes a command) must
// lose the token too, at any depth of quoting.
TEST(RedactTest, HidesTokensInNestedDebugForms) {
  const std::string commands[] = {
      R"({"command":"SetCredentials","user_id":"u","user_token":"s3cr3t\"x"})",
      R"({"command":"SetCredentials","user_id":"u","user_token":["s3cr3t\"]",{"k":"s3cr3t"}]})",
      R"({"command":"SetCredentials","user_id":"u","user_token":{"k":["s3cr3t"]}})",
      R"(["SetCredentials","user_id","s3cr3t\"x","one too many"])",
      R"(["SetCurrentTask","a","b","Repair","user_id",["s3cr3t"],{}])",
  };
  for (const std::string& command : commands) {
    std::string text = command;
    for (int depth = 0; depth < 4; ++depth) {
      const std::string out = redact_secrets(text);
      EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << depth << ": " << out;
      EXPECT_NE(out.find("[redacted]"), std::string::npos) << depth << ": " << out;
      EXPECT_NE(out.find("user_id"), std::string::npos) << depth << ": " << out;
      text = "outer: " + tessaron_error::debug_text::quote(text) + " end";
    }
  }
}

// Random texts built from the pieces the scanner reacts to: it must never read
// past the text, and a text without a secret name must come back unchanged.
TEST(RedactTest, RandomTextsAreScannedSafely) {
  const std::uint32_t seed = std::random_device{}();
  std::mt19937 gen(seed);
  const std::vector<std::string> secret = {"user_token", "Authorization", "bearer ", "Basic ", "token",
                                           "SetCredentials", "SetCurrentTask"};
  const std::vector<std::string> plain = {"\\", "\\\"", "\"", ":", "=", " ", "\n", "Some(", "abc", ",",
                                          "}", "]", "{", "[", "&", "user_id", "\xff", "\\u0041"};
  for (int i = 0; i < 20000; ++i) {
    const bool with_secret = i % 2 == 0;
    std::string text;
    const int pieces = static_cast<int>(gen() % 12);
    for (int k = 0; k < pieces; ++k) {
      if (with_secret && gen() % 4 == 0) {
        text += secret[gen() % secret.size()];
      } else {
        text += plain[gen() % plain.size()];
      }
    }
    const std::string out = redact_secrets(text);
    if (!with_secret) {
      ASSERT_EQ(out, text) << "seed " << seed;
    }
  }
}

}  // namespace
}  // namespace crash_report
