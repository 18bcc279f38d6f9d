/*
 * Drives an ApplicationManager from a test, step by step and without running real patches. A
 * request goes through the channel handle made in start(), and pump() then runs the manager's
 * passes until none handles a message. Patches the manager starts end up in the fake operations'
 * started list, where a test finds them and decides how they exit. What the manager reports is
 * collected by the host callbacks and read back from JSON by the HostEvents methods. start() must
 * come before the other helpers that use the manager or its handle.
 */
#include "manager_test_support.hpp"

#include "corvane_tessaron/launch_setup_reply.hpp"
#include "crash_report/testing/recording_transport.hpp"
#include "tessaron_json/value.hpp"

namespace corvane_tessaron::application_manager::testing {
namespace {

using crash_report::testing::at;
using crash_report::testing::str;

}  // namespace

tessaron_json::Value read_json(const std::string& json) { return tessaron_json::from_str<tessaron_json::Value>(json); }

std::string error_description(const std::string& error_json) {
  return str(at(at(read_json(error_json), "context"), "description"));
}

std::vector<std::string> HostEvents::analytics_names() const {
  std::vector<std::string> names;
  for (const std::string& json : analytics()) names.push_back(str(at(read_json(json), "event_name")));
  return names;
}

// Gives one entry per reported error, in order, so positions match errors(). A code not held as an
// unsigned 64-bit integer, such as a string, becomes 0 instead of being skipped.
std::vector<std::uint32_t> HostEvents::error_codes() const {
  std::vector<std::uint32_t> codes;
  for (const std::string& json : errors()) {
    const tessaron_json::Value report = read_json(json);
    const auto& code = at(report, "code").data();
    codes.push_back(std::holds_alternative<std::uint64_t>(code)
                        ? static_cast<std::uint32_t>(std::get<std::uint64_t>(code))
                        : 0);
  }
  return codes;
}

PublishedState HostEvents::last_state() const {
  const std::vector<std::string> all = states();
  // back() on an empty vector is undefined, so a missing state fails the test and yields a default
  // one. The failure doesn't stop the test.
  if (all.empty()) {
    ADD_FAILURE() << "no state published";
    return {};
  }
  return tessaron_json::from_str<PublishedState>(all.back());
}

// For "A" and "main" the install path is root / "Game A - main". The manifest id follows the "m-"
// plus build id pattern that target() also uses.
ApplicationInfo make_record(const std::filesystem::path& root, const std::string& application_id,
                            const std::string& branch_id) {
  ApplicationInfo record;
  record.application_id = application_id;
  record.name = "Game " + application_id;
  record.branch_id = branch_id;
  record.target_build_id = "build-2";
  record.target_manifest_ids = {"m-build-2"};
  record.install_path = (root / ("Game " + application_id + " - " + branch_id)).string();
  return record;
}

tessaron::manifest::Manifest installed_manifest(std::uint64_t size) {
  tessaron::manifest::Manifest manifest;
  manifest.size = size;
  return manifest;
}

Message update_exit_message(const std::string& application_id, const std::string& branch_id,
                            const tessaron::message::OperationResult<tessaron::manifest::Manifest>& result) {
  return Message(tessaron::message::UpdateExitEvent{application_id, branch_id, result});
}

// Only records the operation. It keeps the sender and the interrupt so that a test can later send
// the exit itself and see whether the patch was interrupted.
void FakeOperations::start_patch(StartedOperation::Kind kind, PatchOperation op) {
  // A real patch takes the lock file inside the install directory first,
  // making the directory; the manager saves the record there afterwards.
  if (!op.record.install_path.empty() && op.record.install_path.front() == '/') {
    std::filesystem::create_directories(op.record.install_path);
  }
  started.push_back({kind, std::move(op.sender), std::move(op.record), std::move(op.platform), std::move(op.api),
                     std::move(op.interrupt)});
}

// Unlike a patch, launch setup really runs here and answers through the reply.
void FakeOperations::run_launch_setup(const absolute_path::AbsolutePath& install_dir, const std::string& platform,
                                      const tessaron::message::ReplyFunction& reply) {
  launch_setup_reply::run_launch_setup(install_dir, platform, reply);
}

ManagerTest::ManagerTest() { log().clear(); }

Config ManagerTest::config() const {
  Config config;
  config.user_token = "token-0";
  config.user_id = "user-0";
  config.api_endpoint = "http://127.0.0.1:9";
  config.install_paths = {root().string()};
  config.platform = "linux";
  return config;
}

void ManagerTest::start(std::optional<Config> config) {
  auto [sender, receiver] = tessaron::message::channel();
  // The handle takes its copy before the sender is moved into the manager below.
  handle_.emplace(sender);
  manager_ = std::make_unique<ApplicationManager>(config ? std::move(*config) : this->config(),
                                                  tessaron_logging::Logger(root()), std::move(sender),
                                                  std::move(receiver), host_.callbacks(),
                                                  ManagerOptions{ops_, 0ms, nullptr});
  manager_->load_applications();
  manager_->send();
}

// A failed send ends only this helper, before the pump; the calling test carries on.
void ManagerTest::request(tessaron::message::Request request) {
  ASSERT_TRUE(handle_->send(Message(std::move(request))));
  pump();
}

// Returns at the first pass that isn't Handled. Ended is remembered, so later calls run no further
// pass.
void ManagerTest::pump() {
  while (!ended_) {
    const ApplicationManager::Pass pass = manager_->run_pass(0ms);
    if (pass == ApplicationManager::Pass::Ended) ended_ = true;
    if (pass != ApplicationManager::Pass::Handled) break;
  }
}

void ManagerTest::target(const std::string& application_id, const std::string& branch_id,
                         const std::string& build_id) {
  request(tessaron::message::SetTargetManifestRequest{application_id, "Game " + application_id, std::nullopt,
                                                      branch_id, build_id, {"m-" + build_id}, root().string()});
}

void ManagerTest::set_task(const std::string& application_id, const std::string& branch_id,
                           tessaron::message::TaskAction action) {
  request(tessaron::message::SetCurrentTaskRequest{application_id, branch_id, action, "user-1", "token-1"});
}

const StartedOperation& ManagerTest::start_patch(const std::string& application_id, const std::string& branch_id) {
  const std::size_t before = ops_->started.size();
  target(application_id, branch_id);
  set_task(application_id, branch_id);
  // A newly started manager is paused, so without Resume the task would be set but not started.
  request(tessaron::message::Resume{});
  // Exactly one new start is expected: with 1 before, 2 after. If another patch is still running,
  // the task waits and this check fails.
  EXPECT_EQ(ops_->started.size(), before + 1) << "no patch started";
  return ops_->last();
}

const ApplicationInfo& ManagerTest::record(const std::string& application_id, const std::string& branch_id) const {
  // Static, so the returned reference stays valid after a failed lookup.
  static const ApplicationInfo kMissing;
  const auto& applications = manager_->applications();
  const auto application = applications.find(application_id);
  if (application != applications.end()) {
    const auto branch = application->second.find(branch_id);
    if (branch != application->second.end()) return branch->second;
  }
  ADD_FAILURE() << "no record of " << application_id << "/" << branch_id;
  return kMissing;
}

// Returns an empty string when the file doesn't exist, so a test can check that nothing was saved.
std::string ManagerTest::record_file(const std::string& application_id, const std::string& branch_id) const {
  const std::filesystem::path file =
      std::filesystem::path(record(application_id, branch_id).install_path) / "application_info.json";
  return std::filesystem::exists(file) ? tessaron_testing::read_file(file) : "";
}

std::vector<std::string> ManagerTest::debug_log() const {
  return log().messages(tessaron_logging::Level::Debug, "corvane_tessaron::application_manager");
}

}  // namespace corvane_tessaron::application_manager::testing
