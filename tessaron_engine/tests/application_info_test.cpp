/*
 * Checks how an ApplicationInfo is saved, loaded and deleted as application_info.json in its
 * install directory, and the questions asked of such a record or directory. created_record leaves
 * the optional fields unset, and full_record starts from it and fills in the rest; tests save one
 * of them into a TempDir and compare the file text, the loaded record and the directory listing.
 * Saving and deleting find the directory through the record's own install_path, while loading is
 * given it, so a test must put dir.str() into the record before dir.abs() can find it. Failures
 * are compared by display text, and by type where the kind or cause matters.
 */
#include "tessaron/application_info.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure_display.hpp"
#include "support/json_outcome.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_error/failure.hpp"
#include "tessaron_error/result_ext.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/testing/conformance.hpp"
#include "tessaron_testing/fault_injecting_file_system.hpp"
#include "tessaron_testing/files.hpp"
#include "tessaron_testing/process.hpp"
#include "tessaron_testing/temp_dir.hpp"

namespace tessaron::application_info {
namespace {

namespace fs = std::filesystem;
using absolute_path::AbsolutePath;
using absolute_path::AbsolutePathError;
using patch::Stage;
using tessaron_testing::kDebianPython3;
using tessaron_testing::output_of;
using tessaron_testing::read_file;
using tessaron_testing::write_file;

// Used for installed_size and for the state's total, so that the file tests carry numbers that do
// not fit a signed 64-bit integer or, exactly, a double.
constexpr std::uint64_t kMaxValue = std::numeric_limits<std::uint64_t>::max();

// The shared temporary directory, with the views of it these tests use.
class TempDir : public tessaron_testing::TempDir {
 public:
  TempDir() : tessaron_testing::TempDir("appinfo-test") {}

  AbsolutePath abs() const { return AbsolutePath::with_path(path()); }
  std::string str() const { return path().string(); }

  // Names of the direct entries only, not of anything deeper. They are sorted because directory
  // iteration has no fixed order. Comparing the full list also reveals a leftover temporary file,
  // which looking for the record alone would miss.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

using test_support::display_of_failure;

// The smallest record the tests save: ids, name, targets and path are set, while the optional
// fields, the state and the two flags keep their defaults. The application id "1000" and branch id
// "2000" are also the ones the directory ownership test asks about.
ApplicationInfo created_record(std::string install_path) {
  ApplicationInfo info;
  info.application_id = "1000";
  info.name = "Game";
  info.branch_id = "2000";
  info.target_build_id = "77";
  info.target_manifest_ids = {"5", "6"};
  info.install_path = std::move(install_path);
  return info;
}

// Gives the fields that created_record leaves at their defaults other values, so that one lost in
// saving, loading or cloning shows up as an inequality. A new field of the record needs a
// non-default value here too.
ApplicationInfo full_record(std::string install_path) {
  ApplicationInfo info = created_record(std::move(install_path));
  // Holds characters that JSON must escape (quote, backslash, newline, tab and a control
  // character) next to two-byte and four-byte UTF-8 sequences, which are to be written as they
  // are.
  info.name = "Ga\"me\\ \xC3\xA9\n\t\x01 \xF0\x9F\x98\x80";
  info.icon_hash = "abc";
  info.build_id = "76";
  // Out of order and with repeats: both id lists have to come back as they were given, neither
  // sorted nor reduced to a set. The reduction happens in get_patch_intent.
  info.manifest_ids = std::vector<std::string>{"3", "3", "1"};
  info.target_manifest_ids = {"2", "1", "2"};
  info.installed_size = kMaxValue;
  manifest::ExecutableCommand linux_cmd;
  linux_cmd.executable = "bin/game";
  linux_cmd.arguments = {"--fast", ""};
  // One key without its third value and one with it, so both the absent and the present form go
  // through the file.
  linux_cmd.completion_conditions.registry_keys = {{"HKLM\\Soft", "1", std::nullopt},
                                                  {"k", "v", std::string("REG_SZ")}};
  linux_cmd.name = "run";
  linux_cmd.exit_codes = std::vector<std::int32_t>{0, -1, 2147483647};
  linux_cmd.requires_admin = true;
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would give a wider type. Together with the 2147483647 above, both ends of the 32-bit range are
  // covered.
  linux_cmd.exit_code = -2147483647 - 1;
  manifest::ExecutableCommand mac_cmd;
  mac_cmd.executable = "Game.app";
  // Set to an empty list on purpose, beside the list of three in the other command.
  mac_cmd.exit_codes = std::vector<std::int32_t>{};
  info.launch_commands = {{"linux", linux_cmd}, {"macos", mac_cmd}};
  info.launch_options = {{"Default", "bin/game", {"-a"}, {"linux"}, std::string("bin")},
                         {"Safe", "bin/game", {}, {}, std::nullopt}};
  info.storage = manifest::Storage{
      true, std::vector<manifest::Root>{{"saves", {{"linux", "${HOME}/.game"}}, {"*.sav", "**/x"}},
                                        {"empty", {}, {}}}};
  // Paused while patching, which makes is_paused() true and is_complete() false; the mark_complete
  // test asserts both before it begins.
  info.state = Transition{Stage::Patching, 1, 2, 3, 4, kMaxValue, true};
  info.repairing = true;
  info.should_patch = false;
  return info;
}

// The order in which the keys stand in the saved file, all sixteen of them. A field added to the
// record has to be added here at the same position.
constexpr const char* kKeysInOrder[] = {
    "application_id", "name",          "icon_hash",           "branch_id",
    "build_id",       "target_build_id", "manifest_ids",      "target_manifest_ids",
    "install_path",   "installed_size", "launch_commands",     "launch_options",
    "storage",        "state",          "repairing",           "should_patch"};

// A trailing slash on the directory makes no difference to the resulting path.
TEST(ApplicationInfoTest, PathIsTheFileInsideTheDirectory) {
  EXPECT_EQ(ApplicationInfo::path(AbsolutePath::with_path("/games/x")).path(),
            fs::path("/games/x/application_info.json"));
  EXPECT_EQ(ApplicationInfo::path(AbsolutePath::with_path("/games/x/")).path(),
            fs::path("/games/x/application_info.json"));
}

TEST(ApplicationInfoTest, CreatedRecordHasTheDefaults) {
  const ApplicationInfo info;
  EXPECT_TRUE(info.state.is_complete());
  EXPECT_FALSE(info.repairing);
  // The one flag that starts as true; a record read without the key gets the same value, which the
  // defaults case of the reading test checks.
  EXPECT_TRUE(info.should_patch);
  // This tests whether the optionals are set, not what they hold: an empty icon hash that was
  // present would fail as well.
  EXPECT_FALSE(info.build_id || info.manifest_ids || info.installed_size || info.storage ||
               info.icon_hash);
  EXPECT_TRUE(info.launch_commands.empty());
  EXPECT_TRUE(info.launch_options.empty());
}

// Pins the layout: two spaces per level, null for an unset optional, {} and [] for empty
// containers, and no newline after the last brace. The directory name is pasted in unescaped, so
// it must not contain a character that JSON escapes.
TEST(ApplicationInfoTest, CreatedRecordFileTextIsExact) {
  TempDir dir;
  created_record(dir.str()).save();
  EXPECT_EQ(read_file(dir.path() / "application_info.json"),
            "{\n"
            "  \"application_id\": \"1000\",\n"
            "  \"name\": \"Game\",\n"
            "  \"icon_hash\": null,\n"
            "  \"branch_id\": \"2000\",\n"
            "  \"build_id\": null,\n"
            "  \"target_build_id\": \"77\",\n"
            "  \"manifest_ids\": null,\n"
            "  \"target_manifest_ids\": [\n"
            "    \"5\",\n"
            "    \"6\"\n"
            "  ],\n"
            "  \"install_path\": \"" + dir.str() + "\",\n"
            "  \"installed_size\": null,\n"
            "  \"launch_commands\": {},\n"
            "  \"launch_options\": [],\n"
            "  \"storage\": null,\n"
            "  \"state\": {\n"
            "    \"type\": \"complete\"\n"
            "  },\n"
            "  \"repairing\": false,\n"
            "  \"should_patch\": true\n"
            "}");
}

// Independent tools read the saved file: jq lists the keys in the order they
// stand in the file, and Python's json module re-indents it to the same text.
TEST(ApplicationInfoTest, SaveThenLoadRoundTripsAndWritesPrettyJsonInKeyOrder) {
  // The directory is created inside the loop, so the listing of the second pass cannot contain
  // anything from the first.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full record" : "created record");
    TempDir dir;
    const ApplicationInfo info = full ? full_record(dir.str()) : created_record(dir.str());
    info.save();
    // The record must be the only entry, so whatever a save creates on its way has to be gone when
    // it returns.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"application_info.json"});
    EXPECT_EQ(ApplicationInfo::load(dir.abs()), info);

    const fs::path file = dir.path() / "application_info.json";
    std::string expected_keys;
    for (const char* key : kKeysInOrder) expected_keys += std::string(key) + "\n";
    // jq prints each key on a line of its own, which is why the expected text has a newline after
    // the last key too. keys_unsorted is needed because plain keys would sort them.
    EXPECT_EQ(output_of({"jq", "-r", "keys_unsorted[]", file.string()}), expected_keys);
    // Python keeps the order of the keys and the exact value of large integers. ensure_ascii=False
    // stops it from turning the non-ASCII part of the name into escapes, and write() adds no final
    // newline, so the output can equal the file byte for byte.
    EXPECT_EQ(output_of({kDebianPython3, "-c",
                         "import json,sys; "
                         "sys.stdout.write(json.dumps(json.load(open(sys.argv[1], encoding=\"utf-8\")), "
                         "indent=2, ensure_ascii=False))",
                         file.string()}),
              read_file(file));
  }
}

TEST(ApplicationInfoTest, SaveReplacesALongerFileWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "application_info.json";
  // 10002 bytes, far more than the record needs. Writing over them from the start without cutting
  // the file would leave old spaces and "{}" behind the new text.
  write_file(file, std::string(10000, ' ') + "{}");
  const ApplicationInfo info = created_record(dir.str());
  info.save();
  EXPECT_EQ(read_file(file), tessaron_json::to_string_pretty(info));
  EXPECT_EQ(ApplicationInfo::load(dir.abs()), info);
}

TEST(ApplicationInfoTest, LoadsTheRecordInsideAZstdFrame) {
  TempDir dir;
  const ApplicationInfo info = full_record(dir.str());
  const fs::path plain = dir.path() / "plain.json";
  // The plain text goes under another name and zstd writes its output to the name that load opens.
  // That name still ends in .json, so it gives load no hint that the content is compressed.
  write_file(plain, tessaron_json::to_string_pretty(info));
  (void)output_of({"zstd", "-q", "-f", "-o", (dir.path() / "application_info.json").string(), plain.string()});
  EXPECT_EQ(ApplicationInfo::load(dir.abs()), info);
}

// The host's state message embeds the record deeper; only the indentation differs.
TEST(ApplicationInfoTest, StateMessageFormDiffersOnlyByIndentation) {
  TempDir dir;
  const ApplicationInfo info = full_record(dir.str());
  info.save();
  const std::string file_text = read_file(dir.path() / "application_info.json");
  // Rebuilds the file text as it would stand two levels deep: every line but the first gets four
  // more spaces, two per level. The first line gets none because it would follow a key on the same
  // line. Splitting at newlines is possible because the newline in the name is escaped in the
  // file.
  std::string indented;
  std::istringstream lines(file_text);
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) indented += "\n    ";
    indented += line;
    first = false;
  }
  EXPECT_EQ(tessaron_json::to_string_pretty(info, 2), indented);
}

std::string read_result(const std::string& text) { return test_support::debug_outcome<ApplicationInfo>(text); }

// Each case is a single line of JSON built from the member fragments below, so the expected
// columns can be computed from string lengths. Unlike a bare AppState, a record reports its
// failures with a position throughout.
TEST(ApplicationInfoTest, RequiredKeysDefaultsAndNulls) {
  const std::string app = R"("application_id":"a")";
  const std::string branch = R"("branch_id":"b")";
  const std::string target = R"("target_build_id":"t")";
  const std::string ids = R"("target_manifest_ids":["2","1","2"])";
  const std::string path = R"("install_path":"/x")";
  const std::string state = R"("state":{"type":"complete"})";
  // The six members that must be present, in declaration order. The state stands last, which the
  // code that swaps a member for null relies on.
  const std::string required =
      app + "," + branch + "," + target + "," + ids + "," + path + "," + state;
  const auto obj = [](const std::string& members) { return "{" + members + "}"; };
  // A failure placed right after the member that was appended last.
  const auto at_end = [](const std::string& text, std::string_view message) {
    // The closing brace is the last character, so the column before it is the size minus 1. For a
    // text of 100 characters, a bad last value is reported at column 99.
    return std::string(message) + " at line 1 column " + std::to_string(text.size() - 1);
  };

  // What reading the required members alone gives: an empty name, unset optionals, empty
  // containers and should_patch true. The ids keep their order and their repeat.
  const std::string defaults_read =
      "read ApplicationInfo { application_id: \"a\", name: \"\", icon_hash: None, branch_id: \"b\", "
      "build_id: None, target_build_id: \"t\", manifest_ids: None, target_manifest_ids: [\"2\", "
      "\"1\", \"2\"], install_path: \"/x\", installed_size: None, launch_commands: {}, "
      "launch_options: [], storage: None, state: Complete, repairing: false, should_patch: true }";

  struct Case {
    std::string text;
    std::string expected;
  };
  std::vector<Case> cases = {
      {obj(required), defaults_read},
      // Members in any order; unknown keys skipped whatever they hold.
      {obj(state + "," + path + "," + ids + "," + target + "," + branch + "," + app), defaults_read},
      {obj(R"("version":{"x":[1,null]},)" + required + R"(,"extra":null)"), defaults_read},
      // Optional keys: null and absent are the same.
      {obj(required + R"(,"icon_hash":null,"build_id":null,"manifest_ids":null,)"
                      R"("installed_size":null,"storage":null)"),
       defaults_read},
  };
  // The first absent required key in declaration order is reported.
  {
    // An absent key can be known only when the object ends, so the column is that of the closing
    // brace, which equals the size of the text. This text lacks application_id and also state; the
    // earlier one in declaration order is named.
    const std::string t1 = obj(branch + "," + target + "," + ids + "," + path);
    cases.push_back({t1, "missing field `application_id` at line 1 column " + std::to_string(t1.size())});
    const std::string t2 = obj(app + "," + branch + "," + target + "," + ids);
    cases.push_back({t2, "missing field `install_path` at line 1 column " + std::to_string(t2.size())});
    const std::string t3 = obj(app + "," + branch + "," + target + "," + ids + "," + path);
    cases.push_back({t3, "missing field `state` at line 1 column " + std::to_string(t3.size())});
    const std::string t4 = obj(app + "," + branch + "," + ids + "," + path + "," + state);
    cases.push_back(
        {t4, "missing field `target_build_id` at line 1 column " + std::to_string(t4.size())});
  }
  // null only where a value may be absent.
  for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
           {"name", "invalid type: null, expected a string"},
           {"should_patch", "invalid type: null, expected a boolean"},
           {"repairing", "invalid type: null, expected a boolean"},
           {"launch_commands", "invalid type: null, expected a map"},
           {"launch_options", "invalid type: null, expected a sequence"},
       }) {
    // Appended as the last member, so the failure sits right before the closing brace.
    const std::string text = obj(required + ",\"" + key + "\":null");
    cases.push_back({text, at_end(text, expected)});
  }
  for (const auto& [key, expected] : std::vector<std::pair<std::string, std::string>>{
           {"application_id", "invalid type: null, expected a string"},
           {"target_manifest_ids", "invalid type: null, expected a sequence"},
           {"state", "invalid type: null, expected internally tagged enum AppState"},
       }) {
    // Replace the required member by a null one.
    std::string members = required;
    // Quotes and colon belong to the search text, so it matches the key itself and not a value
    // that happens to hold the same word.
    const std::string prefix = "\"" + key + "\":";
    const auto start = members.find(prefix);
    // The state has no member after it and so no following comma; a search would find nothing, and
    // substr would throw on that result.
    const auto end = key == "state" ? members.size() : members.find(",\"", start);
    members = members.substr(0, start) + prefix + "null" + members.substr(end);
    const std::string text = obj(members);
    // find() counts from 0, so adding the length of the key part gives the column of the colon
    // counted from 1, and 4 more reach the last letter of null.
    cases.push_back({text, std::string(expected) + " at line 1 column " +
                               std::to_string(text.find(prefix) + prefix.size() + 4)});
  }
  // A known key given twice.
  {
    // The repeat is reported at the end of the second key, before its value is read. What follows
    // the key is :"b"} with 5 characters, hence the size minus 5.
    const std::string text = obj(required + "," + branch);
    cases.push_back({text, "duplicate field `branch_id` at line 1 column " +
                               std::to_string(text.size() - 5)});
  }
  // Values are taken as they stand: a relative or empty install path reads.
  {
    const std::string text = obj(app + "," + branch + "," + target + "," + ids +
                                 R"(,"install_path":"",)" + state);
    // Takes the text for the defaults and replaces just the install path in it, so the two
    // expectations cannot drift apart. Reading accepts a path that save and delete_ would refuse.
    cases.push_back({text, defaults_read.substr(0, defaults_read.find("install_path")) +
                               "install_path: \"\"" +
                               defaults_read.substr(defaults_read.find(", installed_size"))});
  }
  // Wrong types and ranges of the optional values.
  {
    const std::string text = obj(required + R"(,"installed_size":-1)");
    cases.push_back({text, at_end(text, "invalid value: integer `-1`, expected u64")});
    const std::string text2 = obj(required + R"(,"manifest_ids":"1")");
    cases.push_back({text2, at_end(text2, "invalid type: string \"1\", expected a sequence")});
  }
  // The state's own failures carry the position where the record stops.
  {
    // An unknown or missing part inside the state is reported at the state's own closing brace.
    // After that brace come ,"repairing":false} with 19 characters, so the column is the size
    // minus 19.
    const std::string text = obj(app + "," + branch + "," + target + "," + ids + "," + path +
                                 R"(,"state":{"type":"transition"},"repairing":false)");
    cases.push_back({text, "missing field `stage` at line 1 column " +
                               std::to_string(text.size() - 19)});
  }

  for (const auto& c : cases) EXPECT_EQ(read_result(c.text), c.expected) << c.text;
}

// A repeated key of the launch command map is not an error, unlike a repeated key of the record
// itself: the second "linux" replaces the first, and one entry remains.
TEST(ApplicationInfoTest, LaunchCommandsKeepTheLaterOfARepeatedPlatform) {
  const auto info = tessaron_json::from_str<ApplicationInfo>(
      R"({"application_id":"a","branch_id":"b","target_build_id":"t","target_manifest_ids":[],)"
      R"("install_path":"/x","state":{"type":"complete"},)"
      R"("launch_commands":{"linux":{"executable":"one"},"linux":{"executable":"two"}}})");
  ASSERT_EQ(info.launch_commands.size(), 1u);
  EXPECT_EQ(info.launch_commands.at("linux").executable, "two");
}

// Both operations must refuse before touching the disk, whether or not the path would lead
// somewhere from the working directory. An empty path counts as relative.
TEST(ApplicationInfoTest, SaveAndDeleteRefuseARelativeInstallPath) {
  TempDir dir;
  // The temporary directory seen from the working directory: a save that
  // resolved the relative path would write into it.
  const std::string relative = fs::relative(dir.path(), fs::current_path()).string();
  // fs::relative returns an empty path when it finds no relation. The first case would then merely
  // repeat the empty path and no longer point at a real directory.
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');
  for (const std::string& path : {relative, std::string(), std::string("relative/dir"),
                                  std::string("./x")}) {
    SCOPED_TRACE(path);
    const ApplicationInfo info = created_record(path);
    for (bool save : {true, false}) {
      try {
        save ? info.save() : info.delete_();
        ADD_FAILURE() << "no failure";
      } catch (const tessaron_error::Error& e) {
        // as() gives null for another kind of failure, so the ASSERT has to come before the
        // pointer is used.
        const auto* failure = e.as<AbsolutePathError>();
        ASSERT_NE(failure, nullptr) << e.display();
        EXPECT_EQ(failure->kind(), AbsolutePathError::Kind::PathIsNotAbsolute);
        EXPECT_EQ(e.display(), "Path \"" + path + "\" is not absolute.");
      }
    }
  }
  // Checked after all the paths were tried: nothing was written through the relative path to the
  // temporary directory, nor was "relative" created in the working directory.
  EXPECT_TRUE(dir.entries().empty());
  EXPECT_FALSE(fs::exists("relative"));
}

// The system calls stop reading a path at a NUL, so an install path with one
// would name another file: delete must not remove it, save must not write it.
TEST(ApplicationInfoTest, SaveAndDeleteRefuseAnInstallPathHoldingANul) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  write_file(victim, "precious");
  // The NUL is added as a string of length 1, since a literal would end at it. Cut there, the path
  // is exactly that of the victim file, so delete_ would unlink it and a save would write to it.
  const std::string path = victim.string() + std::string(1, '\0') + "/x";
  const ApplicationInfo info = created_record(path);
  for (bool save : {false, true}) {
    SCOPED_TRACE(save ? "save" : "delete");
    try {
      save ? info.save() : info.delete_();
      ADD_FAILURE() << "no failure";
    } catch (const tessaron_error::Error& e) {
      const auto* io = e.as<tessaron_error::IoFailure>();
      ASSERT_NE(io, nullptr) << e.display();
      EXPECT_EQ(io->kind(), tessaron_error::IoFailure::Kind::InvalidInput);
      // No system error number, because the path is refused by its own check and not by a failing
      // system call.
      EXPECT_EQ(io->raw_os_error(), std::nullopt);
      EXPECT_EQ(e.display(), "install path holds a NUL character: \"" + victim.string() + "\\u{0}/x\"");
    }
    // Checked after each operation, so the test shows which of the two did damage if one does.
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"victim"});
  }
}

TEST(ApplicationInfoTest, SaveIntoAMissingDirectoryFailsWithThePathAndCreatesNothing) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing";
  const std::string display =
      display_of_failure([&] { created_record(missing.string()).save(); });
  // Only the start of the message is compared: where it was raised and which file was meant. The
  // rest is the system's error text.
  const std::string prefix =
      "[tessaron::util::json_utils:53] " + (missing / "application_info.json").string() + ": ";
  EXPECT_EQ(display.substr(0, prefix.size()), prefix) << display;
  // The missing directory must not be created by the attempt either; it would appear in this
  // listing.
  EXPECT_TRUE(dir.entries().empty());
}

// A write that runs out of room half way must not tear the record that is
// already there.
TEST(ApplicationInfoTest, AFailedSaveKeepsThePreviousRecordLoadable) {
  TempDir dir;
  const ApplicationInfo before = created_record(dir.str());
  before.save();
  const std::string before_text = read_file(dir.path() / "application_info.json");

  // The new record is much longer than the old one, and the long name widens the gap. Writes fail
  // after half the old text's length, so the fault hits in the middle of the new text and not
  // after it is complete.
  ApplicationInfo after = full_record(dir.str());
  after.name = std::string(4096, 'n');
  tessaron_testing::FaultInjectingFileSystem faulty;
  faulty.fail_writes_after(before_text.size() / 2, ENOSPC);
  // The file system is passed in for this save alone; the load below uses the default one. Error
  // 28 in the expected text is ENOSPC on Linux.
  const std::string display = display_of_failure([&] { after.save(faulty); });
  EXPECT_NE(display.find("[tessaron::util::json_utils:53] "), std::string::npos) << display;
  EXPECT_NE(display.find("(os error 28)"), std::string::npos) << display;
  EXPECT_EQ(read_file(dir.path() / "application_info.json"), before_text);
  EXPECT_EQ(ApplicationInfo::load(dir.abs()), before);
  // The half-written data must not stay behind under another name.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"application_info.json"});
}

TEST(ApplicationInfoTest, ASaveIntoAReadOnlyDirectoryKeepsThePreviousRecord) {
  // Permission bits do not stop root, so the save would succeed and the expected failure would not
  // come.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir dir;
  const ApplicationInfo before = created_record(dir.str());
  before.save();
  // Reading and entering stay allowed, creating entries does not. The record file itself is still
  // writable, so a save that overwrote it in place would succeed here; the expected failure shows
  // that a save needs to create an entry in the directory.
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
  const std::string display = display_of_failure([&] { full_record(dir.str()).save(); });
  // Restored before the checks, so that the directory's content can be removed again whatever they
  // find.
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_NE(display.find("[tessaron::util::json_utils:53] "), std::string::npos) << display;
  EXPECT_EQ(ApplicationInfo::load(dir.abs()), before);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"application_info.json"});
}

TEST(ApplicationInfoTest, DeleteRemovesOnlyTheFileAndASecondDeleteFailsAnnotated) {
  TempDir dir;
  const ApplicationInfo info = created_record(dir.str());
  info.save();
  // A neighbour in the same directory, to show that delete_ removes the record file and neither
  // its siblings nor the directory.
  write_file(dir.path() / "MANIFEST", "x");
  info.delete_();
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"MANIFEST"});

  const std::string file = (dir.path() / "application_info.json").string();
  try {
    // The record is gone by now. Deleting is not idempotent: a missing file is a failure, and a
    // caller that may delete twice has to handle it.
    info.delete_();
    FAIL() << "no failure";
  } catch (const tessaron_error::Error& e) {
    EXPECT_EQ(e.display(),
              "[tessaron::application_info:78] " + file + ": No such file or directory (os error 2)");
    // The failure has two layers, a text context outside and the I/O failure as its cause. Code
    // that wants to tell "not found" from other failures must look at the cause, as the outer
    // error is not an IoFailure.
    ASSERT_NE(e.as<tessaron_error::TextContext>(), nullptr);
    ASSERT_NE(e.cause(), nullptr);
    const auto* io = e.cause()->as<tessaron_error::IoFailure>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->kind(), tessaron_error::IoFailure::Kind::NotFound);
  }
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(ApplicationInfoTest, LoadFailures) {
  TempDir dir;
  const fs::path file = dir.path() / "application_info.json";
  // Missing file: the reader's annotated I/O failure.
  EXPECT_EQ(display_of_failure([&] { ApplicationInfo::load(dir.abs()); }),
            "[tessaron::util::json_utils:27] " + file.string() +
                ": No such file or directory (os error 2)");
  struct Case {
    std::string content;
    std::string expected;
  };
  // Parse failures come without the file name, unlike the missing file above. Empty content stops
  // at column 0, before any character. "[]" is taken as the array form, which needs all 16
  // members. The cut-off key fills columns 2 to 17, so the end of input is reported at 17.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}\n", "missing field `application_id` at line 1 column 2"},
      {"[]", "invalid length 0, expected struct ApplicationInfo with 16 elements at line 1 column 2"},
      {"{\"application_id\"", "EOF while parsing an object at line 1 column 17"},
  };
  for (const auto& c : cases) {
    write_file(file, c.content);
    EXPECT_EQ(display_of_failure([&] { ApplicationInfo::load(dir.abs()); }), c.expected)
        << c.content;
    // A record that cannot be read still marks an application directory.
    EXPECT_TRUE(is_application_dir(dir.abs()));
  }
}

// What counts is that something exists under the record's name, not what it is or whether it can
// be read.
TEST(ApplicationInfoTest, IsApplicationDir) {
  TempDir dir;
  const fs::path with = dir.path() / "with";
  const fs::path without = dir.path() / "without";
  const fs::path entry_is_dir = dir.path() / "entry_is_dir";
  const fs::path plain = dir.path() / "plain";
  const fs::path link_to_with = dir.path() / "link_to_with";
  const fs::path dangling = dir.path() / "dangling";
  fs::create_directories(with);
  // Empty, and so no readable record, yet enough to make this an application directory.
  write_file(with / "application_info.json", "");
  fs::create_directories(without);
  write_file(without / "MANIFEST", "");
  // A directory under the record's name counts too.
  fs::create_directories(entry_is_dir / "application_info.json");
  write_file(plain, "");
  fs::create_directory_symlink(with, link_to_with);
  fs::create_directories(dangling);
  // The link's target does not exist. Existence is judged through the link, so the entry alone is
  // not enough.
  fs::create_symlink(dir.path() / "nowhere", dangling / "application_info.json");

  struct Case {
    fs::path path;
    bool expected;
  };
  // The last row passes the record file itself: the check looks for the record below the given
  // path, and a file has nothing below it.
  const Case cases[] = {
      {with, true},
      {link_to_with, true},
      {entry_is_dir, true},
      {without, false},
      {plain, false},
      {dangling, false},
      {dir.path() / "missing", false},
      {with / "application_info.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_application_dir(AbsolutePath::with_path(c.path)), c.expected) << c.path;
  }
}

// Whose a directory is, by its record file: every operation asks before it
// writes into one, so that a directory holding another branch's record is
// never patched, repaired or emptied for this one.
TEST(ApplicationInfoTest, ADirectoryBelongsToTheBranchWhoseRecordItHolds) {
  TempDir dir;
  // Creates the subdirectory first, because save does not create it, and then saves a record there
  // with the given ids.
  const auto record_in = [&](const std::string& name, const std::string& application_id,
                             const std::string& branch_id) {
    fs::create_directories(dir.path() / name);
    ApplicationInfo info = created_record((dir.path() / name).string());
    info.application_id = application_id;
    info.branch_id = branch_id;
    info.save();
  };
  record_in("own", "1000", "2000");
  record_in("other-app", "1001", "2000");
  record_in("other-branch", "1000", "2001");
  // Content without a record: such a directory belongs to nobody and is allowed, although it is
  // not empty.
  fs::create_directories(dir.path() / "no-record" / "content");
  fs::create_directories(dir.path() / "broken");
  // Cut off after the first key, so the file exists but cannot be read as a record.
  write_file(dir.path() / "broken" / "application_info.json", "{\"application_id\": ");
  fs::create_directories(dir.path() / "record-is-a-directory" / "application_info.json");

  struct Case {
    const char* dir;
    DirectoryOwner owner;
    const char* refusal;  // after "the install directory \"<dir>\" holds "; empty when allowed
  };
  // The branch asking is application 1000, branch 2000, and both ids have to match: one differing
  // id is enough for Another. An unreadable record also counts as Another and not as Nobody,
  // because it may well belong to someone else. A missing directory is free to use.
  const Case cases[] = {
      {"own", DirectoryOwner::TheBranch, ""},
      {"no-record", DirectoryOwner::Nobody, ""},
      {"missing", DirectoryOwner::Nobody, ""},
      {"other-app", DirectoryOwner::Another,
       "the record of another application branch: application_id=\"1001\" branch_id=\"2000\""},
      {"other-branch", DirectoryOwner::Another,
       "the record of another application branch: application_id=\"1000\" branch_id=\"2001\""},
      {"broken", DirectoryOwner::Another, "a record that cannot be read: "},
      {"record-is-a-directory", DirectoryOwner::Another, "a record that cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const AbsolutePath d = AbsolutePath::with_path(dir.path() / c.dir);
    EXPECT_EQ(directory_owner(d, "1000", "2000"), c.owner);
    // The content is read only when the record is a file; for a directory or a missing record it
    // stays empty and the comparison at the end is skipped.
    const std::string before = fs::exists(ApplicationInfo::path(d).path()) && !fs::is_directory(ApplicationInfo::path(d).path())
                                   ? read_file(ApplicationInfo::path(d).path())
                                   : "";
    // No refusal text means the check has to pass silently. The continue keeps allowed rows away
    // from the code below, which expects an exception.
    if (std::string_view(c.refusal).empty()) {
      EXPECT_NO_THROW(check_directory_owner(d, "1000", "2000"));
      continue;
    }
    try {
      check_directory_owner(d, "1000", "2000");
      ADD_FAILURE() << "not refused";
    } catch (const tessaron_error::Error& e) {
      EXPECT_EQ(tessaron_error::code(e), 2049);
      // Compared by its start, since for an unreadable record the reader's own message follows.
      EXPECT_TRUE(e.display().starts_with("Application info save failed. inner=the install directory \"" +
                                          d.path().string() + "\" holds " + c.refusal))
          << e.display();
    }
    // Looking changes nothing.
    if (!before.empty()) {
      EXPECT_EQ(read_file(ApplicationInfo::path(d).path()), before);
    }
  }
}

// The stage decides, not the paused flag: the other stages are tried while paused, the
// uninstalling one while running. A complete state is not uninstalling either.
TEST(ApplicationInfoTest, IsUninstallingOnlyInTheUninstallingStage) {
  ApplicationInfo info = created_record("/games/x");
  EXPECT_FALSE(info.is_uninstalling());
  for (const Stage stage : {Stage::Queued, Stage::Planning, Stage::Patching, Stage::Verifying, Stage::Repairing}) {
    info.state = Transition{stage, 0, 0, 0, 0, 1, true};
    EXPECT_FALSE(info.is_uninstalling());
  }
  info.state = Transition{Stage::Uninstalling, 0, 0, 0, 0, 1, false};
  EXPECT_TRUE(info.is_uninstalling());
  EXPECT_FALSE(info.is_complete());
}

TEST(ApplicationInfoTest, MarkCompleteClearsStateAndRepairingOnly) {
  ApplicationInfo info = full_record("/games/x");
  ASSERT_TRUE(info.is_paused());
  ASSERT_FALSE(info.is_complete());
  // A copy with just the two expected changes, so the comparison also proves that everything else
  // stayed. For example, build_id remains "76" and is not moved up to the target "77", and
  // should_patch remains false.
  ApplicationInfo expected = info;
  expected.state = Complete{};
  expected.repairing = false;
  info.mark_complete();
  EXPECT_EQ(info, expected);
  EXPECT_TRUE(info.is_complete());
  EXPECT_FALSE(info.is_paused());

  // A running transition is neither paused nor complete, so the two answers are not opposites of
  // each other.
  info.state = Transition{Stage::Verifying, 0, 0, 0, 0, 0, false};
  EXPECT_FALSE(info.is_paused());
  EXPECT_FALSE(info.is_complete());
}

TEST(ApplicationInfoTest, PatchIntentTakesTheTargetAsASet) {
  ApplicationInfo info = full_record("/games/x");
  // The intent holds a set, so this list becomes {"1", "2"}: order and repeats no longer matter,
  // and two records that differ just in those give equal intents.
  info.target_manifest_ids = {"2", "1", "2"};
  const ApplicationInfo copy = info;
  const tessaron_journal::model::PatchIntent intent = info.get_patch_intent();
  EXPECT_EQ(intent.application_id, "1000");
  EXPECT_EQ(intent.branch_id, "2000");
  // The build to reach, target_build_id, and not the installed build "76". The manifest ids
  // likewise come from the target list and not from manifest_ids.
  EXPECT_EQ(intent.build_id, "77");
  EXPECT_EQ(intent.manifest_ids, (std::set<std::string>{"1", "2"}));
  EXPECT_EQ(info, copy);

  ApplicationInfo reordered = info;
  reordered.target_manifest_ids = {"1", "2"};
  EXPECT_EQ(reordered.get_patch_intent(), intent);
  reordered.target_manifest_ids = {"1", "2", "3"};
  EXPECT_NE(reordered.get_patch_intent(), intent);
  // An empty target list is accepted and gives an empty set, not a failure.
  reordered.target_manifest_ids = {};
  EXPECT_TRUE(reordered.get_patch_intent().manifest_ids.empty());
}

TEST(ApplicationInfoTest, CloneIsDeepAndEqual) {
  const ApplicationInfo info = full_record("/games/x");
  ApplicationInfo copy = info.clone();
  EXPECT_EQ(copy, info);
  // Both changes are made deep inside nested containers, where a copy that shared them with the
  // original would change the original as well.
  copy.launch_commands.at("linux").arguments.push_back("more");
  copy.storage->roots->front().patterns.clear();
  EXPECT_NE(copy, info);
  // Compared with a newly built record, as the copy can no longer serve as the reference.
  EXPECT_EQ(info, full_record("/games/x"));
}

TEST(ApplicationInfoTest, DebugTextListsEveryFieldInOrder) {
  EXPECT_EQ(debug_string(created_record("/x")),
            "ApplicationInfo { application_id: \"1000\", name: \"Game\", icon_hash: None, "
            "branch_id: \"2000\", build_id: None, target_build_id: \"77\", manifest_ids: None, "
            "target_manifest_ids: [\"5\", \"6\"], install_path: \"/x\", installed_size: None, "
            "launch_commands: {}, launch_options: [], storage: None, state: Complete, "
            "repairing: false, should_patch: true }");
  ApplicationInfo info = created_record("/x");
  info.state = Transition{Stage::Patching, 1, 2, 3, 4, 5, true};
  // A set optional prints as Some(...) with its quotes escaped, an unset one as None.
  info.icon_hash = "i\"";
  const std::string text = debug_string(info);
  EXPECT_NE(text.find("icon_hash: Some(\"i\\\"\")"), std::string::npos) << text;
  // The search text runs on to the next field's name, which also pins where the nested state ends.
  EXPECT_NE(text.find("state: Transition { stage: Patching, disk_progress: 1, network_progress: 2, "
                      "reader_progress: 3, progress: 4, total: 5, paused: true }, repairing"),
            std::string::npos)
      << text;
}

// Rows of the reader conformance table, made by an independent implementation
// (the "file:" rows go through the JSON-file reader's UTF-8 check first).
TEST(ApplicationInfoTest, ConformanceRows) {
  // As with AppState, the reader is added under its type name before the rows run, and a count of
  // zero fails the test.
  tessaron_json::testing::Conformance table;
  table.add("ApplicationInfo", tessaron_json::testing::record_reader<ApplicationInfo>());
  EXPECT_GT(table.expect_registered_rows(), 0u);
}

}  // namespace
}  // namespace tessaron::application_info
