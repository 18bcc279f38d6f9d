// Random and mutated command texts: every one gets exactly one well-formed
// answer (or, for a queued "RunLaunchSetup", none), never a crash or a hang.
// The seed is printed; TESSARON_FUZZ_SEED=<seed> runs the same texts again.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "corvane_tessaron/command_answer.hpp"
#include "crash_report/redact.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/utf8.hpp"
#include "tessaron_testing/address_space.hpp"

namespace corvane_tessaron::command {
namespace {

namespace message = tessaron::message;
using tessaron_json::Value;
using Kind = ImmediateAnswer::Kind;

// Well-formed starting texts for `mutate`: the object form with the name first or between other
// members, and the array form with the name in front. One to four edits can leave such a text
// still readable or nearly so, which takes the fuzzing past the parser into the checks behind it.
const char* const kSeeds[] = {
    R"({"command":"QueryDirectory","path":"/games"})",
    R"({"command":"Resume"})",
    R"({"x":[1,{"y":null}],"command":"Pause","z":"\u00e9"})",
    R"({"command":"SetTargetManifest","application_id":"a","application_name":"n","application_icon":null,"branch_id":"b","build_id":"1","manifest_ids":["m1","m2"],"install_path":"/g"})",
    R"({"command":"SetCurrentTask","application_id":"a","branch_id":"b","action":{"Repair":null},"user_id":"u","user_token":"t"})",
    R"({"user_token":"t","command":"SetCredentials","user_id":"u"})",
    R"({"command":"Uninstall","application_id":"10","branch_id":"20"})",
    R"(["Cancel","10","20"])",
    R"(["RunLaunchSetup","10","20"])",
    R"(["SetTargetManifest","a","n",null,"b","1",[],"/g"])",
};

// Pieces that lead mutations into the reader's and the handler's corners.
const char* const kTokens[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u", "\\ud800", "\\u0000", "null", "true", "-", "0", "1.5", "1e999",
    "\"command\"", "\"command\":", "\"QueryDirectory\"", "\"Pause\"", "\"RunLaunchSetup\"", "\"path\":\"\"",
    "\"path\":\"rel\"", "\"action\":", "\"Patch\"", "{\"Repair\":null}", "\xFF", "\xE2\x82", "\xC0\x80", " ", "\n",
    "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", "\"manifest_ids\":[]"};

// Applies one to four random edits to its own copy of `text`. An earlier edit may empty the text,
// so the edits that need an existing character check for that again.
std::string mutate(std::string text, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits; ++i) {
    // `at` may equal the size, so that an insertion can also append. Overwriting and erasing need
    // an existing character and wrap it instead: with 5 characters, 5 becomes 0.
    const std::size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
    switch (rng() % 5) {
      case 0:
        // The cast keeps the low byte of the draw, so NUL and bytes that are not valid UTF-8 turn
        // up too.
        if (!text.empty()) text[at % text.size()] = static_cast<char>(rng());
        break;
      case 1:
        if (!text.empty()) text.erase(at % text.size(), 1 + rng() % 8);
        break;
      case 2:
        text.insert(at, kTokens[rng() % std::size(kTokens)]);
        break;
      case 3:
        // `at` is at most the size, so this only cuts the text short, at 0 down to nothing.
        text.resize(at);
        break;
      default:
        // `substr` returns a separate string, so a text can be inserted into itself; a length past
        // the end is cut to what is left.
        if (!text.empty()) text.insert(at, text.substr(rng() % text.size(), 1 + rng() % 24));
    }
  }
  return text;
}

// Strings together 0 to 63 pieces. About one in eight is a whole token, so the result can be
// longer than 63 bytes.
std::string random_text(std::mt19937_64& rng) {
  static const char alphabet[] = "{}[],:\"\\ nulltrue0123456789-.eE\t\r\n\x01\x7F\x80\xC3\xA9\xFF";
  std::string text;
  const std::size_t len = rng() % 64;
  for (std::size_t j = 0; j < len; ++j) {
    if (rng() % 8 == 0) {
      text += kTokens[rng() % std::size(kTokens)];
    } else {
      // A quarter of the single characters are arbitrary bytes, the others come from the alphabet;
      // the `- 1` leaves out its terminating NUL.
      text += rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % (sizeof alphabet - 1)];
    }
  }
  return text;
}

std::uint64_t fuzz_seed() {
  // A value that does not start with a number is read as 0, which then is the seed.
  if (const char* given = std::getenv("TESSARON_FUZZ_SEED")) return std::strtoull(given, nullptr, 10);
  // The multiplication copies one 32-bit draw into both halves, and the XOR then changes the lower
  // half with a second draw. Draws of 5 and 3 give 0x500000005 and then 0x500000006.
  return std::random_device{}() * 0x100000001ull ^ std::random_device{}();
}

// Answers with fixed figures and never fails, so a failed directory query in these tests can only
// come from the checks on its path.
DirectoryInfo fuzz_directory(const absolute_path::AbsolutePath&) {
  return DirectoryInfo{true, sysinfo::disk::DiskSpace(1 << 20, 1 << 20, 0)};
}

// Checks the one answer of `bytes` against what reading it alone says.
void check_answer(const std::string& bytes, const message::MessageSender& sender, message::MessageReceiver& receiver) {
  // `answer_command` gets the raw bytes, while the comparison reads them with invalid UTF-8
  // already replaced. Both must come to the same verdict on the text.
  const std::string text = tessaron_json::lossy_utf8(bytes);
  std::optional<Command> read;
  try {
    // On a reading failure `read` stays empty, which selects the expected failure below. An
    // exception of another type is not caught here and fails the test.
    read = Command::read(text);
  } catch (const tessaron_error::Error&) {
  }
  const std::optional<ImmediateAnswer> answer = answer_command(bytes, sender, {}, fuzz_directory);
  // The channel is shared by all texts of a run, so it is drained here; otherwise requests of
  // earlier texts would be counted for this one.
  std::size_t queued = 0;
  while (receiver.try_recv()) ++queued;

  if (!answer) {
    ASSERT_TRUE(read && std::holds_alternative<RunLaunchSetup>(*read)) << bytes;
    EXPECT_EQ(queued, 1u);
    return;
  }
  ASSERT_FALSE(tessaron_json::check_utf8(answer->text).has_value()) << bytes;
  if (answer->kind == Kind::Result) {
    ASSERT_TRUE(read.has_value()) << bytes;
    const bool directory = std::holds_alternative<QueryDirectory>(*read);
    // A directory query is answered on the spot and sends nothing; the other commands answered
    // with a result put exactly one request in the queue.
    EXPECT_EQ(queued, directory ? 0u : 1u) << bytes;
    if (directory) {
      EXPECT_EQ(answer->text.rfind("{\n  \"type\": \"QueryDirectory\",", 0), 0u);
    } else {
      EXPECT_EQ(answer->text, "{}");
    }
    // What was read writes back to a text that reads the same.
    EXPECT_TRUE(Command::read(tessaron_json::to_string(*read)) == *read) << bytes;
    return;
  }
  EXPECT_EQ(queued, 0u) << bytes;
  // Parsing is itself a check: a failure answer that is not JSON, or lacks one of the members
  // taken below, throws and fails the test.
  const Value reply = tessaron_json::from_str<Value>(answer->text);
  const auto& members = std::get<Value::Object>(reply.data());
  const auto code = std::get<std::uint64_t>(members.at("code").data());
  const auto& description =
      std::get<std::string>(std::get<Value::Object>(members.at("context").data()).at("description").data());
  if (!read) {
    EXPECT_EQ(code, 2047u) << bytes;
    EXPECT_EQ(description.rfind("Failed to deserialization url. inner=Error(\"", 0), 0u) << bytes;
    // The text as read, its credentials hidden.
    EXPECT_TRUE(description.ends_with(" message=" + shown_command(text).text)) << bytes;
  } else {
    // Only a directory query with a relative path, or one holding a NUL,
    // fails after reading.
    EXPECT_EQ(code, 9001u) << bytes;
    ASSERT_TRUE(std::holds_alternative<QueryDirectory>(*read)) << bytes;
    const std::string& path = std::get<QueryDirectory>(*read).path;
    EXPECT_TRUE(!path.starts_with('/') || path.find('\0') != std::string::npos) << bytes;
  }
}

// Texts per test and run: 20,000 each, half that under the sanitizers,
// whose run time is several times longer.
constexpr int kTexts = tessaron_testing::kSanitized ? 10000 : 20000;

// Runs `kTexts` texts from one generator through one channel. `make_text` draws only from the
// generator it is given, so the seed alone decides the texts.
template <class MakeText>
void answer_texts(MakeText&& make_text) {
  const std::uint64_t seed = fuzz_seed();
  std::printf("command fuzz seed %llu\n", static_cast<unsigned long long>(seed));
  ::testing::Test::RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto [sender, receiver] = message::channel();
  for (int i = 0; i < kTexts; ++i) {
    check_answer(make_text(rng), sender, receiver);
    // A failed ASSERT leaves only `check_answer`, not this loop. Stopping here keeps the report to
    // the first bad text.
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(CommandFuzz, MutatedCommandsAreAllAnswered) {
  answer_texts([](std::mt19937_64& rng) { return mutate(kSeeds[rng() % std::size(kSeeds)], rng); });
}

TEST(CommandFuzz, RandomTextsAreAllAnswered) { answer_texts(random_text); }

}  // namespace
}  // namespace corvane_tessaron::command
