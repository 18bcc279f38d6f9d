// The application manager: creation, the thread and its loop, loading the
// records, state publication, record lookup and the start of operations.
#include "corvane_tessaron/application_manager.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "absolute_path/absolute_path.hpp"
#include "corvane_tessaron/error_message.hpp"
#include "corvane_tessaron/error_utils.hpp"
#include "corvane_tessaron/version.hpp"
#include "crash_report/uuid.hpp"
#include "tessaron/api_client/config.hpp"
#include "tessaron_error/crash.hpp"
#include "tessaron_error/debug_text.hpp"
#include "tessaron_error/error.hpp"
#include "tessaron_json/json.hpp"
#include "tessaron_json/utf8.hpp"
#include "tessaron_logging/log.hpp"
#include "thread_utils/start_thread.hpp"

TESSARON_LOG_TARGET("corvane_tessaron::application_manager");

namespace corvane_tessaron::application_manager {
namespace {

using absolute_path::AbsolutePath;
using tessaron::message::ApplicationBranch;
using tessaron::message::MessageReceiver;
using tessaron::message::MessageSender;
using tessaron_error::Error;
using tessaron_error::TessaronError;
namespace debug_text = tessaron_error::debug_text;

// The directories one level below the absolute install paths that hold a
// record, each once, in the order found.
std::vector<AbsolutePath> find_application_dirs(const std::vector<std::string>& install_paths) {
  // The vector keeps the order found while the set rejects repeats, as when one install path is
  // configured twice. The order matters to load_applications, where a later directory replaces an
  // earlier one holding the same branch.
  std::vector<AbsolutePath> dirs;
  std::unordered_set<AbsolutePath> seen;
  for (const std::string& text : install_paths) {
    // The empty test must come first, since front() on an empty string is undefined.
    if (text.empty() || text.front() != '/') continue;  // relative: skipped without a word
    TLOG_DEBUG("Searching for applications. install_path={}", debug_text::quote(text));
    std::optional<AbsolutePath> checked;
    try {
      // One holding a NUL would be listed only up to it: another directory.
      checked = AbsolutePath::with_path(text);
    } catch (const Error& e) {
      TLOG_WARN("Failed to read install path. path={} error={}", debug_text::quote(text), e.debug());
      continue;
    }
    const AbsolutePath& install_path = *checked;
    std::error_code ec;
    // With an error_code the constructor does not throw, so one unreadable install path is logged
    // and skipped while the others are still searched.
    std::filesystem::directory_iterator entries(install_path.path(), ec);
    if (ec) {
      TLOG_WARN("Failed to read install path. path={} error={}", debug_text::quote(text),
                tessaron_error::io_error(ec.value()).debug());
      continue;
    }
    // An entry that cannot be read ends the listing of its directory: the
    // iterator cannot go on past a failed step.
    for (const std::filesystem::directory_iterator end; entries != end; entries.increment(ec)) {
      if (ec) break;
      const std::filesystem::path& path = entries->path();
      if (!path.is_absolute()) continue;
      AbsolutePath dir = AbsolutePath::with_path(path);
      // The record test runs before the insert, so seen holds application directories only. The
      // insert copies dir, which leaves it intact for the move into dirs.
      if (tessaron::application_info::is_application_dir(dir) && seen.insert(dir).second) {
        dirs.push_back(std::move(dir));
      }
    }
  }
  return dirs;
}

// The record of a branch, or null.
template <class Records>
auto find_branch(Records& applications, std::string_view application_id, std::string_view branch_id)
    -> decltype(&applications.begin()->second.begin()->second) {
  // Works for const and non-const maps alike; the pointer returned is const exactly when the map
  // is. Unlike operator[], find adds no empty entry for an unknown application.
  const auto application = applications.find(std::string(application_id));
  if (application == applications.end()) return nullptr;
  const auto branch = application->second.find(std::string(branch_id));
  return branch == application->second.end() ? nullptr : &branch->second;
}

// The text of a path for the host: invalid UTF-8 replaced.
std::string path_text(const AbsolutePath& path) { return tessaron_json::lossy_utf8(path.path().native()); }

}  // namespace

// The analytics closures capture this, so a manager must stay at one address for its whole life;
// spawn puts it on the heap and moves only the pointer.
ApplicationManager::ApplicationManager(Config config, tessaron_logging::Logger logger, MessageSender sender,
                                       MessageReceiver receiver, EventCallbacks callbacks, ManagerOptions options,
                                       std::optional<error_utils::SentryClient> sentry)
    : sentry_(std::move(sentry)),
      operations_(options.operations ? std::move(options.operations) : engine_operations()),
      receive_timeout_(options.receive_timeout),
      instance_id_(crash_report::Uuid::new_v4().simple()),
      callbacks_(std::move(callbacks)),
      analytics_(
          [this](std::string_view json) { callbacks_.analytics(json); },
          [this](const Error& error, std::string_view source, const ApplicationInfo* record) {
            handle_error(error, source, record);
          }),
      config_(std::move(config)),
      logger_(std::move(logger)),
      sender_(std::move(sender)),
      receiver_(std::move(receiver)) {}

// Builds the manager on the caller's thread, then gives it to a detached thread that runs and
// destroys it. The panic hook comes first so that it is in place for the steps after it. Being
// noexcept, it must let nothing out: a thread that cannot start is reported to the host's error
// callback, and any other failure goes to the crash report.
void ApplicationManager::spawn(Config config, std::string_view module_base_path, MessageSender sender,
                               MessageReceiver receiver, EventCallbacks callbacks, ManagerOptions options) noexcept {
  // Copied before callbacks is moved into the manager, because the catch below still needs the
  // error callback when the thread cannot start.
  const EventCallback report_to = callbacks.error;
  try {
    error_utils::set_panic_hook();
    std::optional<error_utils::SentryClient> sentry;
    if (config.sentry) {
      sentry = options.crash_report_transport
                   ? error_utils::SentryClient::new_(*config.sentry, options.crash_report_transport)
                   : error_utils::SentryClient::new_(*config.sentry);
    }
    // The directory-name filter is plain code: there is nothing to compile
    // that could fail here.
    tessaron_logging::Logger logger{std::filesystem::path(module_base_path)};
    auto manager =
        std::make_unique<ApplicationManager>(std::move(config), std::move(logger), std::move(sender),
                                             std::move(receiver), std::move(callbacks), std::move(options),
                                             std::move(sentry));
    try {
      // The manager thread ends by itself once the host has gone; a crash
      // goes to the crash hook, and the manager is released after it, on
      // that thread.
      thread_utils::start_thread(
          thread_utils::ThreadEnd::Detached, {}, [manager = std::move(manager)]() mutable {
            manager->run();
            manager.reset();
          },
          [](std::exception_ptr crash) noexcept { tessaron_error::report_crash(crash); });
    } catch (const std::system_error& e) {
      // Only a std::system_error ends here, as thrown when the system refuses a new thread; other
      // exceptions pass on to the outer catch.
      const Error error = tessaron_error::io_error(e);
      report_creation_error(error, [&](const std::string& json) { report_to(json); });
      std::printf("Failed to create App. error = %s\n", error.debug().c_str());
      std::fflush(stdout);
    }
  } catch (...) {
    tessaron_error::report_crash(std::current_exception());
  }
}

// The first state goes out before any message is received, so the host learns the loaded records
// without having to ask.
void ApplicationManager::run() {
  TLOG_DEBUG("App started. version={}", debug_text::quote(kVersion));
  load_applications();
  send();
  while (run_pass(receive_timeout_) != Pass::Ended) {
  }
}

// Fills applications_ from disk. A record that fails to load is logged, reported to the host and
// skipped, so one damaged directory does not hide the rest.
void ApplicationManager::load_applications() {
  for (const AbsolutePath& dir : find_application_dirs(config_.install_paths)) {
    const std::string dir_text = path_text(dir);
    ApplicationInfo record;
    try {
      record = ApplicationInfo::load(dir);
    } catch (const Error& e) {
      TLOG_WARN("Failed to load application. path={} error={}", debug_text::quote(dir_text), e.debug());
      // No record is passed as context, because loading it is what failed.
      handle_error(Error(TessaronError::ApplicationLoadFailed(dir_text, e)), error_source::kLoadApplications,
                   nullptr);
      continue;
    }
    // The directory it was found in is where its files are, whatever the
    // file says (the directory may have been moved).
    record.install_path = dir_text;
    TLOG_DEBUG("Loaded application. application_id={} branch_id={} path={}",
               debug_text::quote(record.application_id), debug_text::quote(record.branch_id),
               debug_text::quote(dir_text));
    // The map keys need their own copies, since the record that holds the identifiers is itself
    // moved into the map. If two directories hold branch "200" of application "100", the one found
    // later wins.
    std::string application_id = record.application_id;
    std::string branch_id = record.branch_id;
    applications_[std::move(application_id)].insert_or_assign(std::move(branch_id), std::move(record));
  }
}

// One turn of the loop: start a waiting task if possible, then wait up to timeout for one message.
// The task comes first, so work queued by the previous message starts without waiting for another
// one. A quiet pass publishes no state; a handled message is followed by one.
ApplicationManager::Pass ApplicationManager::run_pass(std::chrono::milliseconds timeout) {
  start_current_task();
  auto received = receiver_.recv_timeout(timeout);
  if (!received) {
    if (received.error() == thread_utils::RecvError::Disconnected) tessaron_error::panic("The app hung up on us!");
    // Log upkeep is done when no message arrived in time, so it does not delay one already
    // waiting.
    logger_.maybe_truncate_logs();
    return Pass::Quiet;
  }
  Flow flow = Flow::Continue;
  try {
    flow = handle_message(std::move(*received));
  } catch (const Error& e) {
    // A failed message does not end the loop: flow is still Continue, and the state is sent below
    // because the handler may have changed something before it threw. Exceptions of other types
    // leave run() and reach the crash hook set in spawn.
    handle_error(e, error_source::kHandleMessage, nullptr);
  }
  if (flow == Flow::End) {
    TLOG_DEBUG("App run finished.");
    return Pass::Ended;
  }
  send();
  return Pass::Handled;
}

// Starts at most one patch at a time: nothing happens while paused or while running_ is set. The
// next task moves up only when there is no current one. A task that cannot start is replaced by
// the next task, which is not tried in this call but goes through the same checks on the next
// pass.
void ApplicationManager::start_current_task() {
  if (paused_ || running_) return;
  if (!current_task_) current_task_ = std::exchange(next_task_, std::nullopt);
  if (!current_task_) return;
  // A copy, so the identifiers stay valid whatever happens to current_task_ below.
  const Task task = *current_task_;
  if (is_uninstalling(task.application_id, task.branch_id)) {
    TLOG_WARN("Tried to patch an uninstalling application. application_id={} branch_id={}",
              debug_text::quote(task.application_id), debug_text::quote(task.branch_id));
    current_task_ = std::exchange(next_task_, std::nullopt);
    return;
  }
  ApplicationInfo record;
  try {
    record = get_application_info(task.application_id, task.branch_id, "maybe_start");
  } catch (const Error& e) {
    // The queue moves on before the error is reported; otherwise the same missing record would
    // fail again on every pass.
    current_task_ = std::exchange(next_task_, std::nullopt);
    handle_error(e, error_source::kMaybeStart, nullptr);
    return;
  }
  // Sent before start_patch, so the host sees the start event ahead of any outcome, including a
  // start that fails at once.
  send_analytics_for(task.application_id, task.branch_id, [](const ApplicationInfo& r, std::string nonce) {
    return analytics::PatchStarted::from(r, std::move(nonce));
  });
  logger_.maybe_truncate_logs();
  start_patch(task, record);
}

// Launches the update or repair and remembers it in running_. The operation gets its own clone of
// the record, so it does not touch the manager's map.
void ApplicationManager::start_patch(const Task& task, const ApplicationInfo& record) {
  const tessaron::interrupt::Interrupt interrupt;
  // Set before the launch, so start_current_task does not start a second patch. It keeps the
  // target build and manifests as they were at the start, even if the record changes later, along
  // with the interrupt that the operation also receives.
  running_ = RunningPatch{interrupt, record.target_build_id, record.target_manifest_ids};
  PatchOperation operation{
      sender_, record.clone(), config_.platform,
      tessaron::api_client::config::Config::new_from_client(config_.user_token, config_.user_id,
                                                            config_.api_endpoint),
      interrupt};
  try {
    if (task.action == tessaron::message::TaskAction::Repair) {
      operations_->repair(std::move(operation));
    } else {
      operations_->update(std::move(operation));
    }
  } catch (const Error& e) {
    // A failed start becomes an exit event sent through the same sender the operation was given,
    // so it is handled as a message like the end of a patch that ran. Until then running_ stays
    // set.
    sender_.send(tessaron::message::UpdateExitEvent{task.application_id, task.branch_id, e});
  }
}

// Follows the same rule as start_patch: a launch failure is not thrown to the caller but arrives
// as an UninstallExitEvent carrying the error.
void ApplicationManager::start_uninstall(const ApplicationInfo& record) {
  try {
    operations_->uninstall(sender_, record.clone());
  } catch (const Error& e) {
    sender_.send(tessaron::message::UninstallExitEvent{record.application_id, record.branch_id, e});
  }
}

// As with start_uninstall, the caller sees no exception; a failure arrives as a CancelExitEvent.
void ApplicationManager::start_cancel(const ApplicationInfo& record) {
  try {
    operations_->cancel(sender_, record.clone());
  } catch (const Error& e) {
    sender_.send(tessaron::message::CancelExitEvent{record.application_id, record.branch_id, e});
  }
}

// A record with a build_id has an installed build to keep, so only the patch is cancelled. Without
// one this was a first install, and abandoning it means removing the files.
void ApplicationManager::start_cancel_or_uninstall(const ApplicationInfo& record) {
  if (record.build_id) {
    start_cancel(record);
  } else {
    start_uninstall(record);
  }
}

// A message is either a request or an event, so once request() gives null, event() can be
// dereferenced. Errors thrown by the handlers are caught in run_pass.
ApplicationManager::Flow ApplicationManager::handle_message(tessaron::message::Message message) {
  if (auto* request = message.request()) return handle_request(*request);
  return handle_event(*message.event());
}

// An Error thrown while writing passes to send(), which reports it.
std::string StateMessage::to_json() const {
  tessaron_json::Writer w(true);
  w.begin_object();
  w.key("applications");
  tessaron_json::Codec<Applications>::write(w, applications);
  w.key("current_task");
  tessaron_json::Codec<std::optional<Task>>::write(w, current_task);
  w.key("next_task");
  tessaron_json::Codec<std::optional<Task>>::write(w, next_task);
  w.key("paused");
  w.boolean(paused);
  w.end_object();
  return w.take();
}

// Used for the error text when to_json fails, so it must not depend on the JSON having been
// written.
std::string StateMessage::debug() const {
  return "StateMessage { applications: " + tessaron_json::debug_string(applications) +
         ", current_task: " + tessaron_json::debug_string(current_task) +
         ", next_task: " + tessaron_json::debug_string(next_task) + ", paused: " + debug_text::of(paused) + " }";
}

// Publishes the whole state, not a difference, so each message replaces the one before. If it
// cannot be serialized, the host gets an error and no state this time. The callback is called
// outside the try, so its own errors are not taken for serialization failures.
void ApplicationManager::send() {
  const StateMessage message = state();
  std::string json;
  try {
    json = message.to_json();
  } catch (const Error& e) {
    handle_error(Error(TessaronError::MessageSerializationFailed(message.debug(), e.debug())), error_source::kSend,
                 nullptr);
    return;
  }
  callbacks_.state(json);
}

// Always throws, which is why the lookups below can end with it instead of a return. The action,
// such as "maybe_start", only tells the reader of the error which step needed the record.
void ApplicationManager::not_found(std::string_view application_id, std::string_view branch_id,
                                   std::string_view action) {
  throw Error(TessaronError::ApplicationNotFound(std::string(application_id), std::string(branch_id),
                                                 std::string(action)));
}

// Returns a copy: changing it does not change applications_, and it stays valid if the branch is
// later removed.
ApplicationInfo ApplicationManager::get_application_info(std::string_view application_id,
                                                         std::string_view branch_id,
                                                         std::string_view action) const {
  if (const ApplicationInfo* record = find_branch(applications_, application_id, branch_id)) return *record;
  not_found(application_id, branch_id, action);
}

// Returns the record inside applications_, so changes take effect at once. The reference must not
// be used after that branch is erased.
ApplicationInfo& ApplicationManager::get_application_info_mut(std::string_view application_id,
                                                              std::string_view branch_id, std::string_view action) {
  if (ApplicationInfo* record = record_of(application_id, branch_id)) return *record;
  not_found(application_id, branch_id, action);
}

// For callers that accept a missing record: null instead of the exception thrown by
// get_application_info_mut.
ApplicationInfo* ApplicationManager::record_of(std::string_view application_id, std::string_view branch_id) {
  return find_branch(applications_, application_id, branch_id);
}

// Has the shape send_for_branch expects of its lookup: a copy of the record, or nothing for an
// unknown branch.
std::optional<ApplicationInfo> ApplicationManager::find_record(std::string_view application_id,
                                                               std::string_view branch_id) const {
  const ApplicationInfo* record = find_branch(applications_, application_id, branch_id);
  return record ? std::optional<ApplicationInfo>(*record) : std::nullopt;
}

// Adds the patch id as nonce and leaves the rest to send_for_branch. Its result is ignored, so for
// a branch without a record build is not called and no event goes out.
void ApplicationManager::send_analytics_for(
    std::string_view application_id, std::string_view branch_id,
    const std::function<analytics::Event(const ApplicationInfo&, std::string nonce)>& build) const {
  const std::string nonce = get_patch_id(application_id, branch_id);
  analytics_.send_for_branch(
      [this](std::string_view a, std::string_view b) { return find_record(a, b); }, application_id, branch_id,
      [&](const ApplicationInfo& record) { return build(record, nonce); });
}

// The set is keyed by application and branch together, so uninstalling one branch does not block
// patches of another branch of the same application.
bool ApplicationManager::is_uninstalling(std::string_view application_id, std::string_view branch_id) const {
  return uninstalling_.contains(ApplicationBranch::from(application_id, branch_id));
}

void ApplicationManager::handle_error(const Error& error, std::string_view source,
                                      const ApplicationInfo* record) const {
  // The qualified name is needed: a plain handle_error would find this member function first and
  // hide the free function that builds the report.
  application_manager::handle_error(error, source, record ? std::optional<ApplicationInfo>(*record) : std::nullopt,
                                    [this](const std::string& json) { callbacks_.error(json); });
}

}  // namespace corvane_tessaron::application_manager
