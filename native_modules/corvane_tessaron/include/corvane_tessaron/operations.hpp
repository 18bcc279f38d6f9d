// `Operations`: the seam between the application manager and the patching
// engine. The manager starts every update, repair, uninstall, cancel and
// launch setup through it, so that its tests can run scripted operations and
// the engine plugs in the real ones (`engine_operations`).
//
// What an implementation promises:
//
// update, repair, uninstall, cancel (called on the manager thread):
//   - Return at once: the work runs on a thread of the operation's own; the
//     manager handles nothing while one of these calls runs. (An uninstall or
//     a cancel whose install directory does not exist may send its successful
//     exit event before returning: the channel is unbounded, so that never
//     blocks.)
//   - Work on the record copy and the sender they are given; never touch the
//     manager. Every event carries the record's `application_id` and
//     `branch_id`.
//   - Report only through `Event` messages on the sender: any number of
//     `Transition` events (counters in the units the host is shown, `paused`
//     true only in the last transition of an operation stopped for a pause),
//     for a repair also `Analytics` events (`VerificationFailed`), and then
//     exactly one exit event, the last message the operation sends:
//     `UpdateExit` for an update or repair (success with the installed
//     `Manifest`, or the failure), `UninstallExit` for an uninstall,
//     `CancelExit` for a cancel.
//   - An update or repair checks its `interrupt` at its check points and,
//     once it is set, ends with a failure of kind `Interrupted`.
//   - Do not throw. Should one throw a `tessaron_error::Error` all the same
//     (a thread that could not start), the manager takes it as that
//     operation's exit with the failure.
//
// run_launch_setup (called on the launch-setup thread the manager starts,
// which ends when it returns):
//   - Runs the install scripts of the build installed in `install_dir` and
//     answers the "RunLaunchSetup" command through `reply`: a progress answer
//     ("", "", the `InstallScriptsState` JSON) before each script that runs,
//     then exactly one final answer, ("", "{}", "") or (error report, "", "");
//     nothing after it.
//   - Never throws, and keeps no reference to `reply` after returning.
//
// Thread rule: one `Operations` object serves one manager and is shared with
// its launch-setup threads; implementations must allow `run_launch_setup`
// concurrently with the other calls.
#pragma once

#include <memory>
#include <string>

#include "absolute_path/absolute_path.hpp"
#include "tessaron/api_client/config.hpp"
#include "tessaron/application_info.hpp"
#include "tessaron/interrupt.hpp"
#include "tessaron/message/message.hpp"
#include "tessaron/message/reply_function.hpp"

namespace corvane_tessaron::application_manager {

// What an update or a repair starts with.
struct PatchOperation {
  // Where its events go.
  tessaron::message::MessageSender sender;
  // A copy of the branch's record as the patch starts.
  tessaron::application_info::ApplicationInfo record;
  // The configuration's "platform".
  std::string platform;
  // The API endpoint and the credentials current when the patch starts.
  tessaron::api_client::config::Config api;
  // Set by the manager to pause or cancel the patch.
  tessaron::interrupt::Interrupt interrupt;
};

class Operations {
 public:
  virtual ~Operations() = default;

  virtual void update(PatchOperation operation) = 0;
  virtual void repair(PatchOperation operation) = 0;
  virtual void uninstall(tessaron::message::MessageSender sender,
                         tessaron::application_info::ApplicationInfo record) = 0;
  virtual void cancel(tessaron::message::MessageSender sender,
                      tessaron::application_info::ApplicationInfo record) = 0;
  virtual void run_launch_setup(const absolute_path::AbsolutePath& install_dir, const std::string& platform,
                                const tessaron::message::ReplyFunction& reply) = 0;
};

// The patching engine's operations, as `tessaron_create` starts engines with.
std::shared_ptr<Operations> engine_operations();

}  // namespace corvane_tessaron::application_manager
