/*
 * Checks what a command text is answered with and what it leaves in the manager's queue. The first
 * tests call handle with parsed commands and a fake directory query, and look at its three
 * outcomes: a request to send, a request that carries the reply function, or a directory answer.
 * The later ones give answer_command raw text and a real channel, first open and then with its
 * receiver gone. The last groups share the process-wide crash hook and log capture, which their
 * fixture restores. Throughout, a rejected command must not repeat its values, above all not a
 * token.
 */
#include "corvane_tessaron/command_answer.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.hpp"
#include "corvane_tessaron/error_utils.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_logging/logger.hpp"
#include "tessaron_testing/address_space.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace corvane_tessaron::command {
namespace {

namespace message = tessaron::message;
using message::Message;
using message::MessageReceiver;
using message::MessageSender;
using message::ReplyFunction;
using message::Request;
using message::TaskAction;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;
using tessaron_json::Value;
using Kind = ImmediateAnswer::Kind;

// A directory query that records the paths it is asked for and answers with
// fixed figures, or fails with a fixed error.
struct FakeQuery {
  // 1,000,000,000,000 bytes divided by 1024 are exactly 976,562,500 KiB, the figure that the
  // expected answers below show.
  DirectoryInfo answer{true, sysinfo::disk::DiskSpace(1'000'000'000'000, 1'000'000'000'000, 1'000'000'000'000)};
  std::optional<Error> failure;
  std::vector<std::string> asked;

  // The returned function captures this, so the FakeQuery has to outlive it.
  DirectoryQuery function() {
    return [this](const absolute_path::AbsolutePath& path) {
      // The path is noted before the failure is thrown, so an empty list proves that the query was
      // not called at all, whether or not it would have failed.
      asked.push_back(path.path().string());
      if (failure) throw *failure;
      return answer;
    };
  }
};

// A reply function that counts the replies it passes on, and whether it
// still exists.
struct ReplyProbe {
  // The list is shared with the functions made below, so replies stay readable after such a
  // function is gone, and the reference count tells whether one still exists.
  std::shared_ptr<std::vector<std::string>> replies = std::make_shared<std::vector<std::string>>();
  ReplyFunction function() const {
    return ReplyFunction([replies = replies](std::string_view error, std::string_view result, std::string_view progress) {
      replies->push_back(std::string(error) + "|" + std::string(result) + "|" + std::string(progress));
    });
  }
  // The function holds one more reference while it lives.
  bool released() const { return replies.use_count() == 1; }
};

// The reference points into the outcome: with a temporary outcome it may be used only within the
// same full expression. An outcome without a request, the directory answer, makes std::get throw.
const Request& request_of(const CommandOutcome& outcome) {
  if (const auto* send = std::get_if<SendRequest>(&outcome)) return *send->message.request();
  return *std::get<SendRequestDeferCallback>(outcome).message.request();
}

TEST(CommandHandler, EveryCommandButTheDirectoryQueryBecomesItsRequest) {
  const SetTargetManifestRequest target{"a", "n", std::nullopt, "b", "1", {"m1", "m2"}, "/g"};
  const SetCurrentTaskRequest task{"a", "b", TaskAction::Repair, "u", "t"};
  const SetCredentialsRequest credentials{"u", "t"};
  const ApplicationBranch branch{"10", "20"};
  struct Case {
    Command command;
    Request expected;
  };
  const Case cases[] = {
      {Resume{}, message::Resume{}},
      {Pause{}, message::Pause{}},
      {target, target},
      {task, task},
      {credentials, credentials},
      {Uninstall{branch}, message::Uninstall{branch}},
      {Cancel{branch}, message::Cancel{branch}},
  };
  FakeQuery query;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.name());
    ReplyProbe probe;
    const CommandOutcome outcome = handle(c.command, probe.function(), query.function());
    ASSERT_TRUE(std::holds_alternative<SendRequest>(outcome));
    const Request& request = request_of(outcome);
    EXPECT_EQ(request.name(), c.expected.name());
    // The index tells the alternatives apart even where two requests hold the same payload, as
    // Uninstall and Cancel do with their branch.
    EXPECT_EQ(static_cast<const Request::Base&>(request).index(), static_cast<const Request::Base&>(c.expected).index());
    EXPECT_EQ(tessaron_json::debug_string(request), tessaron_json::debug_string(c.expected));
    EXPECT_TRUE(probe.released()) << "the reply function is released before handle returns";
    EXPECT_TRUE(probe.replies->empty());
  }
  // These two are compared by value as well, because the text form used in the loop hides the user
  // token and would not notice a wrong one. They also show that an empty reply function is
  // accepted.
  EXPECT_EQ(std::get<message::SetTargetManifestRequest>(request_of(handle(target, {}, query.function()))), target);
  EXPECT_EQ(std::get<message::SetCurrentTaskRequest>(request_of(handle(task, {}, query.function()))), task);
  EXPECT_TRUE(query.asked.empty());
}

TEST(CommandHandler, RunLaunchSetupCarriesTheReplyFunction) {
  ReplyProbe probe;
  FakeQuery query;
  CommandOutcome outcome = handle(RunLaunchSetup{{"10", "20"}}, probe.function(), query.function());
  ASSERT_TRUE(std::holds_alternative<SendRequestDeferCallback>(outcome));
  // A reference into the outcome, valid until the outcome is assigned again at the end of the
  // test.
  auto& request = std::get<message::RunLaunchSetupRequest>(*std::get<SendRequestDeferCallback>(outcome).message.request());
  EXPECT_EQ(request.application_id, "10");
  EXPECT_EQ(request.branch_id, "20");
  EXPECT_TRUE(probe.replies->empty()) << "nothing is answered now";
  ASSERT_TRUE(request.callback);
  // The reply function can be called more than once: first with progress, then with the final
  // result. Each call fills one of its three texts and leaves the others empty.
  request.callback("", "", "{\"progress\": \"1\"}");
  request.callback("", "{}", "");
  EXPECT_EQ(*probe.replies, (std::vector<std::string>{"||{\"progress\": \"1\"}", "|{}|"}));
  EXPECT_FALSE(probe.released());
  // Replacing the outcome destroys the request and the reply function inside it. The probe sees
  // that no other copy was kept.
  outcome = DirectoryAnswer{};
  EXPECT_TRUE(probe.released());
}

TEST(CommandHandler, TheDirectoryAnswerGivesWholeKibibytesAsDecimalTexts) {
  struct Case {
    bool has_permission;
    std::uint64_t available;
    std::uint64_t total;
    const char* available_kb;
    const char* total_kb;
  };
  // Sizes are cut to whole KiB: 1023 bytes give 0 and 2047 give 1. The largest value gives 2^54 -
  // 1, which is above 2^53, up to which a JavaScript number holds every integer exactly; a decimal
  // text keeps all its digits.
  const Case cases[] = {
      {true, 1'000'000'000'000, 1'000'000'000'000, "976562500", "976562500"},
      {false, 0, 1023, "0", "0"},
      {true, 1024, 2047, "1", "1"},
      {true, UINT64_MAX, UINT64_MAX, "18014398509481983", "18014398509481983"},
  };
  for (const Case& c : cases) {
    FakeQuery query;
    // DiskSpace takes the total before the available figure. The third figure, 7, is unlike the
    // other two so that it would show if it were used by mistake.
    query.answer = DirectoryInfo{c.has_permission, sysinfo::disk::DiskSpace(c.total, c.available, 7)};
    const CommandOutcome outcome = handle(QueryDirectory{"/games/new"}, {}, query.function());
    EXPECT_EQ(std::get<DirectoryAnswer>(outcome), (DirectoryAnswer{c.has_permission, c.available_kb, c.total_kb}));
    EXPECT_EQ(query.asked, std::vector<std::string>{"/games/new"});
  }
}

TEST(CommandHandler, TheDirectoryAnswerIsPrettyJsonWithTheSizesAsStrings) {
  FakeQuery query;
  const std::string json = handle(QueryDirectory{"/games"}, {}, query.function()).to_json();
  EXPECT_EQ(json,
            "{\n"
            "  \"type\": \"QueryDirectory\",\n"
            "  \"has_permission\": true,\n"
            "  \"available_kb\": \"976562500\",\n"
            "  \"total_kb\": \"976562500\"\n"
            "}");
  // An independent reader sees the four members in this order, the sizes as strings.
  EXPECT_EQ(tessaron_testing::output_of({"jq", "-c", "keys_unsorted, (.available_kb | type), .has_permission"}, json),
            "[\"type\",\"has_permission\",\"available_kb\",\"total_kb\"]\n\"string\"\ntrue\n");
}

TEST(CommandHandler, OnlyTheDirectoryAnswerHasAJsonForm) {
  EXPECT_EQ(default_result_json(), "{}");
  EXPECT_EQ(CommandOutcome(DirectoryAnswer{false, "1", "2"}).to_json(),
            "{\n  \"type\": \"QueryDirectory\",\n  \"has_permission\": false,\n  \"available_kb\": \"1\",\n"
            "  \"total_kb\": \"2\"\n}");
  // A request has no JSON form of its own, so asking for one throws. An accepted request is
  // answered with the default "{}" instead.
  EXPECT_EQ(failure_of([] { CommandOutcome(SendRequest{message::Pause{}}).to_json(); }).display(),
            "the enum variant CommandResult::SendRequest cannot be serialized");
  EXPECT_EQ(failure_of([] {
              CommandOutcome(SendRequestDeferCallback{message::RunLaunchSetupRequest{"a", "b", {}}}).to_json();
            }).display(),
            "the enum variant CommandResult::SendRequestDeferCallback cannot be serialized");
}

TEST(CommandHandler, ARelativePathFailsBeforeAnyQuery) {
  // Neither a leading space nor a tilde is given a meaning: the text has to begin with a slash as
  // it stands. The empty path counts as relative.
  for (const char* path : {"", "games", "./games", " /games", "~/games"}) {
    FakeQuery query;
    const Error e = failure_of([&] { handle(QueryDirectory{path}, {}, query.function()); });
    EXPECT_EQ(e.display(), "Path " + tessaron_error::debug_text::quote(path) + " is not absolute.");
    EXPECT_EQ(tessaron_error::code(e), 9001);
    EXPECT_TRUE(query.asked.empty()) << path;
  }
}

// Regression: the system calls read a path only up to a NUL, so the query
// described (and its probe wrote into) the directory before it.
TEST(CommandHandler, APathHoldingANulFailsBeforeAnyQuery) {
  using namespace std::string_literals;
  // All three begin with a slash and so pass the check for an absolute path; the NUL alone is what
  // stops them. The s suffix keeps it in the string.
  for (const std::string& path : {"/some/dir\0"s, "/some/dir\0/Games"s, "/\0"s}) {
    FakeQuery query;
    const Error e = failure_of([&] { handle(QueryDirectory{path}, {}, query.function()); });
    EXPECT_EQ(e.display(), "Path " + tessaron_error::debug_text::quote(path) + " holds a NUL character.");
    EXPECT_EQ(tessaron_error::code(e), 9001);
    EXPECT_TRUE(query.asked.empty()) << tessaron_error::debug_text::quote(path);
  }
}

TEST(CommandHandler, AFailedQueryIsTheHandlersFailureUnchanged) {
  const Error failures[] = {
      Error(TessaronError::InvalidDrive("/games", tessaron_error::io_error(5))),
      Error(TessaronError::DiskSpaceQueryFailed()),
  };
  for (const Error& failure : failures) {
    FakeQuery query;
    query.failure = failure;
    const Error e = failure_of([&] { handle(QueryDirectory{"/games"}, {}, query.function()); });
    // Comparing addresses shows that the failure itself came through and was not wrapped or
    // rebuilt. This works because copies of an Error refer to the same failure object.
    EXPECT_EQ(&e.failure(), &failure.failure()) << failure.display();
  }
}

// What `answer_command` answers, and what it sends.

// The figures this platform's drive query gives for every directory.
DirectoryInfo fixed_directory(const absolute_path::AbsolutePath&) {
  return DirectoryInfo{true, sysinfo::disk::DiskSpace(1'000'000'000'000, 1'000'000'000'000, 1'000'000'000'000)};
}

// A sending end whose manager has ended.
MessageSender closed_sender() { return message::channel().first; }

// These two throw when the value is of another type, which ends the test as failed. The references
// point into the value passed in, so that value has to be kept.
const Value::Object& object(const Value& v) { return std::get<Value::Object>(v.data()); }
const std::string& text(const Value& v) { return std::get<std::string>(v.data()); }

// What the host reads of an error answer.
struct ErrorAnswer {
  std::uint64_t code = 0;
  std::string description;
};
// Checks the parts that are the same in all these error answers and returns the two that vary. Any
// other answer, or none, records a failure and returns code 0 with an empty text, so the caller's
// own comparisons fail too and the test goes on to its next case.
ErrorAnswer error_answer(const std::optional<ImmediateAnswer>& answer) {
  if (!answer || answer->kind != Kind::Error) {
    ADD_FAILURE() << "not an error answer: " << (answer ? answer->text : "none");
    return {};
  }
  const Value reply = tessaron_json::from_str<Value>(answer->text);
  const auto& members = object(reply);
  EXPECT_TRUE(members.at("application_id").is_null());
  EXPECT_TRUE(members.at("branch_id").is_null());
  // The zero uuid holds as long as no crash-report client runs. A test that starts a client gets
  // real event ids and cannot use this helper.
  EXPECT_EQ(text(members.at("uuid")), std::string(32, '0'));
  const auto& context = object(members.at("context"));
  EXPECT_EQ(text(context.at("version")), "1.10.2");
  return ErrorAnswer{std::get<std::uint64_t>(members.at("code").data()), text(context.at("description"))};
}

class CommandAnswer : public ::testing::Test {
 protected:
  std::optional<ImmediateAnswer> answer(std::string_view text, ReplyFunction reply = {}) {
    return answer_command(text, sender_, std::move(reply), fixed_directory);
  }
  // The messages queued so far.
  std::vector<Message> queued() {
    // Taking messages out empties the queue, so each call returns just what was sent since the
    // last one. try_recv does not wait, which is enough here because answer_command sends before
    // it returns.
    std::vector<Message> out;
    while (auto m = receiver_.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  // The pair has to be declared before the two references, since members are initialized in this
  // order and the references point into it.
  std::pair<MessageSender, MessageReceiver> channel_ = message::channel();
  MessageSender& sender_ = channel_.first;
  MessageReceiver& receiver_ = channel_.second;
};

const std::string kDirectoryAnswer =
    "{\n"
    "  \"type\": \"QueryDirectory\",\n"
    "  \"has_permission\": true,\n"
    "  \"available_kb\": \"976562500\",\n"
    "  \"total_kb\": \"976562500\"\n"
    "}";

// The error answer of a failure of code 2047 whose description, as written
// in JSON, is `description`.
std::string deserialization_report(const std::string& description) {
  // The description is pasted in as it is, so callers pass it with JSON escapes already written.
  // That is why their quotes appear with a backslash of their own.
  return "{\n"
         "  \"code\": 2047,\n"
         "  \"uuid\": \"00000000000000000000000000000000\",\n"
         "  \"application_id\": null,\n"
         "  \"branch_id\": null,\n"
         "  \"context\": {\n"
         "    \"description\": \"" +
         description +
         "\",\n"
         "    \"version\": \"1.10.2\"\n"
         "  }\n"
         "}";
}

TEST_F(CommandAnswer, AnUnreadableTextIsAnsweredWithTheWholeErrorReport) {
  EXPECT_EQ(answer(""),
            (ImmediateAnswer{Kind::Error, deserialization_report("Failed to deserialization url. inner=Error(\\\"EOF "
                                                                 "while parsing a value\\\", line: 1, column: 0) message=")}));
  EXPECT_TRUE(queued().empty());
}

// One text per family of reading failure: the reply repeats the reader's
// message with its position (0, 0 for the payload) and the whole text, its
// values hidden, and hidden from where it stops being JSON.
TEST_F(CommandAnswer, ReadingFailuresAreAnsweredWith2047) {
  // The reader lists the commands in this fixed order, so a new command changes this text and the
  // same lists in the two tests below.
  const std::string nine =
      "`QueryDirectory`, `Resume`, `Pause`, `SetTargetManifest`, `SetCurrentTask`, `SetCredentials`, "
      "`Uninstall`, `Cancel`, `RunLaunchSetup`";
  const std::string task = R"("application_id":"a","branch_id":"b","user_id":"u","user_token":"t")";
  const std::string hidden_task =
      R"("application_id":"[redacted]","branch_id":"[redacted]","user_id":"[redacted]","user_token":"[redacted]")";
  struct Case {
    std::string text;
    std::string inner;
    // Left out where the report repeats the text unchanged, as for the truncated Pause command,
    // which holds nothing but known names.
    std::optional<std::string> shown = std::nullopt;  // the text as the report repeats it, when it differs
  };
  // A column is the character where reading stopped: {"command":"Pause"} has 19, so a second
  // closing brace is reported at 20. In the last case the text before the brackets has 23
  // characters and the object is nesting level one. The 127th bracket would be level 128 and is
  // refused at column 23 + 127 = 150, which leaves 126 brackets in the repeated text.
  const Case cases[] = {
      {"not json", R"(Error("expected ident", line: 1, column: 2))", "[redacted]"},
      {"{\"command\":\"Pause\"", R"(Error("EOF while parsing an object", line: 1, column: 18))"},
      {"{\"command\":\"Pause\",\n\"x\" 1}", R"(Error("expected `:`", line: 2, column: 5))",
       "{\"command\":\"Pause\"[redacted]"},
      {"{\"command\":\"Pause\",\"x\":[1,]}", R"(Error("trailing comma", line: 1, column: 27))",
       "{\"command\":\"Pause\",\"[redacted]\":[\"[redacted]\",]}"},
      {"{\"command\":\"Pause\"}}", R"(Error("trailing characters", line: 1, column: 20))",
       "{\"command\":\"Pause\"}[redacted]"},
      {"42", R"(Error("invalid type: integer `[redacted]`, expected internally tagged enum", line: 1, column: 2))",
       "\"[redacted]\""},
      {"{\"x\":1}", R"(Error("missing field `command`", line: 1, column: 7))", "{\"[redacted]\":\"[redacted]\"}"},
      {"{\"command\":\"Pause\",\"command\":\"Pause\"}", R"(Error("duplicate field `command`", line: 1, column: 28))",
       "{\"command\":\"Pause\",\"command\":\"[redacted]\"}"},
      // A name that is none of the nine is hidden, in the reader's failure too.
      {"{\"command\":\"resume\"}",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 19))",
       "{\"command\":\"[redacted]\"}"},
      {"{\"command\":\"Stop\"}",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 17))",
       "{\"command\":\"[redacted]\"}"},
      {"{\"command\":\"Uninstall\",\"application_id\":\"a\"}", R"(Error("missing field `branch_id`", line: 0, column: 0))",
       "{\"command\":\"Uninstall\",\"application_id\":\"[redacted]\"}"},
      {"{\"command\":\"Cancel\",\"branch_id\":\"a\",\"branch_id\":\"b\"}",
       R"(Error("duplicate field `branch_id`", line: 0, column: 0))",
       "{\"command\":\"Cancel\",\"branch_id\":\"[redacted]\",\"branch_id\":\"[redacted]\"}"},
      {"{\"command\":\"SetCurrentTask\",\"action\":\"repair\"," + task + "}",
       R"(Error("unknown variant `[redacted]`, expected `Patch` or `Repair`", line: 0, column: 0))",
       "{\"command\":\"SetCurrentTask\",\"action\":\"[redacted]\"," + hidden_task + "}"},
      {"{\"command\":\"SetCurrentTask\",\"action\":{\"Patch\":null,\"Repair\":null}," + task + "}",
       R"(Error("invalid value: map, expected map with a single key", line: 0, column: 0))",
       "{\"command\":\"SetCurrentTask\",\"action\":{\"Patch\":\"[redacted]\",\"Repair\":\"[redacted]\"}," + hidden_task + "}"},
      {"[\"SetCurrentTask\",\"a\",\"b\",\"Fix\",\"u\",\"t\"]",
       R"(Error("unknown variant `[redacted]`, expected `Patch` or `Repair`", line: 0, column: 0))",
       "[\"SetCurrentTask\",\"[redacted]\",\"[redacted]\",\"[redacted]\",\"[redacted]\",\"[redacted]\"]"},
      {"{\"command\":\"SetTargetManifest\",\"application_id\":\"a\",\"application_name\":\"n\",\"branch_id\":\"b\","
       "\"build_id\":\"1\",\"manifest_ids\":null,\"install_path\":\"/g\"}",
       R"(Error("invalid type: null, expected a sequence", line: 0, column: 0))",
       "{\"command\":\"SetTargetManifest\",\"application_id\":\"[redacted]\",\"application_name\":\"[redacted]\","
       "\"branch_id\":\"[redacted]\",\"build_id\":\"[redacted]\",\"manifest_ids\":\"[redacted]\","
       "\"install_path\":\"[redacted]\"}"},
      {"[\"Cancel\",\"a\"]",
       R"(Error("invalid length 1, expected struct ApplicationBranch with 2 elements", line: 0, column: 0))",
       "[\"Cancel\",\"[redacted]\"]"},
      {"[\"Pause\",\"x\"]", R"(Error("invalid length 1, expected 0 elements in sequence", line: 0, column: 0))",
       "[\"Pause\",\"[redacted]\"]"},
      {"{\"command\":\"Pause\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       R"(Error("recursion limit exceeded", line: 1, column: 150))",
       "{\"command\":\"Pause\",\"[redacted]\":" + std::string(126, '[') + "[redacted]"},
  };
  for (const Case& c : cases) {
    const ErrorAnswer reply = error_answer(answer(c.text));
    EXPECT_EQ(reply.code, 2047u) << c.text;
    EXPECT_EQ(reply.description,
              "Failed to deserialization url. inner=" + c.inner + " message=" + c.shown.value_or(c.text));
  }
  // Checked once after all cases: a text that fails to be read must not leave even a part of
  // itself in the queue.
  EXPECT_TRUE(queued().empty());
}

// A rejected text is repeated by its structure alone: brackets, known member
// names and a known command's name stay, every other value is "[redacted]",
// whatever its name, place or type; the reader's failure quotes no hidden
// value.
TEST_F(CommandAnswer, RejectedTextsShowOnlyTheirStructureNamesAndCommandName) {
  const std::string nine =
      "`QueryDirectory`, `Resume`, `Pause`, `SetTargetManifest`, `SetCurrentTask`, `SetCredentials`, "
      "`Uninstall`, `Cancel`, `RunLaunchSetup`";
  struct Case {
    std::string text;
    std::string inner;
    std::string shown;
  };
  // Numbers, booleans and nulls are replaced by the quoted marker too, so the repeated text does
  // not tell a hidden value's type. The reader's failure still names the type it met, such as an
  // integer, but not the value. In the second case one letter is missing from SetCredentials, and
  // that is enough to hide the name.
  const Case cases[] = {
      // The name nested one level down is no command's name.
      {R"([["SetCredentials"],"4242","SECRET"])",
       R"(Error("invalid type: sequence, expected variant identifier", line: 1, column: 1))",
       R"([["[redacted]"],"[redacted]","[redacted]"])"},
      // A misspelt name is no command's name: it may be a secret.
      {R"(["SetCredential","4242","SECRET"])",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 16))",
       R"(["[redacted]","[redacted]","[redacted]"])"},
      // A token inside the text of another member.
      {R"({"command":"SetCredentials","user_id":"4242","note":"user_token=SECRET"})",
       R"(Error("missing field `user_token`", line: 0, column: 0))",
       R"({"command":"SetCredentials","user_id":"[redacted]","[redacted]":"[redacted]"})"},
      // Values the reader's failure would quote, of every type.
      {R"({"command":"SetCredentials","user_id":4242,"user_token":"SECRET"})",
       R"(Error("invalid type: integer `[redacted]`, expected a string", line: 0, column: 0))",
       R"({"command":"SetCredentials","user_id":"[redacted]","user_token":"[redacted]"})"},
      {R"({"command":"QueryDirectory","path":true,"x":[null,-1.5,{"y":"SECRET"}]})",
       R"(Error("invalid type: boolean `[redacted]`, expected a string", line: 0, column: 0))",
       R"({"command":"QueryDirectory","path":"[redacted]","[redacted]":["[redacted]","[redacted]",{"[redacted]":"[redacted]"}]})"},
      {R"(["Uninstall","SECRET",1.5])",
       R"(Error("invalid type: floating point `[redacted]`, expected a string", line: 0, column: 0))",
       R"(["Uninstall","[redacted]","[redacted]"])"},
      {R"({"command":"SetCurrentTask","action":"SECRET","application_id":"a","branch_id":"b","user_id":"u",)"
       R"("user_token":"t"})",
       R"(Error("unknown variant `[redacted]`, expected `Patch` or `Repair`", line: 0, column: 0))",
       R"({"command":"SetCurrentTask","action":"[redacted]","application_id":"[redacted]","branch_id":"[redacted]",)"
       R"("user_id":"[redacted]","user_token":"[redacted]"})"},
      {R"("SECRET")", R"(Error("invalid type: string \"[redacted]\", expected internally tagged enum", line: 1, column: 8))",
       R"("[redacted]")"},
      // Only the first "command" member, and only at the top, names the
      // command.
      {R"({"command":"Pause","command":"SECRET","x":{"command":"SECRET"}})",
       R"(Error("duplicate field `command`", line: 1, column: 28))",
       R"({"command":"Pause","command":"[redacted]","[redacted]":{"command":"[redacted]"}})"},
  };
  for (const Case& c : cases) {
    // The reader's part and the repeated text are compared together, since a hidden value could
    // slip out through either of them.
    const ErrorAnswer reply = error_answer(answer(c.text));
    EXPECT_EQ(reply.code, 2047u) << c.text;
    EXPECT_EQ(reply.description, "Failed to deserialization url. inner=" + c.inner + " message=" + c.shown);
  }
  EXPECT_TRUE(queued().empty());
}

// A name is shown only when the command set knows it: a command's name, or a
// member name of a command's record. A secret given in a name's place (the
// command's, glued to a known name, spelt with escapes, or as a member name at
// any depth) is hidden as any value is, and the reader's failure does not
// quote it. A known name spelt with escapes is shown as plain text, since the
// choice of escapes could carry a secret too.
TEST_F(CommandAnswer, OnlyNamesTheCommandSetKnowsAreShown) {
  const std::string nine =
      "`QueryDirectory`, `Resume`, `Pause`, `SetTargetManifest`, `SetCurrentTask`, `SetCredentials`, "
      "`Uninstall`, `Cancel`, `RunLaunchSetup`";
  struct Case {
    std::string text;
    std::string inner;
    std::string shown;
  };
  const Case cases[] = {
      // The secret in the command name's place.
      {R"(["SECRET","4242"])",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 9))",
       R"(["[redacted]","[redacted]"])"},
      {R"({"command":"SECRET"})",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 19))",
       R"({"command":"[redacted]"})"},
      {R"({"command":"S\u0045CRET"})",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 24))",
       R"({"command":"[redacted]"})"},
      // Glued to a known name, or a known name in another letter case.
      {R"(["SetCredentialsSECRET","4242","t"])",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 23))",
       R"(["[redacted]","[redacted]","[redacted]"])"},
      {R"({"command":"SetCredentials\u0053ECRET"})",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 38))",
       R"({"command":"[redacted]"})"},
      {R"(["setcredentials","4242","t"])",
       R"(Error("unknown variant `[redacted]`, expected one of )" + nine + R"(", line: 1, column: 17))",
       R"(["[redacted]","[redacted]","[redacted]"])"},
      // Known names spelt with escapes: shown, written plainly.
      {R"(["SetCr\u0065dentials","4242","SECRET","x"])",
       R"(Error("invalid length 3, expected 2 elements in sequence", line: 0, column: 0))",
       R"(["SetCredentials","[redacted]","[redacted]","[redacted]"])"},
      {R"({"comm\u0061nd":"Pa\u0075se",})", R"(Error("trailing comma", line: 1, column: 30))",
       R"({"command":"Pause",})"},
      {R"({"command":"SetCredentials","user_\u0069d":"u"})",
       R"(Error("missing field `user_token`", line: 0, column: 0))",
       R"({"command":"SetCredentials","user_id":"[redacted]"})"},
      {R"({"command":"SetTargetManifest","application_icon":null,"manifest_ids":["m"],"install_path":"/g",})",
       R"(Error("trailing comma", line: 1, column: 97))",
       R"({"command":"SetTargetManifest","application_icon":"[redacted]","manifest_ids":["[redacted]"],)"
       R"("install_path":"[redacted]",})"},
      // The secret as a member name, at the top or further down.
      {R"({"command":"Pause","SECRET":1,})", R"(Error("trailing comma", line: 1, column: 31))",
       R"({"command":"Pause","[redacted]":"[redacted]",})"},
      {R"({"SECRET":"x","command":"Pause","y":{"S\u0045CRET":[{"SECRET":null}]},})",
       R"(Error("trailing comma", line: 1, column: 71))",
       R"({"[redacted]":"[redacted]","command":"Pause","[redacted]":{"[redacted]":[{"[redacted]":"[redacted]"}]},})"},
      {R"({"command":"SetCredentials","user_id":"u","SECRET":"t"})",
       R"(Error("missing field `user_token`", line: 0, column: 0))",
       R"({"command":"SetCredentials","user_id":"[redacted]","[redacted]":"[redacted]"})"},
      {R"(["Cancel",{"SECRET":1},"b"])", R"(Error("invalid type: map, expected a string", line: 0, column: 0))",
       R"(["Cancel",{"[redacted]":"[redacted]"},"[redacted]"])"},
      // An action given as a map names a known action, or is hidden.
      {R"({"command":"SetCurrentTask","action":{"SECRET":null},"application_id":"a","branch_id":"b",)"
       R"("user_id":"u","user_token":"t"})",
       R"(Error("unknown variant `[redacted]`, expected `Patch` or `Repair`", line: 0, column: 0))",
       R"({"command":"SetCurrentTask","action":{"[redacted]":"[redacted]"},"application_id":"[redacted]",)"
       R"("branch_id":"[redacted]","user_id":"[redacted]","user_token":"[redacted]"})"},
  };
  for (const Case& c : cases) {
    const ErrorAnswer reply = error_answer(answer(c.text));
    EXPECT_EQ(reply.code, 2047u) << c.text;
    EXPECT_EQ(reply.description, "Failed to deserialization url. inner=" + c.inner + " message=" + c.shown);
    // A plain search beside the exact comparison: it still guards the rule if someone later edits
    // an expected text and lets the value into it.
    EXPECT_EQ(reply.description.find("SECRET"), std::string::npos) << reply.description;
  }
  EXPECT_TRUE(queued().empty());
}

TEST_F(CommandAnswer, AcceptedCommandsAreQueuedAndAnsweredWithAnEmptyObject) {
  const std::string target = R"("application_id":"a","application_name":"n","branch_id":"b","build_id":"1","install_path":"/g")";
  const std::string task = R"("application_id":"a","branch_id":"b","user_id":"u","user_token":"t")";
  struct Case {
    std::string text;
    std::string request;  // the queued request's text form
  };
  // The command member may stand anywhere and unknown members are skipped, whatever they hold. A
  // null icon reads as none, an empty manifest list is accepted, and an action may be a plain name
  // or a map with that single key. The array form gives the values by position after the command's
  // name.
  const Case cases[] = {
      {R"({"command":"Resume"})", "Request(Resume)"},
      {R"({"x":{"y":[1,2]},"command":"Pause"})", "Request(Pause)"},
      {R"({"a":null,"command":"Pause","b":"c"})", "Request(Pause)"},
      {"{\"command\":\"SetTargetManifest\"," + target + ",\"manifest_ids\":[],\"application_icon\":null,\"z\":0}",
       R"(Request(SetTargetManifest(SetTargetManifestRequest { application_id: "a", application_name: "n", application_icon: None, branch_id: "b", build_id: "1", manifest_ids: [], install_path: "/g" })))"},
      {"{" + task + ",\"action\":{\"Patch\":null},\"command\":\"SetCurrentTask\"}",
       R"(Request(SetCurrentTask(SetCurrentTaskRequest { application_id: "a", branch_id: "b", action: Patch, user_id: "u", user_token: <redacted> })))"},
      {R"({"command":"SetCredentials","user_id":"u","user_token":"t"})",
       R"(Request(SetCredentials(SetCredentialsRequest { user_id: "u", user_token: <redacted> })))"},
      {R"({"command":"Uninstall","application_id":"10","branch_id":"20"})",
       R"(Request(Uninstall(ApplicationBranch { application_id: "10", branch_id: "20" })))"},
      {R"(["Cancel","10","20"])", R"(Request(Cancel(ApplicationBranch { application_id: "10", branch_id: "20" })))"},
  };
  for (const Case& c : cases) {
    // "{}" says that the request was queued, not that the manager has carried it out.
    EXPECT_EQ(answer(c.text), (ImmediateAnswer{Kind::Result, "{}"})) << c.text;
    const std::vector<Message> sent = queued();
    // The queue is drained for each case, so a request sent twice or left over from the case
    // before would show here.
    ASSERT_EQ(sent.size(), 1u) << c.text;
    EXPECT_EQ(tessaron_json::debug_string(sent[0]), c.request);
  }
}

TEST_F(CommandAnswer, RequestsReachTheManagerInCommandOrder) {
  // Four commands but three requests: the directory query is answered on the spot and must neither
  // enter the queue nor disturb the order around it.
  for (const char* text : {R"({"command":"Pause"})", R"({"command":"Cancel","application_id":"a","branch_id":"b"})",
                           R"({"command":"QueryDirectory","path":"/"})", R"({"command":"Resume"})"}) {
    answer(text);
  }
  std::vector<std::string_view> names;
  // The views are kept after the messages are destroyed, so this relies on name() giving text that
  // does not live inside the message.
  for (const Message& m : queued()) names.push_back(m.request()->name());
  EXPECT_EQ(names, (std::vector<std::string_view>{"Pause", "Cancel", "Resume"}));
}

TEST_F(CommandAnswer, RunLaunchSetupIsAnsweredLaterThroughItsReplyFunction) {
  auto replies = std::make_shared<std::vector<std::string>>();
  ReplyFunction reply([replies](std::string_view error, std::string_view result, std::string_view progress) {
    replies->push_back(std::string(error) + "|" + std::string(result) + "|" + std::string(progress));
  });
  // No value here means that nothing is to be answered now. The caller must not invent an answer,
  // because the final one will come through the reply function.
  EXPECT_EQ(answer(R"({"command":"RunLaunchSetup","application_id":"10","branch_id":"20"})", std::move(reply)),
            std::nullopt);
  EXPECT_TRUE(replies->empty());
  // The drained messages are kept in a variable because the reply function lives inside the
  // request and is called from there below.
  std::vector<Message> sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(tessaron_json::debug_string(sent[0]),
            "Request(RunLaunchSetup(RunLaunchSetupRequest { application_id: 10, branch_id: 20 }))");
  // The manager's launch setup answers from its own thread.
  std::thread([&] { std::get<message::RunLaunchSetupRequest>(*sent[0].request()).callback("", "{}", ""); }).join();
  // The thread was joined first, so its write to the list is complete before this read.
  EXPECT_EQ(*replies, std::vector<std::string>{"|{}|"});
}

TEST_F(CommandAnswer, TheDirectoryQueryIsAnsweredAtOnce) {
  std::vector<std::string> asked;
  // Wraps the fixed query to record the paths, which shows both what is passed on and, further
  // down, that refused paths do not get here.
  const auto query = [&](const absolute_path::AbsolutePath& path) {
    asked.push_back(path.path().string());
    return fixed_directory(path);
  };
  EXPECT_EQ(answer_command(R"({"command":"QueryDirectory","path":"/games/not yet"})", sender_, {}, query),
            (ImmediateAnswer{Kind::Result, kDirectoryAnswer}));
  EXPECT_EQ(asked, std::vector<std::string>{"/games/not yet"});
  EXPECT_TRUE(queued().empty());

  // Relative, or holding a NUL (which the system calls would cut the path
  // at): refused before the query.
  for (const char* refused : {R"({"command":"QueryDirectory","path":""})",
                              R"({"command":"QueryDirectory","path":"games"})", R"(["QueryDirectory","./g"])",
                              R"({"command":"QueryDirectory","path":"/some/dir\u0000"})",
                              R"({"command":"QueryDirectory","path":"/some/dir\u0000/Games"})"}) {
    const ErrorAnswer reply = error_answer(answer_command(refused, sender_, {}, query));
    // The handler's own failure names the path, but it is not one of the engine's kinds. The host
    // therefore gets code 9001 and a general description.
    EXPECT_EQ(reply.code, 9001u) << refused;
    EXPECT_EQ(reply.description, "Unknown error");
  }
  // Still the one path from the accepted query at the top; the five refused commands added none.
  EXPECT_EQ(asked.size(), 1u);

  // An engine error thrown by the query keeps its own code, here 2057, in contrast to the 9001 of
  // the refused paths.
  const auto failing = [](const absolute_path::AbsolutePath&) -> DirectoryInfo {
    throw tessaron_error::Error(tessaron_error::TessaronError::DiskSpaceQueryFailed());
  };
  const ErrorAnswer reply = error_answer(answer_command(R"({"command":"QueryDirectory","path":"/g"})", sender_, {}, failing));
  EXPECT_EQ(reply.code, 2057u);
  EXPECT_EQ(reply.description, "Disk space query failed");
}

// Text from the C entry point may hold bytes that are not UTF-8: they read
// as U+FFFD, inside strings and out.
TEST_F(CommandAnswer, InvalidUtf8ReadsAsTheReplacementCharacter) {
  // The literal is split after \xff because a hexadecimal escape would otherwise take the
  // following b as one more digit. The byte 0xc3 opens a two-byte character that the closing quote
  // cuts short, so it is replaced as well and the quote still ends the string.
  EXPECT_EQ(answer("{\"command\":\"SetCredentials\",\"user_id\":\"a\xff" "b\",\"user_token\":\"t\xc3\"}"),
            (ImmediateAnswer{Kind::Result, "{}"}));
  const std::vector<Message> sent = queued();
  ASSERT_EQ(sent.size(), 1u);
  const auto& credentials = std::get<message::SetCredentialsRequest>(*sent[0].request());
  // The bytes EF BF BD are U+FFFD in UTF-8: one bad byte in the command becomes these three.
  EXPECT_EQ(credentials.user_id, "a\xef\xbf\xbd" "b");
  EXPECT_EQ(credentials.user_token, "t\xef\xbf\xbd");

  // 0xe2 0x82 is the start of a three-byte character. The path holding it is repaired and then
  // queried like any other.
  EXPECT_EQ(answer("{\"command\":\"QueryDirectory\",\"path\":\"/g\xe2\x82\"}"),
            (ImmediateAnswer{Kind::Result, kDirectoryAnswer}));
  // Outside a string the replacement character is no JSON, so it counts as trailing text at column
  // 20, right after the 19 characters of the command.
  const ErrorAnswer trailing = error_answer(answer("{\"command\":\"Pause\"}\x80"));
  EXPECT_EQ(trailing.description, "Failed to deserialization url. inner=Error(\"trailing characters\", line: 1, "
                                  "column: 20) message={\"command\":\"Pause\"}[redacted]");
  // A key is read as repaired: "user_\ufffdtoken" is no member name, and is
  // hidden.
  const ErrorAnswer key = error_answer(answer("{\"command\":\"Pause\",\"user_\xfftoken\":\"t\",\"user_id\":1,}"));
  EXPECT_EQ(key.description, "Failed to deserialization url. inner=Error(\"trailing comma\", line: 1, column: 52) "
                             "message={\"command\":\"Pause\",\"[redacted]\":\"[redacted]\",\"user_id\":\"[redacted]\",}");
}

// 100 MiB of brackets; 8 MiB under the sanitizers, where every copy of the
// text costs many times more (the reading stops at the same bracket).
constexpr std::size_t kDeepBytes = (tessaron_testing::kSanitized ? 8u : 100u) << 20;

TEST_F(CommandAnswer, DeepNestingIsAnsweredWithoutAHang) {
  // These 23 characters fix the reported column: reading stops at the 127th bracket after them, so
  // column 150 holds whatever the length of the text.
  const std::string head = R"({"command":"Pause","x":)";
  std::string text = head;
  text.append(kDeepBytes, '[');
  const std::optional<ImmediateAnswer> reply = answer(text);
  // Asserted because the lines below read through the optional.
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, Kind::Error);
  // The command comes back as far as it was read: the brackets past the
  // nesting limit are hidden with the rest.
  EXPECT_EQ(reply->text, deserialization_report("Failed to deserialization url. inner=Error(\\\"recursion limit exceeded\\\", "
                                                "line: 1, column: 150) message={\\\"command\\\":\\\"Pause\\\",\\\"[redacted]\\\":" +
                                                std::string(126, '[') + "[redacted]"));
}

// A failure that is not the engine's own (here inside the directory query)
// is a crash: it passes through the crash hook, and the command still gets
// its one answer, the 9001 report, with nothing queued.
class CommandAnswerToACrash : public testing::CaptureTest {};

TEST_F(CommandAnswerToACrash, IsTheUnknownErrorReport) {
  // The hook is set for the whole process; the fixture puts the earlier one back when the test
  // ends.
  error_utils::set_panic_hook();
  auto [sender, receiver] = message::channel();
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string logged;  // the start of the crash hook's line
  };
  // The third case throws a plain int, which carries no message, so the hook can say no more than
  // that the cause is unknown. The command is answered in the same way in all three cases.
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("query broke"); }, "Panic! panicked at 'query broke'"},
      {"allocation failure", [] { throw std::bad_alloc(); }, "Panic! panicked at 'std::bad_alloc'"},
      {"other value", [] { throw 42; }, "Panic! panicked at <unknown>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case so that the count of one crash line below covers this case alone.
    log().clear();
    const auto failing = [&](const absolute_path::AbsolutePath&) -> DirectoryInfo {
      // The calls in this table all throw, so the return after it serves only to give the lambda a
      // complete body.
      c.fail();
      return {};
    };
    const ErrorAnswer reply =
        error_answer(answer_command(R"({"command":"QueryDirectory","path":"/g"})", sender, {}, failing));
    EXPECT_EQ(reply.code, 9001u);
    EXPECT_EQ(reply.description, "Unknown error");
    // The failure came up before anything was sent, so the host's answer is the single result of
    // the command.
    EXPECT_FALSE(receiver.try_recv());
    const auto panics = log().messages(tessaron_logging::Level::Error, "corvane_tessaron::error_utils");
    ASSERT_EQ(panics.size(), 1u);
    // Only the start is compared, because the hook adds further text to its line.
    EXPECT_EQ(panics[0].rfind(c.logged, 0), 0u) << panics[0];
  }
}

// After the manager has ended every command but the directory query is
// answered with 2016; each failed send passes through the crash hook, and a
// reply function in an unsent request is released without a call.
class CommandAnswerAfterTheManager : public testing::CaptureTest {};

TEST_F(CommandAnswerAfterTheManager, EveryCommandButTheDirectoryQueryFailsWith2016) {
  error_utils::set_panic_hook();
  // One closed sender serves all the commands: a failed send leaves it as it was, so the next
  // command fails in the same way.
  const MessageSender sender = closed_sender();
  for (const char* text :
       {R"({"command":"Resume"})", R"({"command":"Pause"})", R"({"command":"SetCredentials","user_id":"u","user_token":"t"})",
        R"({"command":"Uninstall","application_id":"a","branch_id":"b"})",
        R"({"command":"Cancel","application_id":"a","branch_id":"b"})"}) {
    const ErrorAnswer reply = error_answer(answer_command(text, sender, {}, fixed_directory));
    EXPECT_EQ(reply.code, 2016u) << text;
    EXPECT_EQ(reply.description, "Failed to send to tessaron app.");
  }

  // The counter is shared with the reply function. It tells afterwards whether the function was
  // called and, by its reference count, whether the function still exists.
  auto calls = std::make_shared<int>(0);
  const auto reply = error_answer(answer_command(
      R"({"command":"RunLaunchSetup","application_id":"a","branch_id":"b"})", sender,
      ReplyFunction([calls](std::string_view, std::string_view, std::string_view) { ++*calls; }), fixed_directory));
  // The launch setup gets an immediate error in place of its later replies. Calling the reply
  // function as well would answer the command twice.
  EXPECT_EQ(reply.code, 2016u);
  EXPECT_EQ(*calls, 0);
  EXPECT_EQ(calls.use_count(), 1) << "the reply function went with the unsent request";

  // This command needs no manager, so it still succeeds on the closed channel.
  EXPECT_EQ(answer_command(R"({"command":"QueryDirectory","path":"/"})", sender, {}, fixed_directory),
            (ImmediateAnswer{Kind::Result, kDirectoryAnswer}));

  const auto panics = log().messages(tessaron_logging::Level::Error, "corvane_tessaron::error_utils");
  // Five commands from the loop and the launch setup make six failed sends. The directory query
  // adds no line, since it sends nothing.
  ASSERT_EQ(panics.size(), 6u);
  // The line names the request by its kind. The first and the last one are checked to show that
  // the lines follow the order of the commands.
  EXPECT_EQ(panics[0].rfind("Panic! panicked at 'Failed to send to tessaron app. request=Resume'", 0), 0u) << panics[0];
  EXPECT_EQ(panics[5].rfind("Panic! panicked at 'Failed to send to tessaron app. request=RunLaunchSetup'", 0), 0u)
      << panics[5];
}

// A command holding a token: neither the host's answer, nor the crash
// reports made for its failure, nor the log repeat it.
constexpr const char* kToken = "tok-5c1e0d";
// The action "Fix" is unknown, so reading fails after the token has been seen, and the error
// report has to repeat this text with the token hidden.
const std::string kBadCommand =
    std::string(R"({"command":"SetCurrentTask","application_id":"a","branch_id":"b","action":"Fix","user_id":"u","user_token":")") +
    kToken + R"("})";
// This one is read without error and fails only at the send, so here the token has already become
// part of a request when the failure is reported.
const std::string kUnsentCommand =
    std::string(R"({"command":"SetCredentials","user_id":"u","user_token":")") + kToken + R"("})";

// Answers the two commands; true when the first answer holds the token's
// key but not the token.
bool answer_both(const MessageSender& closed) {
  // Both commands run before anything is judged, so the caller can go on to examine the reports
  // and the log of both, whatever the first one gave.
  const auto bad = answer_command(kBadCommand, closed, {}, fixed_directory);
  const auto unsent = answer_command(kUnsentCommand, closed, {}, fixed_directory);
  // The command is repeated inside a JSON string, so its quotes are searched for with their
  // backslashes. Finding the key next to the marker rules out that the token is absent merely
  // because the whole text was dropped.
  return bad && bad->text.find(kToken) == std::string::npos &&
         bad->text.find(R"(\"user_token\":\"[redacted]\")") != std::string::npos && unsent &&
         unsent->text.find("2016") != std::string::npos;
}

class CommandTokenRedaction : public testing::CaptureTest {};

TEST_F(CommandTokenRedaction, TheTokenReachesNeitherTheHostsAnswerNorCrashReportsNorTheLog) {
  // The hook is installed before the client starts, and both before the commands run, so that the
  // crash of the failed send is logged and sent as a report.
  error_utils::set_panic_hook();
  start_client();
  EXPECT_TRUE(answer_both(closed_sender()));
  // Reports are delivered in the background. Without the flush the list of requests could be read
  // before the last one arrived.
  ASSERT_TRUE(client_->flush(std::chrono::seconds(60)));
  const auto sent = transport_->requests();
  // The exact count matters for the searches that follow: with no reports at all they would pass
  // without having looked at anything.
  ASSERT_EQ(sent.size(), 3u) << "the bad command, the crash of the failed send and its 2016 report";
  // The body is searched as it was handed to the transport, so the token would be found in any
  // part of the report, not just in the message.
  for (const auto& request : sent) EXPECT_EQ(request.body.find(kToken), std::string::npos) << request.body;
  for (const auto& record : log().records()) EXPECT_EQ(record.message.find(kToken), std::string::npos) << record.message;
}

// The same through the real log file, in a process of its own (a process
// takes one log back end, and the other tests use the in-memory capture).
TEST(CommandTokenRedactionLogFile, TheLogFileHoldsNoToken) {
  // In this style the child process starts the test program afresh and runs this test alone, so it
  // carries over neither threads nor a log back end from earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const tessaron_testing::TempDir dir("command-token");
  // The child exits with 0 only if the token is absent from both the log file and the reports, and
  // the log holds a "Panic! " line. That last condition keeps an empty log from passing. It leaves
  // through _exit, which runs no destructors and flushes no streams, so the diagnosis on stderr is
  // flushed by hand first.
  EXPECT_EXIT(
      {
        const tessaron_logging::Logger logger(dir.path());
        error_utils::set_panic_hook();
        auto transport = std::make_shared<crash_report::testing::RecordingTransport>();
        auto client = error_utils::SentryClient::new_(testing::sentry_settings(), transport);
        bool clean = answer_both(closed_sender()) && client.flush(std::chrono::seconds(60));
        const std::string log_text = tessaron_testing::read_file(logger.path());
        clean = clean && log_text.find(kToken) == std::string::npos && log_text.find("Panic! ") != std::string::npos;
        for (const auto& request : transport->requests()) clean = clean && request.body.find(kToken) == std::string::npos;
        if (!clean) std::fprintf(stderr, "token found or lines missing:\n%s", log_text.c_str());
        std::fflush(stderr);
        _exit(clean ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvane_tessaron::command
