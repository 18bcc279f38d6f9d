#include "crash_report/redact.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessaron_error/debug_text.hpp"

namespace crash_report {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

// The names of a small command set, as the owner of its commands declares
// them.
constexpr std::string_view kCommands[] = {"Pause", "Cancel", "SetCredentials", "SetCurrentTask"};
constexpr std::string_view kMembers[] = {"path", "application_id", "branch_id", "action", "user_id", "user_token",
                                         "Patch", "Repair"};
const CommandNames kKnown{"command", kCommands, kMembers};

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
      // Everything after the command name: a rejected array cannot say which
      // of its elements is the token.
      {"array form, one element too many", R"(["SetCredentials","u1","s3cr3t","extra"])",
       R"(["SetCredentials",[redacted]])"},
      {"array form of a task", R"(["SetCurrentTask","a","b","Patch","u","s3cr3t",1])",
       R"(["SetCurrentTask",[redacted]])"},
      {"array form of a task, token in the branch id's place", R"(["SetCurrentTask","1","s3cr3t"])",
       R"(["SetCurrentTask",[redacted]])"},
      {"array form with blanks", "[ \"SetCredentials\" ,\n \"u\" , \"s3cr3t\" ]", "[ \"SetCredentials\" ,\n [redacted] ]"},
      {"array form, token as a number", R"(["SetCredentials","u",12345,1])", R"(["SetCredentials",[redacted]])"},
      {"array form, token as an array", R"(["SetCredentials","u",["s3","cr3t"]])", R"(["SetCredentials",[redacted]])"},
      {"array form, token as an object", R"(["setcredentials","u",{"t":"s3cr3t"}])", R"(["setcredentials",[redacted]])"},
      {"array form, elements of other types",
       R"(["SetCurrentTask",["a",",\"]"],{"b":"]"},"Patch","u","s3cr3t"] after)",
       R"(["SetCurrentTask",[redacted]] after)"},
      {"array form inside a quoted text", R"(message: "[\"SetCredentials\",\"u\",\"s3cr3t\",1]")",
       R"(message: "[\"SetCredentials\",[redacted]]")"},
      {"array form, cut off in the token", R"(["SetCredentials","u","s3cr)", R"(["SetCredentials",[redacted])"},
      {"array form, user id only", R"(["SetCredentials","u"])", R"(["SetCredentials",[redacted]])"},
      {"array form, name only", R"(["SetCredentials"] ["SetCurrentTask","a","b","Patch"])",
       R"(["SetCredentials"] ["SetCurrentTask",[redacted]])"},
      {"command name elsewhere", R"(["x","SetCredentials","u","t"] SetCredentials("u", "t"))",
       R"(["x","SetCredentials","u","t"] SetCredentials("u", "t"))"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

// Names are compared as the JSON text means them, not as its bytes spell
// them: the four texts of a leak report, then further spellings.
TEST(RedactTest, NamesWrittenWithEscapesAreRecognized) {
  const Case cases[] = {
      {"escaped key, trailing comma", R"({"command":"SetCredentials","user_id":"4242","user_\u0074oken":"S",})",
       R"({"command":"SetCredentials","user_id":"4242","user_\u0074oken":"[redacted]",})"},
      {"escaped command name", R"(["SetCr\u0065dentials","4242","S","x"])", R"(["SetCr\u0065dentials",[redacted]])"},
      {"command name wholly escaped",
       R"(["\u0053\u0065\u0074\u0043\u0072\u0065\u0064\u0065\u006E\u0074\u0069\u0061\u006c\u0073","4242","S"])",
       R"(["\u0053\u0065\u0074\u0043\u0072\u0065\u0064\u0065\u006E\u0074\u0069\u0061\u006c\u0073",[redacted]])"},
      {"token in the user id's place", R"(["SetCurrentTask","1","2","Patch","S"])",
       R"(["SetCurrentTask",[redacted]])"},
      {"upper-case hex, escaped slash", R"({"refresh\/\u0054OKEN": "S", "a": 1})",
       R"({"refresh\/\u0054OKEN": "[redacted]", "a": 1})"},
      {"surrogate pair before the name", R"({"\ud83d\uDE00user_token":"S"})", R"({"\ud83d\uDE00user_token":"[redacted]"})"},
      {"lone surrogate in the name", R"({"user_\ud800token":"S"})", R"({"user_\ud800token":"[redacted]"})"},
      {"escaped quote in the name", R"({"a\"token":"S"})", R"({"a\"token":"[redacted]"})"},
      {"escaped name, value cut off", R"({"user_t\u006fken":"S)", R"({"user_t\u006fken":"[redacted])"},
      {"escaped key inside a quoted text", R"(m: "{\"user_\\u0074oken\":\"S\"}")",
       R"(m: "{\"user_\\u0074oken\":\"[redacted]\"}")"},
      {"escaped name inside a quoted text", R"(m: "[\"SetCurrent\\u0054ask\",\"a\",\"b\",\"Patch\",\"u\",\"S\"]")",
       R"(m: "[\"SetCurrent\\u0054ask\",[redacted]]")"},
      {"escaped names of other keys", R"({"user_\u0069d":"u","a\\b":"c","\q":"d"})",
       R"({"user_\u0069d":"u","a\\b":"c","\q":"d"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_secrets(c.input), c.expected) << c.name;
}

// The debug form of a text holding JSON (how a failure quotes a command) must
// lose the token too, at any depth of quoting.
TEST(RedactTest, HidesTokensInNestedDebugForms) {
  struct Command {
    std::string text;
    std::string kept;  // a part that must survive
  };
  const Command commands[] = {
      {R"({"command":"SetCredentials","user_id":"u","user_token":"s3cr3t\"x"})", "user_id"},
      {R"({"command":"SetCredentials","user_id":"u","user_token":["s3cr3t\"]",{"k":"s3cr3t"}]})", "user_id"},
      {R"({"command":"SetCredentials","user_id":"u","user_token":{"k":["s3cr3t"]}})", "user_id"},
      {R"({"command":"SetCredentials","user_id":"u","user_\u0074oken":"s3cr3t"})", "user_id"},
      {R"(["SetCredentials","user_id","s3cr3t\"x","one too many"])", "SetCredentials"},
      {R"(["SetCurrentTask","a","b","Repair","user_id",["s3cr3t"],{}])", "SetCurrentTask"},
      {R"(["SetCr\u0065dentials","4242","s3cr3t"])", "SetCr"},
  };
  for (const Command& c : commands) {
    std::string text = c.text;
    for (int depth = 0; depth < 4; ++depth) {
      const std::string out = redact_secrets(text);
      EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << depth << ": " << out;
      EXPECT_NE(out.find("[redacted]"), std::string::npos) << depth << ": " << out;
      EXPECT_NE(out.find(c.kept), std::string::npos) << depth << ": " << out;
      text = "outer: " + tessaron_error::debug_text::quote(text) + " end";
    }
  }
}

// A command text the reader rejected, as an error report repeats it: by its
// structure and the names the command set knows alone, read the way the
// reader reads it, so that no name, place or spelling shows a value. `scanned`: the
// scan of any text (redact_secrets) hides the token of the raw text too, at
// every depth of quoting. What the report shows passes that scan unchanged,
// so that a crash report repeats it as the host saw it.
TEST(RedactTest, RejectedCommandTextsShowOnlyTheirStructure) {
  struct CommandCase {
    const char* name;
    std::string input;
    std::string expected;
    bool scanned;
  };
  const std::string deep = std::string(200, '[') + R"("s3cr3t")" + std::string(200, ']');
  const CommandCase cases[] = {
      // Texts of leak reports.
      {"escaped key, trailing comma", R"({"command":"SetCredentials","user_id":"4242","user_\u0074oken":"s3cr3t",})",
       R"({"command":"SetCredentials","user_id":"[redacted]","user_token":"[redacted]",})", true},
      {"escaped command name", R"(["SetCr\u0065dentials","4242","s3cr3t","x"])",
       R"(["SetCredentials","[redacted]","[redacted]","[redacted]"])", true},
      {"command name wholly escaped",
       R"(["\u0053\u0065\u0074\u0043\u0072\u0065\u0064\u0065\u006e\u0074\u0069\u0061\u006C\u0073","4242","s3cr3t"])",
       R"(["SetCredentials","[redacted]","[redacted]"])", true},
      {"token in the user id's place", R"(["SetCurrentTask","1","2","Patch","s3cr3t"])",
       R"(["SetCurrentTask","[redacted]","[redacted]","[redacted]","[redacted]"])", true},
      {"token in the branch id's place", R"(["SetCurrentTask","1","s3cr3t"])",
       R"(["SetCurrentTask","[redacted]","[redacted]"])", true},
      {"name in an array of its own", R"([["SetCredentials"],"4242","s3cr3t"])",
       R"([["[redacted]"],"[redacted]","[redacted]"])", false},
      {"misspelt name", R"(["SetCredential","4242","s3cr3t"])", R"(["[redacted]","[redacted]","[redacted]"])",
       false},
      {"token inside another member's text", R"({"command":"Pause","note":"user_id=4242 s3cr3t"})",
       R"({"command":"Pause","[redacted]":"[redacted]"})", false},
      // Names: shown only when known, never a reason to show a value; any
      // other name may be the secret itself.
      {"key in upper-case hex", R"({"USER_TOK\u0045N":"s3cr3t"})", R"({"[redacted]":"[redacted]"})", true},
      {"key after a surrogate pair", R"({"\uD83D\ude00user_token":"s3cr3t"})", R"({"[redacted]":"[redacted]"})",
       true},
      {"name in other letter case", R"(["setcurrenttask","a","b","Patch","u","s3cr3t"])",
       R"(["[redacted]","[redacted]","[redacted]","[redacted]","[redacted]","[redacted]"])", true},
      {"secret in the command's place", R"(["s3cr3t","u"])", R"(["[redacted]","[redacted]"])", false},
      {"secret as the command member's value", R"({"command":"s3cr3t"})", R"({"command":"[redacted]"})", false},
      {"secret glued to a known name", R"(["SetCredentialss3cr3t","u"])", R"(["[redacted]","[redacted]"])", false},
      {"secret glued with escapes", R"({"command":"Pause\u0073\u0033cr3t"})", R"({"command":"[redacted]"})", false},
      {"secret as a member name", R"({"command":"Pause","s3cr3t":1,"x":{"s3\u0063r3t":[{"s3cr3t":2}]}})",
       R"({"command":"Pause","[redacted]":"[redacted]","[redacted]":{"[redacted]":[{"[redacted]":"[redacted]"}]}})",
       false},
      {"known names in escapes of either case, written plainly",
       R"({"\u0063ommand":"P\u0061use","p\u0041th":1,"p\u0061th":2})",
       R"({"command":"Pause","[redacted]":"[redacted]","path":"[redacted]"})", true},
      {"known member name nested", R"({"command":"Cancel","x":[{"branch_id":{"action":"Patch"}}]})",
       R"({"command":"Cancel","[redacted]":[{"branch_id":{"action":"[redacted]"}}]})", true},
      {"command name where a member name goes", R"({"command":"Pause","Pause":1})",
       R"({"command":"Pause","[redacted]":"[redacted]"})", true},
      {"key given twice, before the command", R"({"user_token":"s3cr3t","command":"SetCredentials","user_token":"s3cr3t"})",
       R"({"user_token":"[redacted]","command":"SetCredentials","user_token":"[redacted]"})", true},
      {"escaped command key", R"({"comm\u0061nd":"Pause","x":"s3cr3t"})",
       R"({"command":"Pause","[redacted]":"[redacted]"})", false},
      {"command given twice", R"({"command":"Pause","command":"s3cr3t"})", R"({"command":"Pause","command":"[redacted]"})",
       false},
      {"command of another type", R"({"command":7,"command":"s3cr3t"})", R"({"command":"[redacted]","command":"[redacted]"})",
       false},
      {"command key nested", R"({"x":{"command":"s3cr3t"},"command":"Pause"})",
       R"({"[redacted]":{"command":"[redacted]"},"command":"Pause"})", false},
      {"name not first", R"([1,"s3cr3t"])", R"(["[redacted]","[redacted]"])", false},
      {"a string alone", R"("s3cr3t")", R"("[redacted]")", false},
      {"a number alone", " 42 ", R"( "[redacted]" )", false},
      // Structure: kept at any depth, every value in it hidden on its own.
      {"nested objects and arrays", R"({"command":"Pause","x":{"y":[{"user_\u0074oken":{"v":["s3cr3t"]}}]}})",
       R"({"command":"Pause","[redacted]":{"[redacted]":[{"user_token":{"[redacted]":["[redacted]"]}}]}})", true},
      {"array form nested in a member", R"({"command":["SetCredentials","u",["s3cr3t"]]})",
       R"({"command":["[redacted]","[redacted]",["[redacted]"]]})", true},
      {"blanks everywhere", " {\n\t\"user_token\" :\r\n \"s3cr3t\" , \"command\" : \"SetCredentials\" } ",
       " {\n\t\"user_token\" :\r\n \"[redacted]\" , \"command\" : \"SetCredentials\" } ", true},
      {"authorization", R"({"Authorization":"Bearer s3cr3t"})", R"({"[redacted]":"[redacted]"})", true},
      {"values of every type", R"(["SetCredentials",7,true,null,{"a":"s3cr3t"},-1.5e3,[],{}])",
       R"(["SetCredentials","[redacted]","[redacted]","[redacted]",{"[redacted]":"[redacted]"},"[redacted]",[],{}])", true},
      {"other commands", R"(["Cancel","a","b","c"])", R"(["Cancel","[redacted]","[redacted]","[redacted]"])", true},
      {"escaped names of other keys", R"({"command":"Pause","user_\u0069d":"u","path":"C:\\x\/y"})",
       R"({"command":"Pause","user_id":"[redacted]","path":"[redacted]"})", true},
      {"name only", R"(["SetCredentials"])", R"(["SetCredentials"])", true},
      {"empty", "", "", true},
      // Faults: hidden from the first point that cannot be read on.
      {"cut off in the token", R"({"command":"SetCredentials","user_id":"u","user_token":"s3cr)",
       R"({"command":"SetCredentials","user_id":"[redacted]","user_token":[redacted])", true},
      {"cut off in an escape of the key", R"({"command":"SetCredentials","user_id":"u","user_\u00)",
       R"({"command":"SetCredentials","user_id":"[redacted]"[redacted])", true},
      {"cut off in a nested array", R"({"command":"Pause","x":[1,{"y":"s3cr)",
       R"({"command":"Pause","[redacted]":["[redacted]",{"[redacted]":[redacted])", true},
      {"a quote missing", R"({"command":"SetCredentials","user_id":"u,"user_token":"s3cr3t"})",
       R"({"command":"SetCredentials","user_id":"[redacted]"[redacted])", true},
      {"a quote escaped", R"({"command":"SetCredentials","user_id":"u\","user_token":"s3cr3t"})",
       R"({"command":"SetCredentials","user_id":"[redacted]"[redacted])", true},
      {"invalid escape in the key", R"({"command":"SetCredentials","user_\x74oken":"s3cr3t"})",
       R"({"command":"SetCredentials"[redacted])", false},
      {"invalid escape before the token", R"({"user_id":"\q","user_token":"s3cr3t"})", R"({"user_id":[redacted])",
       true},
      {"invalid escape in the name", R"(["SetCredentials\q","u","s3cr3t"])", R"([[redacted])", false},
      {"bad hex escape", R"(["SetCredentials","\u12G4","s3cr3t"])", R"(["SetCredentials",[redacted])", true},
      {"lone surrogate in the key", R"({"x":1,"user_\ud800token":"s3cr3t"})",
       R"({"[redacted]":"[redacted]"[redacted])", true},
      {"invalid UTF-8 in the key", "{\"x\":1,\"user_\xfftoken\":\"s3cr3t\"}",
       "{\"[redacted]\":\"[redacted]\"[redacted]", true},
      {"number out of range", R"({"command":"Pause","x":1e999,"y":"s3cr3t"})",
       R"({"command":"Pause","[redacted]":[redacted])", false},
      {"token given as a key", R"({"command":"SetCredentials","user_id":"u","s3cr3t"})",
       R"({"command":"SetCredentials","user_id":"[redacted]"[redacted])", false},
      {"colon missing", R"({"command":"SetCredentials","user_token" "s3cr3t"})", R"({"command":"SetCredentials"[redacted])",
       false},
      {"bare word", R"(["SetCredentials","u",s3cr3t])", R"(["SetCredentials","[redacted]",[redacted])", true},
      {"a second value after the command", R"({"command":"Pause"} {"x":"s3cr3t"})", R"({"command":"Pause"}[redacted])",
       false},
      {"nested too deep", R"({"command":"Pause","x":)" + deep + "}",
       R"({"command":"Pause","[redacted]":)" + std::string(126, '[') + "[redacted]", false},
  };
  for (const CommandCase& c : cases) {
    const RedactedCommand redacted = redact_command(c.input, kKnown);
    EXPECT_EQ(redacted.text, c.expected) << c.name;
    std::string shown = c.expected;
    for (int depth = 0; depth < 3; ++depth) {
      EXPECT_EQ(redact_secrets(shown), shown) << c.name << ", depth " << depth;
      shown = "outer: " + tessaron_error::debug_text::quote(shown) + " end";
    }
    if (!c.scanned) continue;
    std::string text = c.input;
    for (int depth = 0; depth < 4; ++depth) {
      const std::string out = redact_secrets(text);
      EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << c.name << ", depth " << depth << ": " << out;
      text = "outer: " + tessaron_error::debug_text::quote(text) + " end";
    }
  }
}

// The command's name a rejected text shows, decoded: the only value a
// reader's failure may quote, and only a known one.
TEST(RedactTest, TheCommandsNameIsTheOnlyValueShown) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"(["SetCredentials","u"])", "SetCredentials"},
      {R"(["SetCurr\u0065ntTask","a","b","Fix","u","t"])", "SetCurrentTask"},
      {R"({"comm\u0061nd":"Pa\u0075se","x":1})", "Pause"},
      {R"({"x":1,"command":"resume","command":"Pause"})", std::nullopt},
      {R"(["SetCredentialsS3CR3T","u"])", std::nullopt},
      {R"(["pause"])", std::nullopt},
      {R"({"x":["setcredentials"]})", std::nullopt},
      {R"({"command":["Pause"]})", std::nullopt},
      {R"([1,"SetCredentials"])", std::nullopt},
      {R"("Pause")", std::nullopt},
      {R"(["Pause)", std::nullopt},
      {R"({"command":"Pause)", std::nullopt},
  };
  for (const auto& [text, name] : cases) EXPECT_EQ(redact_command(text, kKnown).command_name, name) << text;
}

// Without names to show (a caller that knows of no command set), a command
// text keeps its structure alone.
TEST(RedactTest, WithNoNamesKnownOnlyTheStructureIsShown) {
  const RedactedCommand array = redact_command(R"(["Pause",{"command":"x","path":[1]}])");
  EXPECT_EQ(array.text, R"(["[redacted]",{"[redacted]":"[redacted]","[redacted]":["[redacted]"]}])");
  EXPECT_EQ(array.command_name, std::nullopt);
  const RedactedCommand object = redact_command(R"({"command":"Pause"})");
  EXPECT_EQ(object.text, R"({"[redacted]":"[redacted]"})");
  EXPECT_EQ(object.command_name, std::nullopt);
}

// Long and deeply nested texts: both ways of hiding run through without
// recursion or scanning again and again (either would crash or not end in
// the test's time).
TEST(RedactTest, LongAndDeepTextsAreHandled) {
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += R"(["SetCurrentTask",)";
  nested += R"("a","b","Patch","u","s3cr3t")";
  EXPECT_EQ(redact_secrets(nested).find("s3cr3t"), std::string::npos);
  EXPECT_EQ(redact_command(nested, kKnown).text.find("s3cr3t"), std::string::npos);

  std::string wide = R"({"command":"SetCredentials")";
  std::string expected = wide;
  for (int i = 0; i < 20000; ++i) {
    wide += R"(,"user_\u0074oken":"s3cr3t","x":["SetCredentials","u","s3cr3t"])";
    expected += R"(,"user_token":"[redacted]","[redacted]":["[redacted]","[redacted]","[redacted]"])";
  }
  wide += "}";
  expected += "}";
  EXPECT_EQ(redact_secrets(wide).find("s3cr3t"), std::string::npos);
  EXPECT_TRUE(redact_command(wide, kKnown).text == expected);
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
