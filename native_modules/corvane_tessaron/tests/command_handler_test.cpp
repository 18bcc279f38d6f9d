/*
 * Checks what `handle` makes of a command: a request to send, a request that carries the reply
 * function, a directory answer, or a thrown failure. No channel is involved; the tests take the
 * request out of the returned result and compare it. `FakeQuery` takes the place of the disk query
 * and notes the paths it is asked for, which shows whether a bad path was refused before the
 * query. `ReplyProbe` tells by a reference count whether the reply function was kept or let go.
 */
#include "corvane_tessaron/command_handler.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/testing/failure_of.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_testing/process.hpp"

namespace corvane_tessaron::command {
namespace {

namespace message = tessaron::message;
using message::ReplyFunction;
using message::Request;
using message::TaskAction;
using tessaron_error::Error;
using tessaron_error::TessaronError;
using tessaron_error::testing::failure_of;

// A directory query that records the paths it is asked for and answers with
// fixed figures, or fails with a fixed error.
struct FakeQuery {
  DirectoryInfo answer{true, sysinfo::disk::DiskSpace(1'000'000'000'000, 1'000'000'000'000, 1'000'000'000'000)};
  std::optional<Error> failure;
  std::vector<std::string> asked;

  // The returned function points back to this object, which must therefore outlive it and stay in
  // place. `answer` and `failure` are looked up at the time of the call, so a test may set them at
  // any point before that.
  DirectoryQuery function() {
    return [this](const absolute_path::AbsolutePath& path) {
      // Noted before the throw, so a query that fails is still counted as asked.
      asked.push_back(path.path().string());
      if (failure) throw *failure;
      return answer;
    };
  }
};

// A reply function that counts the replies it passes on, and whether it
// still exists.
struct ReplyProbe {
  // Shared with the functions handed out, so replies can still be recorded and read after `handle`
  // has returned.
  std::shared_ptr<std::vector<std::string>> replies = std::make_shared<std::vector<std::string>>();
  ReplyFunction function() const {
    // Copies the shared pointer into the lambda, which raises the count that `released` looks at.
    // The three texts are joined with bars: a reply with progress alone becomes "||{...}", one
    // with a result alone "|{}|".
    return ReplyFunction([replies = replies](std::string_view error, std::string_view result, std::string_view progress) {
      replies->push_back(std::string(error) + "|" + std::string(result) + "|" + std::string(progress));
    });
  }
  // The function holds one more reference while it lives.
  bool released() const { return replies.use_count() == 1; }
};

// Gives the request of either sending result; a directory answer makes `std::get` throw. With a
// temporary result the reference must be used within the same full expression.
const Request& request_of(const CommandResult& result) {
  if (const auto* send = std::get_if<SendRequest>(&result)) return *send->message.request();
  return *std::get<SendRequestDeferCallback>(result).message.request();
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
    const CommandResult result = handle(c.command, probe.function(), query.function());
    ASSERT_TRUE(std::holds_alternative<SendRequest>(result));
    const Request& request = request_of(result);
    EXPECT_EQ(request.name(), c.expected.name());
    // The base is the variant itself, and its index shows that both hold the same alternative. The
    // debug texts then compare the contents.
    EXPECT_EQ(static_cast<const Request::Base&>(request).index(), static_cast<const Request::Base&>(c.expected).index());
    EXPECT_EQ(tessaron_json::debug_string(request), tessaron_json::debug_string(c.expected));
    // The function passed to `handle` was a temporary and is gone by now, while `result` is still
    // alive. A remaining reference would mean that the result or `handle` itself kept a copy.
    EXPECT_TRUE(probe.released()) << "the reply function is released before handle returns";
    EXPECT_TRUE(probe.replies->empty());
  }
  EXPECT_EQ(std::get<message::SetTargetManifestRequest>(request_of(handle(target, {}, query.function()))), target);
  // The debug text shows `user_token` as <redacted>, so the comparison in the loop cannot notice a
  // wrong token. Here the request values themselves are compared.
  EXPECT_EQ(std::get<message::SetCurrentTaskRequest>(request_of(handle(task, {}, query.function()))), task);
  EXPECT_TRUE(query.asked.empty());
}

TEST(CommandHandler, RunLaunchSetupCarriesTheReplyFunction) {
  ReplyProbe probe;
  FakeQuery query;
  CommandResult result = handle(RunLaunchSetup{{"10", "20"}}, probe.function(), query.function());
  ASSERT_TRUE(std::holds_alternative<SendRequestDeferCallback>(result));
  // Not const, and a reference into `result`: the test calls the callback through it and must not
  // use it once `result` is overwritten.
  auto& request = std::get<message::RunLaunchSetupRequest>(*std::get<SendRequestDeferCallback>(result).message.request());
  EXPECT_EQ(request.application_id, "10");
  EXPECT_EQ(request.branch_id, "20");
  EXPECT_TRUE(probe.replies->empty()) << "nothing is answered now";
  ASSERT_TRUE(request.callback);
  // The callback takes a progress reply and then the final one, so the first call must not use it
  // up.
  request.callback("", "", "{\"progress\": \"1\"}");
  request.callback("", "{}", "");
  EXPECT_EQ(*probe.replies, (std::vector<std::string>{"||{\"progress\": \"1\"}", "|{}|"}));
  EXPECT_FALSE(probe.released());
  // Assigning another alternative destroys the request together with its callback, which held the
  // last reference besides the probe's own.
  result = DirectoryAnswer{};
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
  // Sizes are divided by 1024 and rounded down: 1023 bytes give 0 and 2047 give 1. The largest
  // input gives 2^54 - 1, which a double cannot hold exactly; as a text it keeps every digit.
  const Case cases[] = {
      {true, 1'000'000'000'000, 1'000'000'000'000, "976562500", "976562500"},
      {false, 0, 1023, "0", "0"},
      {true, 1024, 2047, "1", "1"},
      {true, UINT64_MAX, UINT64_MAX, "18014398509481983", "18014398509481983"},
  };
  for (const Case& c : cases) {
    FakeQuery query;
    // The total is passed first here, while `DirectoryAnswer` lists the available size first. The
    // 7 differs from the other figures and must not show up in the answer.
    query.answer = DirectoryInfo{c.has_permission, sysinfo::disk::DiskSpace(c.total, c.available, 7)};
    const CommandResult result = handle(QueryDirectory{"/games/new"}, {}, query.function());
    EXPECT_EQ(std::get<DirectoryAnswer>(result), (DirectoryAnswer{c.has_permission, c.available_kb, c.total_kb}));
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

// `to_json` throws for both results that carry a request, and the message names the alternative.
// The plain "{}" comes from `default_result_json` instead.
TEST(CommandHandler, OnlyTheDirectoryAnswerHasAJsonForm) {
  EXPECT_EQ(default_result_json(), "{}");
  EXPECT_EQ(CommandResult(DirectoryAnswer{false, "1", "2"}).to_json(),
            "{\n  \"type\": \"QueryDirectory\",\n  \"has_permission\": false,\n  \"available_kb\": \"1\",\n"
            "  \"total_kb\": \"2\"\n}");
  EXPECT_EQ(failure_of([] { CommandResult(SendRequest{message::Pause{}}).to_json(); }).display(),
            "the enum variant CommandResult::SendRequest cannot be serialized");
  EXPECT_EQ(failure_of([] {
              CommandResult(SendRequestDeferCallback{message::RunLaunchSetupRequest{"a", "b", {}}}).to_json();
            }).display(),
            "the enum variant CommandResult::SendRequestDeferCallback cannot be serialized");
}

TEST(CommandHandler, ARelativePathFailsBeforeAnyQuery) {
  // Only a leading slash makes a path absolute: the blank before "/games" is not trimmed and "~"
  // is not expanded.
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
  // The `s` suffix keeps the characters after the NUL. A plain literal turned into a string would
  // end there, and "/some/dir" would pass as a good path.
  for (const std::string& path : {"/some/dir\0"s, "/some/dir\0/Games"s, "/\0"s}) {
    FakeQuery query;
    const Error e = failure_of([&] { handle(QueryDirectory{path}, {}, query.function()); });
    EXPECT_EQ(e.display(), "Path " + tessaron_error::debug_text::quote(path) + " holds a NUL character.");
    // The same code as for a relative path; only the message tells the two apart.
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
    // Compares addresses, not texts: the caught error must refer to the very failure object the
    // query threw. Wrapping it or building an equal one would fail here.
    EXPECT_EQ(&e.failure(), &failure.failure()) << failure.display();
  }
}

}  // namespace
}  // namespace corvane_tessaron::command
