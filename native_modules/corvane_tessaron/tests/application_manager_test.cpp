// The manager's creation, loop, loading and state publication.
#include "corvane_tessaron/application_manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "corvane_tessaron/error_utils.hpp"
#include "crash_report/testing/recording_transport.hpp"
#include "manager_test_support.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_json/value.hpp"
#include "tessaron_testing/process.hpp"

namespace corvane_tessaron::application_manager::testing {
namespace {

using crash_report::testing::at;
using crash_report::testing::str;
using tessaron_logging::Level;
namespace fs = std::filesystem;

// The log target of the manager's messages. Filtering by it keeps warnings of other modules out of
// the exact counts below.
constexpr std::string_view kTarget = "corvane_tessaron::application_manager";

// A record file as the host's earlier engine left it.
std::string record_text(const std::string& application_id, const std::string& branch_id,
                        const std::string& install_path) {
  // The arguments are pasted in without escaping, so they must hold no quote, backslash or control
  // character.
  return "{\"application_id\": \"" + application_id + "\", \"name\": \"Game\", \"branch_id\": \"" + branch_id +
         "\", \"target_build_id\": \"b-1\", \"target_manifest_ids\": [\"m-1\"], \"install_path\": \"" +
         install_path + "\", \"state\": {\"type\": \"complete\"}}";
}

// The loader finds a record by this file name, so the directory passed in is the one that becomes
// the application's install path.
void write_record(const fs::path& dir, const std::string& text) {
  fs::create_directories(dir);
  tessaron_testing::write_file(dir / "application_info.json", text);
}

// A manager whose whole life runs on a thread of the test.
class RunningManager {
 public:
  // The host is used through its callbacks on the manager's thread, so it has to outlive this
  // object.
  RunningManager(Config config, const fs::path& log_dir, HostEvents& host, ManagerOptions options) {
    auto [sender, receiver] = tessaron::message::channel();
    // The copy has to be taken before the sender is moved into the manager below; it is the test's
    // one way to send Stop afterwards.
    handle_.emplace(sender);
    manager_ = std::make_unique<ApplicationManager>(std::move(config), tessaron_logging::Logger(log_dir),
                                                    std::move(sender), std::move(receiver), host.callbacks(),
                                                    std::move(options));
    // The thread works through this, so it starts last, once the manager exists, and the object
    // must not move while the thread runs.
    thread_ = std::thread([this] { manager_->run(); });
  }
  // A std::thread destroyed while joinable ends the process, so leaving a test early through an
  // ASSERT has to pass through stop as well.
  ~RunningManager() { stop(); }

  // A second call finds the thread already joined and returns, so an explicit stop followed by the
  // destructor sends Stop once. The call returns after the loop has ended, which makes everything
  // the manager logged or published visible to the caller.
  void stop() {
    if (!thread_.joinable()) return;
    handle_->send(Message(tessaron::message::Stop{}));
    thread_.join();
  }

 private:
  std::optional<MessageSender> handle_;
  std::unique_ptr<ApplicationManager> manager_;
  std::thread thread_;
};

class ManagerLoopTest : public ManagerTest {};

TEST_F(ManagerLoopTest, FirstStateWithoutRecordsAndStopWhileIdle) {
  Config config = this->config();
  config.install_paths = {(root() / "missing").string()};
  {
    // The 30 second wait keeps timeouts out of this test. The inner block ends with the manager
    // joined, so the states and the log are complete when they are read below.
    RunningManager running(config, root(), host_, ManagerOptions{ops_, std::chrono::seconds(30), nullptr});
    // Waiting for the first state before the block ends makes sure that Stop meets an idle loop
    // and not one that is still loading.
    ASSERT_TRUE(host_.wait_for_states(1));
  }
  // Stop while idle ends the loop without a final publication.
  EXPECT_EQ(host_.states(), std::vector<std::string>{"{\n"
                                                     "  \"applications\": {},\n"
                                                     "  \"current_task\": null,\n"
                                                     "  \"next_task\": null,\n"
                                                     "  \"paused\": true\n"
                                                     "}"});
  const auto debug = debug_log();
  ASSERT_FALSE(debug.empty());
  EXPECT_EQ(debug.front(), "App started. version=\"1.10.2\"");
  EXPECT_EQ(debug.back(), "App run finished.");
  EXPECT_TRUE(host_.errors().empty());
}

TEST_F(ManagerLoopTest, LoadsEveryRecordOneLevelBelowEachInstallPath) {
  const fs::path games = root() / "games";
  // The path stored in the record differs from the directory it lies in on purpose: the directory
  // found must win.
  write_record(games / "A", record_text("app-a", "main", "/somewhere/else"));
  write_record(games / "C", "{\"application_id\": ");  // torn
  write_record(games / "D" / "deeper", record_text("app-d", "main", "/d"));  // two levels down
  // A directory without a record and a plain file are both normal content of an install path.
  // Neither may add a warning or a report to the counts below.
  fs::create_directories(games / "E");
  tessaron_testing::write_file(games / "plain-file", "x");
  // B's record as the zstd tool compresses it.
  fs::create_directories(games / "B");
  // The compressed copy takes the record's file name, and the plain source stays beside it under
  // another name that the loader has to ignore. Reading B therefore succeeds just when the loader
  // recognizes zstd data.
  tessaron_testing::write_file(games / "B" / "plain.json", record_text("app-b", "beta", "/b"));
  tessaron_testing::output_of({"zstd", "-q", "-19", (games / "B" / "plain.json").string(), "-o",
                               (games / "B" / "application_info.json").string()});

  Config config = this->config();
  // A relative entry is skipped silently; one reached twice loads once.
  config.install_paths = {"relative/games", games.string(), games.string() + "/", (root() / "missing").string()};
  start(config);

  const Applications& apps = manager_->applications();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(record("app-a", "main").install_path, (games / "A").string());
  EXPECT_EQ(record("app-b", "beta").install_path, (games / "B").string());
  EXPECT_EQ(record("app-b", "beta").target_manifest_ids, std::vector<std::string>{"m-1"});

  // The torn record: reported once, with its directory.
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2034});
  const tessaron_json::Value report = read_json(host_.errors()[0]);
  // rfind with position 0 gives 0 exactly when the text starts with the prefix. This form is used
  // wherever the rest of a message, here the parser's error, is left open.
  EXPECT_EQ(str(at(at(report, "context"), "description")).rfind(
                "Application load failed. path=" + (games / "C").string() + " error=", 0),
            0u);
  const auto warnings = log().messages(Level::Warn, kTarget);
  // The install paths are listed first, then the records read.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "Failed to read install path. path=\"" + (root() / "missing").string() +
                             "\" error=Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(warnings[1].rfind("Failed to load application. path=\"" + (games / "C").string() + "\" error=", 0),
            0u)
      << warnings[1];

  // Counts the load messages and checks on the way that no debug line mentions the relative entry.
  std::size_t loaded = 0;
  for (const std::string& line : debug_log()) {
    EXPECT_EQ(line.find("relative"), std::string::npos) << line;
    if (line.rfind("Loaded application. ", 0) == 0) ++loaded;
  }
  EXPECT_EQ(loaded, 2u);
  const auto lines = debug_log();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Loaded application. application_id=\"app-a\" branch_id=\"main\" path=\"" +
                          (games / "A").string() + "\""),
            lines.end());

  // Nothing was written back.
  EXPECT_EQ(tessaron_testing::read_file(games / "A" / "application_info.json"),
            record_text("app-a", "main", "/somewhere/else"));
  // The first publication shows the records with the directories found.
  const PublishedState state = host_.last_state();
  EXPECT_EQ(state.applications.at("app-a").at("main").install_path, (games / "A").string());
  EXPECT_TRUE(state.paused);
}

// Regression: the listing read an install path only up to a NUL, so
// "<games>\0/elsewhere" loaded the records below <games>.
TEST_F(ManagerLoopTest, AnInstallPathHoldingANulIsSkippedWithAWarning) {
  using namespace std::string_literals;
  const fs::path games = root() / "games";
  write_record(games / "A", record_text("app-a", "main", "/a"));
  Config config = this->config();
  // The s suffix is what keeps the NUL: as a plain C string, "\0" would append nothing. One path
  // ends in the NUL and the other continues after it, so cutting at the NUL would turn both into
  // the existing games directory.
  config.install_paths = {games.string() + "\0"s, games.string() + "\0/elsewhere"s};
  start(config);

  EXPECT_TRUE(manager_->applications().empty());
  EXPECT_TRUE(host_.errors().empty());
  const auto warnings = log().messages(Level::Warn, kTarget);
  ASSERT_EQ(warnings.size(), 2u);
  // Both entries must be named in full and in the configured order, with the NUL written by the
  // same quoting function that the expectation uses.
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string quoted =
        tessaron_error::debug_text::quote(config.install_paths[i]);
    EXPECT_EQ(warnings[i].rfind("Failed to read install path. path=" + quoted + " error=", 0), 0u) << warnings[i];
    EXPECT_NE(warnings[i].find("PathHoldsNul"), std::string::npos) << warnings[i];
  }
}

TEST_F(ManagerLoopTest, AStateShowsTheTasksWithTheInstanceIdentifier) {
  start();
  target("app-1", "branch-1");
  // The manager starts out paused, which keeps the task waiting and lets the test read it from a
  // published state first.
  set_task("app-1", "branch-1", tessaron::message::TaskAction::Repair);
  // Paused: the task is published, nothing starts.
  EXPECT_TRUE(ops_->started.empty());
  const std::string& id = manager_->instance_id();
  // The identifier is 32 lowercase hexadecimal digits. It is compared below with the task's
  // patch_id, so a published task can be matched to the manager instance that ran it.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  const std::string json = host_.states().back();
  // The fragment is compared as text with its indentation, so it pins member order and layout as
  // well as the values, and its final brace shows that nothing follows "paused".
  EXPECT_NE(json.find("  \"current_task\": {\n"
                      "    \"application_id\": \"app-1\",\n"
                      "    \"branch_id\": \"branch-1\",\n"
                      "    \"patch_id\": \"" +
                      id +
                      "\",\n"
                      "    \"action\": \"Repair\"\n"
                      "  },\n"
                      "  \"next_task\": null,\n"
                      "  \"paused\": true\n"
                      "}"),
            std::string::npos)
      << json;
  // The record is embedded whole, as its file holds it.
  EXPECT_NE(json.find("\"install_path\": \"" + (root() / "Game app-1 - branch-1").string() + "\""),
            std::string::npos);
  EXPECT_NE(json.find("\"repairing\": true"), std::string::npos);

  // Resuming is what starts the waiting task, and it has to start exactly one operation.
  request(tessaron::message::Resume{});
  ASSERT_EQ(ops_->started.size(), 1u);
  EXPECT_EQ(ops_->last().kind, StartedOperation::Kind::Repair);
  // The credentials of the task's request, as the patch starts.
  const auto* credentials = ops_->last().api->credentials.plain();
  // The pointer is checked with an assertion because the next lines read through it.
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(credentials->user_id, "user-1");
  EXPECT_EQ(credentials->token, "token-1");
  EXPECT_EQ(ops_->last().api->api_endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(ops_->last().platform, "linux");
}

TEST_F(ManagerLoopTest, AQuietEngineOnlyChecksTheLogSize) {
  const fs::path log_file = root() / "tessaron.log";
  tessaron_testing::write_file(log_file, "x");
  // One byte above the limit is the smallest size that must trigger the trimming. Resizing reaches
  // it without writing the content.
  fs::resize_file(log_file, tessaron_logging::logger::kMaxLogFileSize + 1);
  // The 5 ms wait makes the idle loop time out again and again, and the size check happens on such
  // a timeout.
  RunningManager running(config(), root(), host_, ManagerOptions{ops_, std::chrono::milliseconds(5), nullptr});
  ASSERT_TRUE(host_.wait_for_states(1));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // The file is emptied on the manager's thread, so the test polls up to a deadline instead of
  // expecting the result at once.
  while (fs::file_size(log_file) != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(fs::file_size(log_file), 0u);
  // Timeouts publish nothing.
  EXPECT_EQ(host_.states().size(), 1u);
}

TEST_F(ManagerLoopTest, ATaskWhoseRecordIsMissingIsDroppedAndReported) {
  start();
  // Setting a task does not need the record; the lookup that counts happens when the task is about
  // to start.
  set_task("ghost", "main");  // no record: warned, the task is still set
  EXPECT_EQ(log().messages(Level::Warn, kTarget),
            std::vector<std::string>{"Failed to get application for set current task. application_id=ghost "
                                     "branch_id=main"});
  EXPECT_EQ(host_.last_state().current_task->application_id, "ghost");
  // Resume makes the manager try to start the task. The missing record gives error 101, and no
  // operation is started.
  request(tessaron::message::Resume{});
  EXPECT_TRUE(ops_->started.empty());
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{101});
  const tessaron_json::Value report = read_json(host_.errors()[0]);
  EXPECT_EQ(str(at(at(report, "context"), "description")),
            "Application not found. application_id=ghost branch_id=main action=maybe_start");
  // The report has no record to take its identifiers from, so the field is null and the
  // description is where the application is named.
  EXPECT_TRUE(at(report, "application_id").is_null());
  // The drop itself is published with the next message.
  request(tessaron::message::SetCredentialsRequest{"u", "t"});
  EXPECT_FALSE(host_.last_state().current_task);
}

// A state that cannot be written is reported, and the host gets no state.
TEST_F(ManagerLoopTest, AStateThatCannotBeWrittenIsReportedInstead) {
  start();
  target("A", "main");
  // The bad byte is put straight into the record in memory, because a command text would have it
  // replaced before it got this far.
  manager_->get_application_info_mut("A", "main", "test").name = "bad \xff";
  // Clearing first leaves just the effects of the one send() below to be checked.
  host_.clear();
  manager_->send();
  EXPECT_TRUE(host_.states().empty());
  ASSERT_EQ(host_.error_codes(), std::vector<std::uint32_t>{2039});
  EXPECT_EQ(error_description(host_.errors()[0]), "Failed to serialize message");
}

// With crash reporting configured, the client made at creation serves the
// manager thread: its reports carry real event ids.
TEST(ManagerSpawn, TheCrashReportClientServesTheManagerThread) {
  // Starting a client changes the crash hook and the backtrace switch for the whole process. This
  // test has no fixture to do it, so it saves both here and puts them back at its end.
  const tessaron_error::CrashHook saved_hook = tessaron_error::take_crash_hook();
  const bool saved_backtraces = tessaron_error::backtrace_capture_enabled();
  tessaron_logging::testing::LogCapture::instance().clear();
  tessaron_testing::TempDir root("tessaron-spawn");
  // A torn record is a simple way to make the manager report exactly one error while it loads, on
  // its own thread.
  write_record(root.path() / "torn", "{");
  Config config;
  config.install_paths = {root.path().string()};
  config.sentry = error_utils::SentryConfig{"test", "7", std::nullopt, std::nullopt, std::nullopt};
  auto transport = std::make_shared<crash_report::testing::RecordingTransport>();
  HostEvents host;
  auto [sender, receiver] = tessaron::message::channel();
  // The manager gets a copy of the sender and takes over the receiver. The test's own sender stays
  // usable for Stop and for watching the channel.
  ApplicationManager::spawn(config, root.path().string(), sender, std::move(receiver), host.callbacks(),
                            ManagerOptions{std::make_shared<FakeOperations>(), std::chrono::seconds(30), transport});
  ASSERT_TRUE(host.wait_for_states(1));
  ASSERT_TRUE(sender.send(Message(tessaron::message::Stop{})));
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  // There is no thread object to join here. The channel closes when the manager gives up its
  // receiver, so is_closed tells that it has ended.
  while (!sender.is_closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(sender.is_closed()) << "the manager did not end";
  ASSERT_EQ(host.errors().size(), 1u);
  const tessaron_json::Value report = read_json(host.errors()[0]);
  // An all-zero uuid is what a report carries when no client took the event, so any other value
  // shows that the client served this thread.
  EXPECT_NE(str(at(report, "uuid")), std::string(32, '0'));
  // Delivery runs apart from the report to the host, so the test waits for the transport instead
  // of looking once.
  EXPECT_TRUE(transport->wait_for_sends(1, std::chrono::milliseconds(kWait)));
  tessaron_error::set_crash_hook(saved_hook);
  tessaron_error::set_backtrace_capture(saved_backtraces);
}

}  // namespace
}  // namespace corvane_tessaron::application_manager::testing
