/*
 * Checks requests from the JSON of a command to the text of a log line. Payload records are read
 * with from_str, wrapped in a Request, and shown with debug_string, which hides tokens that
 * to_string keeps. target_request() serves as the shared sample, so the reading test and the text
 * test agree on one value. The closing tests cover ApplicationBranch as a hash key and the moving
 * of a ReplyFunction.
 */
#include "tessaron/message/request.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

#include "tessaron_error/failure.hpp"
#include "tessaron_json/json.hpp"

namespace tessaron::message {
namespace {

using tessaron_json::debug_string;
using tessaron_json::from_str;

// The quotes in the name exercise escaping in both directions, and the missing icon stands for
// None in the text form and for an absent key in the JSON.
SetTargetManifestRequest target_request() {
  return SetTargetManifestRequest{"10", "Game \"One\"", std::nullopt, "20", "30", {"m1", "m2"}, "/games"};
}

TEST(RequestTest, VariantsInTagOrderWithTheirNames) {
  // Listed in tag order, as the loop compares each position with index() and with the name at that
  // position in kRequestNames.
  std::vector<Request> requests;
  requests.emplace_back(Resume{});
  requests.emplace_back(Pause{});
  requests.emplace_back(Stop{});
  requests.emplace_back(target_request());
  requests.emplace_back(SetCurrentTaskRequest{"10", "20", TaskAction::Repair, "u", "secret"});
  requests.emplace_back(SetCredentialsRequest{"u", "secret"});
  requests.emplace_back(Uninstall{ApplicationBranch::from("10", "20")});
  requests.emplace_back(Cancel{ApplicationBranch::from("10", "20")});
  requests.emplace_back(RunLaunchSetupRequest{"10", "20", ReplyFunction()});
  ASSERT_EQ(requests.size(), std::size(kRequestNames));
  for (std::size_t tag = 0; tag < requests.size(); ++tag) {
    EXPECT_EQ(requests[tag].index(), tag);
    EXPECT_EQ(requests[tag].name(), kRequestNames[tag]);
  }
}

TEST(RequestTest, TextForms) {
  // Holding a Request, not the bare record, makes debug_string put the variant's name around the
  // record's own text.
  struct Case {
    Request request;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({Resume{}, "Resume"});
  cases.push_back({Pause{}, "Pause"});
  cases.push_back({Stop{}, "Stop"});
  cases.push_back({target_request(),
                   "SetTargetManifest(SetTargetManifestRequest { application_id: \"10\", application_name: "
                   "\"Game \\\"One\\\"\", application_icon: None, branch_id: \"20\", build_id: \"30\", "
                   "manifest_ids: [\"m1\", \"m2\"], install_path: \"/games\" })"});
  // Tokens never reach a log line.
  cases.push_back({SetCurrentTaskRequest{"10", "20", TaskAction::Repair, "u", "secret"},
                   "SetCurrentTask(SetCurrentTaskRequest { application_id: \"10\", branch_id: \"20\", "
                   "action: Repair, user_id: \"u\", user_token: <redacted> })"});
  cases.push_back({SetCredentialsRequest{"u", "secret"},
                   "SetCredentials(SetCredentialsRequest { user_id: \"u\", user_token: <redacted> })"});
  // Uninstall and Cancel both show an ApplicationBranch inside, so only the outer name tells the
  // two apart in a log.
  cases.push_back({Uninstall{ApplicationBranch::from("10", "20")},
                   "Uninstall(ApplicationBranch { application_id: \"10\", branch_id: \"20\" })"});
  cases.push_back({Cancel{ApplicationBranch::from("10", "20")},
                   "Cancel(ApplicationBranch { application_id: \"10\", branch_id: \"20\" })"});
  // Identifiers unquoted; the reply function never shown.
  cases.push_back({RunLaunchSetupRequest{"10", "20", ReplyFunction([](auto, auto, auto) {})},
                   "RunLaunchSetup(RunLaunchSetupRequest { application_id: 10, branch_id: 20 })"});
  for (const Case& c : cases) EXPECT_EQ(debug_string(c.request), c.text);

  // Without the Request around it, a record prints no outer variant name.
  EXPECT_EQ(debug_string(RunLaunchSetupRequest{"10", "20", ReplyFunction()}),
            "RunLaunchSetupRequest { application_id: 10, branch_id: 20 }");
  EXPECT_EQ(debug_string(TaskAction::Patch), "Patch");
  // Covers what target_request() leaves out: an icon that is present prints as Some("icon"), and
  // an empty list as [].
  EXPECT_EQ(debug_string(SetTargetManifestRequest{"a", "n", "icon", "b", "1", {}, "/g"}),
            "SetTargetManifestRequest { application_id: \"a\", application_name: \"n\", application_icon: "
            "Some(\"icon\"), branch_id: \"b\", build_id: \"1\", manifest_ids: [], install_path: \"/g\" }");
}

// The payload records as the command reader takes them: field names, what may
// be absent, and the reader's texts for the cases the host gets wrong.
TEST(RequestTest, PayloadRecordsReadFromTheirCommandKeys) {
  // Keys may come in any order, the unknown key "x" is skipped, and the absent application_icon
  // reads as nullopt.
  EXPECT_EQ(from_str<SetTargetManifestRequest>(
                R"({"install_path":"/games","manifest_ids":["m1","m2"],"build_id":"30","branch_id":"20",)"
                R"("application_name":"Game \"One\"","application_id":"10","x":[1]})"),
            target_request());
  // A null icon reads the same as an absent one, and an empty manifest list is accepted. The
  // failures below show that null for the list itself is not.
  EXPECT_EQ(from_str<SetTargetManifestRequest>(
                R"({"application_id":"a","application_name":"n","application_icon":null,"branch_id":"b",)"
                R"("build_id":"1","manifest_ids":[],"install_path":"/g"})"),
            (SetTargetManifestRequest{"a", "n", std::nullopt, "b", "1", {}, "/g"}));
  EXPECT_EQ(from_str<SetCurrentTaskRequest>(
                R"({"application_id":"a","branch_id":"b","action":"Repair","user_id":"u","user_token":"t"})"),
            (SetCurrentTaskRequest{"a", "b", TaskAction::Repair, "u", "t"}));
  // A record may also be given as an array, with its values in field order.
  EXPECT_EQ(from_str<SetCredentialsRequest>(R"(["u","t"])"), (SetCredentialsRequest{"u", "t"}));
  EXPECT_EQ(from_str<ApplicationBranch>(R"({"branch_id":"b","application_id":"a"})"),
            ApplicationBranch::from("a", "b"));

  struct Failure {
    std::string_view type;
    std::string_view text;
    std::string_view message;
  };
  // Returns the error's text, or "read" when nothing was thrown, so an input that is wrongly
  // accepted fails the comparison instead of passing silently.
  auto read = [](std::string_view type, std::string_view text) {
    try {
      if (type == "target") from_str<SetTargetManifestRequest>(text);
      if (type == "task") from_str<SetCurrentTaskRequest>(text);
      if (type == "credentials") from_str<SetCredentialsRequest>(text);
      if (type == "branch") from_str<ApplicationBranch>(text);
    } catch (const tessaron_error::Error& e) {
      return e.display();
    }
    return std::string("read");
  };
  // One wrong input per rule: a required key left out, null where a list or text is needed, a
  // variant in the wrong case ("patch" for "Patch"), a number as a token, a repeated key, and an
  // array with 1 of 2 values.
  const Failure failures[] = {
      {"target",
       R"({"application_id":"a","application_name":"n","branch_id":"b","manifest_ids":[],"install_path":"/g"})",
       "missing field `build_id`"},
      {"target",
       R"({"application_id":"a","application_name":"n","branch_id":"b","build_id":"1","manifest_ids":null,"install_path":"/g"})",
       "invalid type: null, expected a sequence"},
      {"task", R"({"application_id":"a","branch_id":"b","action":"patch","user_id":"u","user_token":"t"})",
       "unknown variant `patch`, expected `Patch` or `Repair`"},
      {"credentials", R"({"user_id":"u","user_token":null})", "invalid type: null, expected a string"},
      // The digits may be the token: the failure does not repeat them.
      {"credentials", R"({"user_id":"u","user_token":73918264501})", "invalid type: number, expected a string"},
      {"task", R"(["a","b","Patch","u",-7.25e3])", "invalid type: number, expected a string"},
      {"credentials", R"({"user_id":"a","user_id":"b","user_token":"t"})", "duplicate field `user_id`"},
      {"branch", R"(["a"])", "invalid length 1, expected struct ApplicationBranch with 2 elements"},
  };
  for (const Failure& f : failures) {
    const std::string got = read(f.type, f.text);
    // Only the start of the text is fixed; whatever the reader adds after it is free to change. A
    // text shorter than the expected one still fails, as substr then returns all of it.
    EXPECT_EQ(got.substr(0, f.message.size()), f.message) << f.text << "\n" << got;
  }
}

// Writing must keep the real token, since a record written with a placeholder could not be read
// back to the same value.
TEST(RequestTest, TokensAreWrittenAsTheyAre) {
  // The redaction is for text forms only.
  EXPECT_EQ(tessaron_json::to_string(SetCredentialsRequest{"u", "secret"}),
            R"({"user_id":"u","user_token":"secret"})");
}

TEST(ApplicationBranchTest, EqualityAndHashCoverBothTextsInOrder) {
  const ApplicationBranch key = ApplicationBranch::from("ab", "c");
  EXPECT_EQ(key, ApplicationBranch::from("ab", "c"));
  // Near misses of ("ab", "c"): two split the same joined text "abc" elsewhere, one swaps the two
  // texts, and one differs in the second text alone. Comparing joined or unordered texts would
  // confuse some of them with the key.
  const ApplicationBranch others[] = {ApplicationBranch::from("a", "bc"), ApplicationBranch::from("c", "ab"),
                                      ApplicationBranch::from("ab", "d"), ApplicationBranch::from("", "abc")};
  std::unordered_set<ApplicationBranch> set{key};
  for (const ApplicationBranch& other : others) {
    EXPECT_NE(key, other);
    // Each insert must add an entry, which also proves the others distinct from one another.
    EXPECT_TRUE(set.insert(other).second) << debug_string(other);
  }
  EXPECT_FALSE(set.insert(ApplicationBranch::from("ab", "c")).second);
  EXPECT_EQ(std::hash<ApplicationBranch>{}(key), std::hash<ApplicationBranch>{}(ApplicationBranch::from("ab", "c")));
  // Unequal keys may share a hash in general, but a swapped pair should not: a symmetric mix such
  // as a plain XOR of the two text hashes would give ("1", "2") and ("2", "1") the same value.
  EXPECT_NE(std::hash<ApplicationBranch>{}(ApplicationBranch::from("1", "2")),
            std::hash<ApplicationBranch>{}(ApplicationBranch::from("2", "1")));
}

TEST(ReplyFunctionTest, PassesTheTextsInTheEngineOrderAndMovesOut) {
  std::vector<std::string> calls;
  // Joining with "|" keeps empty texts visible: a call with only progress is recorded as two bars
  // followed by the JSON, and one with only a result as "|done|".
  ReplyFunction reply([&](std::string_view error, std::string_view result, std::string_view progress) {
    calls.push_back(std::string(error) + "|" + std::string(result) + "|" + std::string(progress));
  });
  ASSERT_TRUE(reply);
  reply("", "", "{\"name\": \"setup\"}");
  ReplyFunction moved = std::move(reply);
  EXPECT_FALSE(reply);  // NOLINT(bugprone-use-after-move): moved-from is specified as empty
  // Calling an empty reply does nothing, where an empty std::function would throw. "ignored" is
  // therefore missing from the recorded calls.
  reply("ignored", "", "");
  moved("", "done", "");
  EXPECT_EQ(calls, (std::vector<std::string>{"||{\"name\": \"setup\"}", "|done|"}));
}

}  // namespace
}  // namespace tessaron::message
