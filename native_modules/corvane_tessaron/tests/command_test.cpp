/*
 * Checks how `Command::read` turns JSON text into a command, and the message and position it
 * reports when it cannot. A command is either an object whose `command` member names it, or an
 * array with the name first and the fields after it in fixed order. `outcome` condenses a failure
 * into one string, so a table row can state message and position together. Further tests probe the
 * nesting limit, compare the commands read from good texts, read written commands back and check
 * the debug text.
 */
#include "corvane_tessaron/command.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/testing/conformance.hpp"
#include "tessaron_testing/address_space.hpp"

namespace corvane_tessaron::command {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// `Command` and outside the unnamed one. A failed comparison then prints the debug text, which
// hides the user token.
void PrintTo(const Command& command, std::ostream* os) { *os << tessaron_json::debug_string(command); }

namespace {

using tessaron::message::TaskAction;
using tessaron_error::testing::failure_of;
using tessaron_json::JsonError;

TEST(CommandJson, ConformanceRows) {
  tessaron_json::testing::Conformance table;
  // The name given here selects the rows that the reader is run on.
  table.add("Command", tessaron_json::testing::record_reader<Command>());
  // Without this check a table that has no rows for "Command" would pass without testing anything.
  EXPECT_GT(table.expect_registered_rows(), 0u);
}

// "<message>" for a failure without position, "<message> @L:C" otherwise.
std::string outcome(std::string_view text) {
  // Expects the text to fail; it is meant only for texts that cannot be read.
  const tessaron_error::Error e = failure_of([&] { Command::read(text); });
  const auto* json = e.as<JsonError>();
  // An error of another type becomes a text that matches no expected row, so the mismatch shows
  // what was thrown instead of following a null pointer.
  if (json == nullptr) return "not a JSON failure: " + e.display();
  // Both numbers must be 0 to mean "no position". Column 0 alone is a real position: the empty
  // text fails at 1:0, before any character was read.
  if (json->line() == 0 && json->column() == 0) return json->message();
  return json->message() + " @" + std::to_string(json->line()) + ":" + std::to_string(json->column());
}

// The reader lists the names in exactly this order in its message, so a command that is added,
// renamed or moved changes this text too.
const std::string kAllNames =
    "`QueryDirectory`, `Resume`, `Pause`, `SetTargetManifest`, `SetCurrentTask`, `SetCredentials`, "
    "`Uninstall`, `Cancel`, `RunLaunchSetup`";

// The required members of a `SetTargetManifest`, without braces, name or icon. Rows can thus put
// the name before or after them, add an icon or repeat a member, and supply the commas themselves.
constexpr const char* kTarget =
    R"("application_id":"a","application_name":"n","branch_id":"b","build_id":"1","manifest_ids":[],"install_path":"/g")";
// Leaves out `action`, the member these rows vary: missing, a string, a map, or a value of the
// wrong type.
constexpr const char* kTask = R"("application_id":"a","branch_id":"b","user_id":"u","user_token":"t")";

// Every family of reading failure, with its message and position: failures
// of the command's own object carry where reading stopped, payload failures
// carry none.
TEST(CommandJson, ReadingFailuresNameTheFaultAndWhereReadingStopped) {
  // Rows with an unknown member "x" show that its value is skipped but must still be valid JSON:
  // `01` fails at column 25, on the digit after the zero, although `Pause` has no use for "x".
  struct Case {
    std::string text;
    // A row without "@" also asserts that the failure has no position, since `outcome` would
    // otherwise append one.
    std::string expected;
  };
  // Lines and columns count from 1, and the column is that of the last character looked at. In the
  // row with two `command` members the second key spans columns 20 to 28, and the duplicate is
  // reported at 28, its closing quote. In the array form the lengths count the fields without the
  // name, so `["Resume",1]` has length 1; too few fields are reported with the struct's name, too
  // many with the number of elements expected in the sequence.
  const Case cases[] = {
      // the command's own object
      {"", "EOF while parsing a value @1:0"},
      {" \n\t", "EOF while parsing a value @2:1"},
      {"hello", "expected value @1:1"},
      {"5", "invalid type: integer `5`, expected internally tagged enum @1:1"},
      {"null", "invalid type: null, expected internally tagged enum @1:4"},
      {R"("Pause")", "invalid type: string \"Pause\", expected internally tagged enum @1:7"},
      {"{}", "missing field `command` @1:2"},
      {"[]", "missing field `command` @1:2"},
      {R"({"x":1})", "missing field `command` @1:7"},
      {R"({"command":"Pause","command":"Resume"})", "duplicate field `command` @1:28"},
      {R"({"command":"pause"})", "unknown variant `pause`, expected one of " + kAllNames + " @1:18"},
      {R"({"command":"Stop"})", "unknown variant `Stop`, expected one of " + kAllNames + " @1:17"},
      {R"({"command":""})", "unknown variant ``, expected one of " + kAllNames + " @1:13"},
      {R"({"command":5})", "invalid type: integer `5`, expected variant identifier @1:12"},
      {R"({"command":{"Pause":null}})", "invalid type: map, expected variant identifier @1:11"},
      {R"({"command":"Pause"} {})", "trailing characters @1:21"},
      {R"({"command":"Pause"})" "\n x", "trailing characters @2:2"},
      {R"({"command":"Pause",})", "trailing comma @1:20"},
      {R"({"command":"Pause")", "EOF while parsing an object @1:18"},
      {R"({"command":"Pa)", "EOF while parsing a string @1:14"},
      {R"({"command" "Pause"})", "expected `:` @1:12"},
      {R"({"command":"Pause" "x":1})", "expected `,` or `}` @1:20"},
      {R"({command:"Pause"})", "key must be a string @1:2"},
      {R"({"command":"Pause","x":[1 2]})", "expected `,` or `]` @1:27"},
      {R"({"command":"Pause","x":tru})", "expected ident @1:27"},
      {R"({"command":"Pause","x":"\q"})", "invalid escape @1:26"},
      {R"({"command":"Pause","x":01})", "invalid number @1:25"},
      {R"({"command":"Pause","x":1e400})", "number out of range @1:28"},
      {R"({"command":"Pause","x":"\ud800x"})", "unexpected end of hex escape @1:31"},
      {R"({"command":"Pause","x":"\u12"})", "invalid escape @1:29"},
      {"{\"command\":\"Pause\",\"x\":\"\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string @1:25"},
      {R"({"command":"Pause","x":"\udc00"})", "lone leading surrogate in hex escape @1:30"},
      {"{\"command\":\"Pause\",\"x\":\"\xff\"}", "invalid unicode code point @1:26"},
      {"[\"Resume\"]x", "trailing characters @1:11"},
      {"[5]", "invalid type: integer `5`, expected variant identifier @1:2"},
      // the payload
      {R"({"command":"QueryDirectory"})", "missing field `path`"},
      {R"({"command":"QueryDirectory","path":null})", "invalid type: null, expected a string"},
      {R"({"command":"QueryDirectory","path":["/"]})", "invalid type: sequence, expected a string"},
      {R"({"command":"QueryDirectory","path":{}})", "invalid type: map, expected a string"},
      {R"({"command":"QueryDirectory","path":true})", "invalid type: boolean `true`, expected a string"},
      {R"({"command":"QueryDirectory","path":-2})", "invalid type: integer `-2`, expected a string"},
      {R"({"command":"QueryDirectory","path":"/a","path":"/b"})", "duplicate field `path`"},
      {R"({"command":"SetTargetManifest","application_id":"a"})", "missing field `application_name`"},
      {std::string(R"({"command":"SetTargetManifest",)") + kTarget + R"(,"manifest_ids":[]})",
       "duplicate field `manifest_ids`"},
      {R"({"command":"SetTargetManifest","application_id":"a","application_name":"n","branch_id":"b","build_id":"1","manifest_ids":null,"install_path":"/g"})",
       "invalid type: null, expected a sequence"},
      {R"({"command":"SetTargetManifest","application_id":"a","application_name":"n","branch_id":"b","build_id":"1","manifest_ids":"m","install_path":"/g"})",
       "invalid type: string \"m\", expected a sequence"},
      {R"({"command":"SetTargetManifest","application_id":"a","application_name":"n","branch_id":"b","build_id":"1","manifest_ids":[1],"install_path":"/g"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"command":"SetTargetManifest","application_id":"a","application_name":"n","application_icon":7,"branch_id":"b","build_id":"1","manifest_ids":[],"install_path":"/g"})",
       "invalid type: integer `7`, expected a string"},
      {std::string(R"({"command":"SetCurrentTask",)") + kTask + "}", "missing field `action`"},
      {std::string(R"({"command":"SetCurrentTask","action":"patch",)") + kTask + "}",
       "unknown variant `patch`, expected `Patch` or `Repair`"},
      {std::string(R"({"command":"SetCurrentTask","action":null,)") + kTask + "}",
       "invalid type: null, expected string or map"},
      {std::string(R"({"command":"SetCurrentTask","action":1,)") + kTask + "}",
       "invalid type: integer `1`, expected string or map"},
      {std::string(R"({"command":"SetCurrentTask","action":{},)") + kTask + "}",
       "invalid value: map, expected map with a single key"},
      {std::string(R"({"command":"SetCurrentTask","action":{"Patch":null,"Repair":null},)") + kTask + "}",
       "invalid value: map, expected map with a single key"},
      {std::string(R"({"command":"SetCurrentTask","action":{"Patch":1},)") + kTask + "}",
       "invalid type: integer `1`, expected unit"},
      {std::string(R"({"command":"SetCurrentTask","action":{"Fix":null},)") + kTask + "}",
       "unknown variant `Fix`, expected `Patch` or `Repair`"},
      {R"({"command":"SetCredentials","user_id":1,"user_token":"t"})", "invalid type: integer `1`, expected a string"},
      {R"({"command":"SetCredentials","user_id":2.5,"user_token":"t"})",
       "invalid type: floating point `2.5`, expected a string"},
      {R"({"command":"SetCredentials","user_id":"u"})", "missing field `user_token`"},
      {R"({"command":"Uninstall","branch_id":"b"})", "missing field `application_id`"},
      {R"({"command":"Cancel","application_id":"a"})", "missing field `branch_id`"},
      {R"({"command":"RunLaunchSetup","application_id":"a","branch_id":false})",
       "invalid type: boolean `false`, expected a string"},
      // the array form
      {R"(["QueryDirectory"])", "invalid length 0, expected struct variant Command::QueryDirectory with 1 element"},
      {R"(["QueryDirectory","/a","/b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["Resume",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["Pause",null,null])", "invalid length 2, expected 0 elements in sequence"},
      {R"(["SetTargetManifest","a","n",null,"b","1"])",
       "invalid length 5, expected struct SetTargetManifestRequest with 7 elements"},
      {R"(["SetCurrentTask","a","b","Repair","u"])",
       "invalid length 4, expected struct SetCurrentTaskRequest with 5 elements"},
      {R"(["SetCredentials","u"])", "invalid length 1, expected struct SetCredentialsRequest with 2 elements"},
      {R"(["Cancel","a"])", "invalid length 1, expected struct ApplicationBranch with 2 elements"},
      {R"(["Uninstall","a","b","c"])", "invalid length 3, expected 2 elements in sequence"},
  };
  // The text is added to the message because the expected string alone does not say which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Nesting counts the command's own object or array as the first level: 127
// levels are read, the 128th fails where its bracket stands.
TEST(CommandJson, NestingStopsAtTheRecursionLimit) {
  // Builds arrays nested `levels` deep with nothing inside: 2 gives "[[]]".
  const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The object is level 1 and the 126 arrays reach level 127, the deepest that is read. The value
  // belongs to an unknown member, so skipped values count towards the limit as well.
  EXPECT_EQ(Command::read(R"({"command":"Pause","x":)" + nested(126) + "}"), Command(Pause{}));
  // The text before the brackets is 23 characters long, so the 127th bracket, which opens level
  // 128, stands in column 23 + 127 = 150.
  EXPECT_EQ(outcome(R"({"command":"Pause","x":)" + nested(127) + "}"), "recursion limit exceeded @1:150");
  // 127 levels in the array form pass the limit; the text then fails only because `Pause` takes no
  // fields.
  EXPECT_EQ(outcome(R"(["Pause",)" + nested(126) + "]"), "invalid length 1, expected 0 elements in sequence");
  // Here 9 characters come before the brackets, which puts the failing one in column 9 + 127 =
  // 136.
  EXPECT_EQ(outcome(R"(["Pause",)" + nested(127) + "]"), "recursion limit exceeded @1:136");
  // A hundred megabytes of brackets (8 under the sanitizers) stop at the
  // limit, without a deep stack (the object form: command_answer_test.cpp).
  const std::string deep = R"(["Pause",)" + std::string((tessaron_testing::kSanitized ? 8u : 100u) << 20, '[');
  EXPECT_EQ(outcome(deep), "recursion limit exceeded @1:136");
  // Dropping the first bracket leaves a text that starts with the string "Pause". Its type is
  // refused at its closing quote in column 7, before the brackets matter. The view saves a copy of
  // the large text.
  EXPECT_EQ(outcome(std::string_view(deep).substr(1)), "invalid type: string \"Pause\", expected internally tagged enum @1:7");
}

// Besides the place of the name, the rows fix what reading leaves alone: paths are not trimmed or
// checked, so even an empty one is read, and manifest ids keep their order and repetitions.
TEST(CommandJson, CommandsAreReadWhereverTheirNameStands) {
  // Has no icon. The rows expect this same value whether `application_icon` is left out or null.
  const SetTargetManifestRequest target{"a", "n", std::nullopt, "b", "1", {}, "/g"};
  struct Case {
    std::string text;
    Command expected;
  };
  // Only the outermost `command` member counts: the row with another one nested inside "b" is
  // still a `Pause`. Unknown members are ignored, also when they are fields of other commands, as
  // `application_id` is for `SetCredentials`. An action may be written as "Patch" or as
  // {"Patch":null}, with the same result.
  const Case cases[] = {
      {R"({"command":"Resume"})", Resume{}},
      {" \r\n\t{ \"command\" : \"Pause\" }\n ", Pause{}},
      {R"({"a":1,"command":"Pause","b":{"c":[null,{"command":"Resume"}]}})", Pause{}},
      {R"({"x":[],"command":"Resume"})", Resume{}},
      {R"({"command":"QueryDirectory","path":" /not trimmed/../x "})", QueryDirectory{" /not trimmed/../x "}},
      {R"({"path":"","command":"QueryDirectory"})", QueryDirectory{""}},
      {std::string(R"({"command":"SetTargetManifest",)") + kTarget + "}", target},
      {std::string("{") + kTarget + R"(,"command":"SetTargetManifest","application_icon":null,"other":1})", target},
      {std::string(R"({"application_icon":"ic\u00e9",)") + kTarget + R"(,"command":"SetTargetManifest"})",
       SetTargetManifestRequest{"a", "n", "ic\xc3\xa9", "b", "1", {}, "/g"}},
      {R"({"command":"SetTargetManifest","application_id":"a","application_name":"n","branch_id":"b","build_id":"1","manifest_ids":["m2","m1","m2"],"install_path":"/g"})",
       SetTargetManifestRequest{"a", "n", std::nullopt, "b", "1", {"m2", "m1", "m2"}, "/g"}},
      {std::string(R"({"command":"SetCurrentTask","action":"Patch",)") + kTask + "}",
       SetCurrentTaskRequest{"a", "b", TaskAction::Patch, "u", "t"}},
      {std::string("{") + kTask + R"(,"action":{"Repair":null},"command":"SetCurrentTask"})",
       SetCurrentTaskRequest{"a", "b", TaskAction::Repair, "u", "t"}},
      {std::string(R"({"command":"SetCurrentTask","action":{"Patch":null},)") + kTask + "}",
       SetCurrentTaskRequest{"a", "b", TaskAction::Patch, "u", "t"}},
      {R"({"user_token":"t\"\n","command":"SetCredentials","user_id":"u","application_id":"ignored"})",
       SetCredentialsRequest{"u", "t\"\n"}},
      {R"({"command":"Uninstall","application_id":"10","branch_id":"20"})", Uninstall{{"10", "20"}}},
      {R"({"branch_id":"20","command":"Cancel","application_id":"10"})", Cancel{{"10", "20"}}},
      {R"({"command":"RunLaunchSetup","application_id":"10","branch_id":"20"})", RunLaunchSetup{{"10", "20"}}},
      // the array form
      {R"(["Resume"])", Resume{}},
      {R"(["QueryDirectory","/x"])", QueryDirectory{"/x"}},
      {R"(["SetTargetManifest","a","n",null,"b","1",[],"/g"])", target},
      {R"(["SetCurrentTask","a","b",{"Repair":null},"u","t"])",
       SetCurrentTaskRequest{"a", "b", TaskAction::Repair, "u", "t"}},
      {R"(["SetCredentials","u","t"])", SetCredentialsRequest{"u", "t"}},
      {R"(["Cancel","10","20"])", Cancel{{"10", "20"}}},
      {R"(["Uninstall","10","20"])", Uninstall{{"10", "20"}}},
      {R"(["RunLaunchSetup","10","20"])", RunLaunchSetup{{"10", "20"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Command::read(c.text), c.expected) << c.text;
  }
}

// Every command writes back to a text that reads as the same command.
TEST(CommandJson, WrittenCommandsReadBack) {
  // One value for each of the nine names in `kAllNames`; a new command needs a row here as well.
  // The icon is set, so the optional member is written with a value and read back.
  const Command commands[] = {
      QueryDirectory{"/games"},
      Resume{},
      Pause{},
      SetTargetManifestRequest{"a", "n", "icon", "b", "1", {"m1", "m2"}, "/g"},
      SetCurrentTaskRequest{"a", "b", TaskAction::Repair, "u", "t"},
      SetCredentialsRequest{"u", "t"},
      Uninstall{{"a", "b"}},
      Cancel{{"a", "b"}},
      RunLaunchSetup{{"a", "b"}},
  };
  for (const Command& command : commands) {
    const std::string text = tessaron_json::to_string(command);
    // Searching backwards from position 0 can only match at the start, so this demands that the
    // name is the first member written, even though the reader accepts it anywhere.
    EXPECT_EQ(text.rfind(R"({"command":")" + std::string(command.name()) + "\"", 0), 0u) << text;
    // `to_string` has to write the user token in full, unlike the debug text: a <redacted> in its
    // place would read back as a different command.
    EXPECT_EQ(Command::read(text), command) << text;
    // The indented form differs only in whitespace, which reading must ignore.
    EXPECT_EQ(Command::read(tessaron_json::to_string_pretty(command)), command);
  }
}

// A command without fields is written as its bare name, one with fields as the name and its
// contents in parentheses. These texts also appear in the messages of failed comparisons, through
// `PrintTo`.
TEST(CommandJson, TextFormsNameTheCommandAndHideTokens) {
  EXPECT_EQ(tessaron_json::debug_string(Command(Resume{})), "Resume");
  EXPECT_EQ(tessaron_json::debug_string(Command(QueryDirectory{"/g"})), R"(QueryDirectory("/g"))");
  EXPECT_EQ(tessaron_json::debug_string(Command(Cancel{{"10", "20"}})),
            R"(Cancel(ApplicationBranch { application_id: "10", branch_id: "20" }))");
  // The token "secret" must be replaced by the marker, which stands without quotes and so cannot
  // be taken for a token of that text. The user id stays readable.
  EXPECT_EQ(tessaron_json::debug_string(Command(SetCurrentTaskRequest{"a", "b", TaskAction::Patch, "u", "secret"})),
            R"(SetCurrentTask(SetCurrentTaskRequest { application_id: "a", branch_id: "b", action: Patch, user_id: "u", user_token: <redacted> }))");
}

}  // namespace
}  // namespace corvane_tessaron::command
